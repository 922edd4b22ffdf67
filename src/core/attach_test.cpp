// Attach, the readiness wait and Stop with a scripted backend and a scripted
// control interface.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "testing/fake_clock.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"
#include "testing/wine.h"

namespace corvane::core {
namespace {

using corvane::testing::Succeeded;

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequestLog;
using testing::HttpServer;

// A core that runs until it is interrupted or killed, or told to end.
class FakeBackend final : public Backend {
 public:
  bool interruptWorks = true;
  bool ignoreInterrupt = false;
  bool killWorks = true;
  std::atomic<int> interrupts{0};
  std::atomic<int> kills{0};

  common::Status Interrupt() override {
    ++interrupts;
    if (!interruptWorks) return common::fail("AttachConsole: access denied");
    if (!ignoreInterrupt) end(common::ok());
    return common::ok();
  }
  common::Status Kill() override {
    ++kills;
    if (killWorks) end(common::fail("signal: killed"));
    return common::ok();
  }
  common::Status Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return result_;
  }
  void end(common::Status result) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    result_ = std::move(result);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  common::Status result_;
};

// A control interface that answers /version with reply.
std::unique_ptr<HttpServer> versionServer(HttpReply reply = HttpReply::text(R"({"version":"x"})")) {
  auto server = std::make_unique<HttpServer>();
  server->on("/version", std::move(reply));
  return server;
}

std::string addrOf(const HttpServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

StartFunc startWith(std::shared_ptr<FakeBackend> backend, std::vector<std::string> lines = {}) {
  return [backend, lines](LineFunc onLine) -> common::Result<std::shared_ptr<Backend>> {
    for (const auto& l : lines) onLine(l);
    return backend;
  };
}

TEST(Attach, ReadyProcessStopsByInterruptAndOnlyOnce) {
  auto server = versionServer();
  auto backend = std::make_shared<FakeBackend>();
  std::vector<std::string> logged;
  Options opts;
  opts.OnLog = [&](std::string_view l) { logged.emplace_back(l); };
  auto p = Attach({}, NewAPI(addrOf(*server), "s"), opts, startWith(backend, {"one", "two"}));
  ASSERT_THAT(p, Succeeded());
  EXPECT_EQ((*p)->Tail(), "one\ntwo");
  EXPECT_EQ(logged, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE((*p)->ExitErr().has_value());
  EXPECT_FALSE((*p)->Done()->isSet());

  (*p)->Stop();
  EXPECT_TRUE((*p)->Done()->isSet());
  EXPECT_EQ(backend->interrupts, 1);
  EXPECT_EQ(backend->kills, 0);
  EXPECT_FALSE((*p)->ExitErr().has_value());  // a clean exit
  // An ended core is not touched again.
  (*p)->Stop();
  p->reset();
  EXPECT_EQ(backend->interrupts, 1);
  EXPECT_EQ(backend->kills, 0);
}

TEST(Attach, FailedInterruptKillsAtOnce) {
  auto server = versionServer();
  auto backend = std::make_shared<FakeBackend>();
  backend->interruptWorks = false;
  // The waits run on a clock that never moves: Stop can only return because
  // it killed at once and the core ended.
  testing::FakeClock clock;
  Options opts;
  opts.Clock = &clock;
  auto p = Attach({}, NewAPI(addrOf(*server), ""), opts, startWith(backend));
  ASSERT_THAT(p, Succeeded());
  (*p)->Stop();
  EXPECT_EQ(backend->kills, 1);
  ASSERT_TRUE((*p)->ExitErr().has_value());
  EXPECT_EQ((*p)->ExitErr()->message(), "signal: killed");
}

// Waits until cond holds; the other thread gets there without any clock
// having to move, so this only yields (the real time is a give-up for a
// broken build).
template <class Cond>
bool eventually(Cond cond) {
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Attach, StopKillsThreeSecondsAfterAnIgnoredInterruptAndGivesUpFiveSecondsLater) {
  auto server = versionServer();
  auto backend = std::make_shared<FakeBackend>();
  backend->ignoreInterrupt = true;
  backend->killWorks = false;  // the core does not even die when killed
  testing::FakeClock clock;
  Options opts;
  opts.Clock = &clock;
  auto p = Attach({}, NewAPI(addrOf(*server), ""), opts, startWith(backend));
  ASSERT_THAT(p, Succeeded());

  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    (*p)->Stop();
    returned = true;
  });
  // EXPECT rather than ASSERT up to the join: the stopper must not be left
  // waiting on a clock that nobody moves.
  EXPECT_TRUE(eventually([&] { return clock.pendingTimers() == 1; }));
  EXPECT_EQ(backend->interrupts, 1);
  clock.advance(kInterruptWait - 1ms);
  EXPECT_EQ(backend->kills, 0) << "killed before the interrupt had its 3 s";
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return backend->kills == 1 && clock.pendingTimers() == 1; }));
  clock.advance(kKillWait - 1ms);
  EXPECT_FALSE(returned) << "gave up before the kill had its 5 s";
  clock.advance(1ms);
  stopper.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE((*p)->Done()->isSet());
  EXPECT_FALSE((*p)->ExitErr().has_value());

  // The core going at last still closes Done.
  backend->end(common::fail("signal: killed"));
  ASSERT_TRUE((*p)->Done()->wait());
  EXPECT_EQ((*p)->ExitErr()->message(), "signal: killed");
  EXPECT_EQ(backend->interrupts, 1);
  EXPECT_EQ(backend->kills, 1);
}

