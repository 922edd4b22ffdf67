// Share links read per second on a 100,000-link subscription body, against
// two baselines measured in the same run: libcurl's URL parser (curl_url)
// over the same lines, which the full reading should outpace by half again
// (goal: at least 1.5x its rate), and the bare parsing floor: splitting the
// body into lines and running the generic URL parser (or, for vmess, base64
// and JSON) on each line, which every link reader does at least.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "ratio.h"
#include "share_links.h"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "common/url.h"
#include "link/parse.h"
#include "link/steps.h"

namespace {

constexpr int kLinks = 100000;

const std::string& body() {
  static const std::string b = corvane::bench::makeLinks(kLinks);
  return b;
}

template <class F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void BM_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t n = 0;
    eachLine(body(), [&](std::string_view line) {
      if (line.starts_with("vmess://")) {
        auto decoded = corvane::link::decodeBase64(line.substr(8));
        if (decoded && corvane::common::parseJson(*decoded)) ++n;
      } else if (corvane::common::parseUrl(line)) {
        ++n;
      }
    });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kLinks);
}

// libcurl's URL parser on every line: scheme, user, host, port, query and
// fragment taken apart, nothing decoded.
void BM_CurlUrl(benchmark::State& state) {
  CURLU* url = curl_url();
  std::string line;
  for (auto _ : state) {
    std::size_t n = 0;
    eachLine(body(), [&](std::string_view l) {
      line.assign(l);
      if (curl_url_set(url, CURLUPART_URL, line.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) ++n;
    });
    // It refuses the port lists of hysteria2 links; the time still counts.
    state.counters["accepted"] = static_cast<double>(n);
    benchmark::DoNotOptimize(n);
  }
  curl_url_cleanup(url);
  state.SetItemsProcessed(state.iterations() * kLinks);
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t n = 0;
    eachLine(body(), [&](std::string_view line) {
      if (auto node = corvane::link::Parse(line)) ++n;
    });
    if (n != kLinks) state.SkipWithError("a link of the body did not read");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kLinks);
}

BENCHMARK(BM_CurlUrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Built before any timing: inside curl's first iteration it would count as
  // curl's time whenever the library settles on a single iteration.
  (void)body();
  return corvane::bench::runWithRatios(
      argc, argv,
      [](const corvane::bench::RatioReporter& reporter) {
        std::printf("\n%d links\n", kLinks);
        reporter.printRatio("Parse:", "BM_Parse", "BM_Baseline");
        reporter.printRatio("Parse:", "BM_Parse", "BM_CurlUrl");
        reporter.printRate("Parse rate (goal >= 1.50x):", "BM_Parse", "BM_CurlUrl");
      },
      corvane::bench::TimeBase::Cpu);
}
