// Latency test of 1,000 nodes through one temporary core (the stand-in)
// against a loopback server that answers each request after a fixed delay.
// The ideal wall time is bound by the concurrency: ceil(nodes / workers)
// rounds of two requests (cold and warm). The summary prints the measured
// time as a multiple of that ideal (goal: at most 1.5x) and the growth of
// the peak memory over a second run (goal: flat).

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ratio.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"
#include "testrun/runners.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kNodes = 1000;
constexpr int kWorkers = 50;
constexpr auto kDelay = 50ms;

// Answers every request on a connection with 204 after kDelay.
class DelayServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. accept() is spawned before
  // the threads start, since run() returns at once when it has no work.
  DelayServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The pending accept would keep run() from returning, so stop() comes first. Then threads_,
  // declared last and so destroyed first, joins before the acceptor and the context go.
  ~DelayServer() { io_.stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/t"; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so the delays of different connections overlap;
      // awaiting serve() here would answer one connection at a time.
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The read may take in bytes past the blank line, so only the n bytes of this request go and
      // the rest starts the next one.
      buf.erase(0, n);
      // Awaiting a timer frees the thread, so two threads can hold back 50 replies at once.
      asio::steady_timer t(io_, kDelay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      static const std::string kReply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::jthread> threads_;
};

std::vector<corvane::store::Profile> nodes() {
  std::vector<corvane::store::Profile> out;
  for (int i = 1; i <= kNodes; ++i) {
    corvane::store::Profile p;
    p.id = i;
    p.groupId = 1;
    p.name = "node " + std::to_string(i);
    p.type = "trojan";
    p.outbound = std::make_shared<const corvane::common::json>(
        corvane::common::json{{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", 443}, {"password", "pw"}});
    out.push_back(std::move(p));
  }
  return out;
}

// The highest resident size of this process so far, without child processes. It never falls, so a
// larger second reading means a new peak.
long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double lastSeconds = 0;
long peakAfterFirst = 0, peakAfterLast = 0;

void BM_TestURL1000(benchmark::State& state) {
  DelayServer server;
  corvane::testing::TempDir tmp;
  corvane::store::Settings s;
  s.testUrl = server.url();
  s.testTimeout = 10000;
  s.testConcurrency = kWorkers;
  const auto list = nodes();
  int round = 0;
  for (auto _ : state) {
    // Only a positive latency counts as an answer. The count is read as soon as TestURL returns,
    // so each result must have been reported by then.
    std::atomic<int> ok{0};
    corvane::testrun::Progress p;
    p.Result = [&](const corvane::testrun::LatencyResult& r) {
      if (r.Latency > 0) ++ok;
    };
    const auto t0 = std::chrono::steady_clock::now();
    corvane::testrun::TestURL({}, corvane::testing::kStandinCorePath, tmp.path() / "cache", list, s, p);
    lastSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (ok.load() != kNodes) {
      state.SkipWithError("not every node answered");
      break;
    }
    (round++ == 0 ? peakAfterFirst : peakAfterLast) = peakKiB();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}

// The first iteration sets peakAfterFirst and the third leaves the final peakAfterLast; with a
// single iteration the latter would stay 0.
BENCHMARK(BM_TestURL1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::runWithRatios(argc, argv, [](const corvane::bench::RatioReporter&) {
    // Integer division rounding up: (1000 + 49) / 50 gives 20 rounds, and 1,001 nodes would give
    // 21. Two requests of 0.05 s per round make the ideal 2.0 s, so a last run of 3 s prints
    // 1.50x.
    const double rounds = (kNodes + kWorkers - 1) / kWorkers;
    const double ideal = rounds * 2 * std::chrono::duration<double>(kDelay).count();
    std::printf("%-34s %.2fx the ideal %.2f s (last run %.2f s)\n", "latency test of 1,000 nodes", lastSeconds / ideal,
                ideal, lastSeconds);
    std::printf("%-34s %ld KiB after the first run, %ld KiB after the last\n", "peak memory", peakAfterFirst,
                peakAfterLast);
  });
}