TEST(Attach, StartErrorIsReturnedUnchanged) {
  auto server = versionServer();
  auto r = Attach({}, NewAPI(addrOf(*server), ""), {}, [](LineFunc) -> common::Result<std::shared_ptr<Backend>> {
    return common::fail("fork/exec core: permission denied", "some.code");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec core: permission denied");
  EXPECT_TRUE(r.error().is("some.code"));
  EXPECT_TRUE(server->requests().empty());
}

TEST(Attach, TailKeepsTheLast20Lines) {
  auto server = versionServer();
  auto backend = std::make_shared<FakeBackend>();
  std::vector<std::string> lines;
  for (int i = 1; i <= 25; ++i) lines.push_back("line " + std::to_string(i));
  auto p = Attach({}, NewAPI(addrOf(*server), ""), {}, startWith(backend, lines));
  ASSERT_TRUE(p);
  std::string want;
  for (int i = 6; i <= 25; ++i) want += (i > 6 ? "\n" : "") + lines[i - 1];
  EXPECT_EQ((*p)->Tail(), want);
  (*p)->Stop();
}

TEST(Attach, CoreEndingDuringTheWait) {
  // Nothing listens: the core ends before it ever answers.
  int port;
  {
    auto gone = versionServer();
    port = gone->port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> lines;
    common::Status exit;
    std::string want;
  };
  const Case cases[] = {
      {{}, common::ok(), "内核启动失败:\n"},
      {{}, common::fail("exit status 3"), "内核启动失败:\nexit status 3"},
      {{"FATAL[0000] start service: bad"},
       common::fail("exit status 1"),
       "内核启动失败:\nFATAL[0000] start service: bad"},
      {{"x", "create outbound: naive outbound is not included in this build"},
       common::fail("exit status 1"),
       "当前内核不支持 NaiveProxy：请换回 Corvane 自带的内核，并确认 core 文件夹里有 libcronet.dll\nx\n"
       "create outbound: naive outbound is not included in this build"},
      {{"load LibCronet.dll failed"},
       common::fail("exit status 1"),
       "当前内核不支持 NaiveProxy：请换回 Corvane 自带的内核，并确认 core 文件夹里有 libcronet.dll\n"
       "load LibCronet.dll failed"},
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<FakeBackend>();
    backend->end(c.exit);
    auto r = Attach({}, NewAPI(addr, ""), {}, startWith(backend, c.lines));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(r.error().is(kNotReadyError));
    EXPECT_EQ(backend->interrupts + backend->kills, 0) << "an ended core is not stopped";
  }
}

TEST(Attach, NoAnswerInTimeIsNotReadyAndStopsTheCore) {
  CORVANE_SKIP_UNDER_WINE("Wine's first WinHTTP request (loading its TLS library) outlasts the 300 ms window");
  // Answers, but not with a JSON object: not ready.
  auto server = versionServer(HttpReply::text("[]"));
  auto backend = std::make_shared<FakeBackend>();
  Options opts;
  opts.ReadyTimeout = 300ms;
  // The server never gives a usable answer, so only the limit ends the wait;
  // that it ran out and no sooner is all the time shown here (repeated
  // probes are shown by ZeroOrNegativeReadyTimeoutStillWaits).
  auto start = std::chrono::steady_clock::now();
  auto r = Attach({}, NewAPI(addrOf(*server), ""), opts, startWith(backend, {"starting", "still starting"}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotReadyError));
  EXPECT_EQ(r.error().message(), "等待内核启动超时，内核最后的输出:\nstarting\nstill starting");
  EXPECT_EQ(backend->interrupts, 1);
  EXPECT_GE(took, 300ms);
  EXPECT_GE(server->requests().size(), 1u);

  auto quiet = std::make_shared<FakeBackend>();
  auto r2 = Attach({}, NewAPI(addrOf(*server), ""), opts, startWith(quiet));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "等待内核启动超时");
}

TEST(Attach, ZeroOrNegativeReadyTimeoutStillWaits) {
  // The core answers only at the fourth probe, some 400 ms in: a limit of
  // zero or less means the default wait, never none at all.
  for (common::Duration limit : {common::Duration::zero(), common::Duration(-5s)}) {
    std::atomic<int> probes{0};
    auto server = std::make_unique<HttpServer>();
    server->on("/version", [&](const HttpRequestLog&) {
      return ++probes < 4 ? HttpReply::text("", 503) : HttpReply::text(R"({"version":"x"})");
    });
    auto backend = std::make_shared<FakeBackend>();
    Options opts;
    opts.ReadyTimeout = limit;
    auto p = Attach({}, NewAPI(addrOf(*server), ""), opts, startWith(backend));
    ASSERT_THAT(p, Succeeded());
    EXPECT_EQ(probes, 4);
    (*p)->Stop();
  }
}

TEST(Attach, CancelledWaitIsNotReady) {
  // The caller gives up while the first probe is on its way.
  std::stop_source stop;
  auto server = std::make_unique<HttpServer>();
  server->on("/version", [&](const HttpRequestLog&) {
    stop.request_stop();
    return HttpReply::text("", 503);
  });
  auto backend = std::make_shared<FakeBackend>();
  // Only the cancel can end the wait: the core never answers and the limit
  // is far away.
  Options opts;
  opts.ReadyTimeout = 1h;
  auto r = Attach(stop.get_token(), NewAPI(addrOf(*server), ""), opts, startWith(backend));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotReadyError));
}

TEST(Attach, ExitErrIsEmptyUntilTheEnd) {
  auto server = versionServer();
  auto backend = std::make_shared<FakeBackend>();
  auto p = Attach({}, NewAPI(addrOf(*server), ""), {}, startWith(backend));
  ASSERT_TRUE(p);
  EXPECT_FALSE((*p)->ExitErr().has_value());
  backend->end(common::fail("exit status 2"));
  ASSERT_TRUE((*p)->Done()->wait());
  ASSERT_TRUE((*p)->ExitErr().has_value());
  EXPECT_EQ((*p)->ExitErr()->message(), "exit status 2");
  (*p)->Stop();
  EXPECT_EQ(backend->interrupts + backend->kills, 0);
}

TEST(Attach, ThrowingLogSinkDoesNotStopTheLines) {
  auto server = versionServer();
  auto backend = std::make_shared<FakeBackend>();
  Options opts;
  opts.OnLog = [](std::string_view) { throw std::runtime_error("sink broke"); };
  auto p = Attach({}, NewAPI(addrOf(*server), ""), opts, startWith(backend, {"a", "b"}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Tail(), "a\nb");
  (*p)->Stop();
}

}  // namespace
}  // namespace corvane::core
