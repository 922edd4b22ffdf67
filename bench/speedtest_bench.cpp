// The speed test's own overhead: a loopback server sends a file at about
// 1 Gbit/s; the speed test measures it, and a plain libcurl download of the
// same file in the same run is the baseline. The summary prints the speed
// the test reports as a share of the plain download's throughput (goal:
// at least 90%).

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "ratio.h"
#include "speedtest/download.h"
#include "testing/http_server.h"

namespace {

using namespace std::chrono_literals;
namespace testing = corvane::testing;

constexpr std::int64_t kFile = 128LL << 20;
constexpr double kRate = 125e6;  // bytes per second: 1 Gbit/s
constexpr std::size_t kPiece = 256 << 10;

// Pieces paced to the rate from the start of each response.
testing::HttpReply paced() {
  struct Pace {
    std::int64_t sent = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  auto pace = std::make_shared<Pace>();
  testing::HttpReply r;
  r.pieces = [pace]() -> std::optional<std::string> {
    if (pace->sent >= kFile) return std::nullopt;
    const auto due = pace->start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(pace->sent) / kRate));
    std::this_thread::sleep_until(due);
    pace->sent += kPiece;
    return std::string(kPiece, 'z');
  };
  return r;
}

testing::HttpServer& server() {
  static const std::unique_ptr<testing::HttpServer> s = [] {
    auto srv = std::make_unique<testing::HttpServer>();
    srv->on("/file", [](const testing::HttpRequestLog&) { return paced(); });
    return srv;
  }();
  return *s;
}

double rawSpeed = 0, testSpeed = 0;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_RawCurl(benchmark::State& state) {
  const std::string url = server().url("/file");
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    const auto t0 = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(h);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      state.SkipWithError("download failed");
      break;
    }
    rawSpeed = static_cast<double>(kFile) / secs;
  }
  corvane::bench::setBytes(state, kFile);
}

void BM_SpeedTest(benchmark::State& state) {
  const std::string url = server().url("/file");
  for (auto _ : state) {
    auto r = corvane::speedtest::Download({}, "", url, 60s, kFile, 10s, [](const auto&) {});
    if (!r.Error.empty() || r.Bytes != kFile) {
      state.SkipWithError(r.Error.empty() ? "the download ended early" : r.Error.c_str());
      break;
    }
    testSpeed = static_cast<double>(r.Speed);
  }
  corvane::bench::setBytes(state, kFile);
}

BENCHMARK(BM_RawCurl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SpeedTest)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter& r) {
    r.printRatio("speed test download", "BM_SpeedTest", "BM_RawCurl");
    if (rawSpeed > 0) {
      std::printf("%-34s %.1f%% of the plain download's %.0f MB/s\n", "speed test reports", 100 * testSpeed / rawSpeed,
                  rawSpeed / 1e6);
    }
  });
}
