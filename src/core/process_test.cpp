// The core process with the stand-in core. Fault switches reach the stand-in
// through wrapper scripts (the environment of this threaded test is never
// changed); the scripts also record the core's process id and arguments.
#include "core/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "platform/process.h"
#include "testing/fake_clock.h"
#include "testing/process_probe.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using common::json;

const std::string kStandin = corvane::testing::kStandinCorePath;
const std::string kOddTag = "node a/b #1 ?x";

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A script that records its process id (the core's, after exec) and its
// arguments, sets the environment and runs body (by default the stand-in).
std::filesystem::path writeCore(const std::filesystem::path& dir, const std::vector<std::string>& env,
                                const std::string& body = "") {
  std::string script = "#!/bin/sh\necho $$ > '" + (dir / "core.pid").string() + "'\nprintf '%s\\n' \"$@\" > '" +
                       (dir / "core.args").string() + "'\n";
  for (const auto& e : env) script += "export " + e + "\n";
  script += body.empty() ? "exec '" + kStandin + "' \"$@\"\n" : body + "\n";
  auto path = dir / "core.sh";
  EXPECT_TRUE(common::writeFile(path, script, 0755));
  return path;
}

int corePid(const std::filesystem::path& dir) { return std::atoi(readText(dir / "core.pid").c_str()); }

// Stops p, whose waits run on a fake clock that nobody moves: true when Stop
// came back without any of its waits running out, that is the core ended at
// the interrupt or had ended before. Otherwise the clock is moved past both
// waits so the stopper can finish, and false is returned.
bool stopsWithoutWaiting(Process& p, testing::FakeClock& clock) {
  std::promise<void> returned;
  auto future = returned.get_future();
  std::jthread stopper([&] {
    p.Stop();
    returned.set_value();
  });
  // A give-up for a broken build, not a time limit: a core that ignored
  // the interrupt would keep Stop waiting forever.
  if (future.wait_for(60s) == std::future_status::ready) return true;
  clock.advance(kInterruptWait + kKillWait);
  return false;
}

struct CoreSetup {
  std::shared_ptr<const API> api;
  json config;
};

CoreSetup setup(json extraOutbounds = json::array()) {
  auto port = FreePort();
  auto secret = RandomSecret();
  EXPECT_TRUE(port && secret);
  std::string addr = "127.0.0.1:" + std::to_string(*port);
  json outbounds = json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "direct"}, {"tag", kOddTag}}});
  for (const auto& o : extraOutbounds) outbounds.push_back(o);
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", json::array({"direct", kOddTag})}});
  json config = {{"log", {{"level", "info"}}},
                 {"outbounds", outbounds},
                 {"experimental", {{"clash_api", {{"external_controller", addr}, {"secret", *secret}}}}}};
  return {NewAPI(addr, *secret), config};
}

// Lines seen by OnLog, safe to read from the test thread.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LineFunc sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(CoreProcess, StartSelectAndStop) {
  testing::TempDir tmp;
  auto core = writeCore(tmp.path(), {});
  auto s = setup();
  LogLines log;
  testing::FakeClock clock;
  Options opts;
  opts.OnLog = log.sink();
  opts.Clock = &clock;
  auto workDir = tmp.path() / "config" / "run";
  auto p = Start({}, core, workDir, s.config, s.api, opts);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(workDir));

  // The configuration and its secret went through standard input only.
  std::string args = readText(tmp.path() / "core.args");
  EXPECT_EQ(args, "run\n-c\nstdin\n-D\n" + workDir.string() + "\n--disable-color\n");
  EXPECT_EQ(args.find(s.api->Secret), std::string::npos);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(corePid(tmp.path())) + "/cwd", ec), workDir);

  ASSERT_TRUE((*p)->API().SelectProxy({}, "proxy", kOddTag));
  auto now = (*p)->API().SelectedProxy({}, "proxy");
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(*now, kOddTag);
  auto missing = (*p)->API().SelectProxy({}, "proxy", "no such node");
  EXPECT_FALSE(missing);

  // The core ends at the interrupt: Stop never waits out a limit.
  EXPECT_TRUE(stopsWithoutWaiting(**p, clock));
  EXPECT_TRUE((*p)->Done()->isSet());
  EXPECT_FALSE((*p)->ExitErr().has_value()) << (*p)->ExitErr()->message();
  EXPECT_TRUE(testing::processGone(corePid(tmp.path())));
  auto lines = log.copy();
  ASSERT_FALSE(lines.empty());
  // Done came after the last line: the tail holds the core's goodbye.
  EXPECT_NE((*p)->Tail().find("sing-box stopped"), std::string::npos) << (*p)->Tail();
  EXPECT_EQ(lines.back(), (*p)->Tail().substr((*p)->Tail().rfind('\n') + 1));
}

TEST(CoreProcess, StartFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string body;  // a script instead of the stand-in
    json extra = json::array();
    std::string want;  // exact message; see wantPrefix
    bool notReady = false;
    bool prefixOnly = false;
  };
  std::string last20;
  for (int i = 6; i <= 25; ++i) last20 += (i > 6 ? "\n" : "") + std::string("standin line ") + std::to_string(i);
  const std::string naive =
      "当前内核不支持 NaiveProxy：请换回 Corvane 自带的内核，并确认 core 文件夹里有 libcronet.dll\n";
  const Case cases[] = {
      {"exit 0 without output", {"STANDIN_EXIT_CODE=0"}, "", json::array(), "内核启动失败:\n"},
      {"exit 3 without output", {"STANDIN_EXIT_CODE=3"}, "", json::array(), "内核启动失败:\nexit status 3"},
      {"25 lines then exit 1",
       {"STANDIN_PRINT_LINES=25", "STANDIN_EXIT_CODE=1"},
       "",
       json::array(),
       "内核启动失败:\n" + last20},
      {"LIBCRONET",
       {},
       "echo 'load LIBCRONET.so: not found'; exit 1",
       json::array(),
       naive + "load LIBCRONET.so: not found"},
      {"naive outbound",
       {"STANDIN_REJECT_TYPES=naive"},
       "",
       json::array({{{"type", "naive"}, {"tag", "n"}, {"server", "127.0.0.1"}, {"server_port", 1}}}),
       naive,
       false,
       true},
      {"never ready", {"STANDIN_NO_API=1"}, "", json::array(), "等待内核启动超时", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    auto core = writeCore(tmp.path(), c.env, c.body);
    auto s = setup(c.extra);
    // The stop after a failed start waits on this clock, which never moves:
    // the core ends at the interrupt or has ended already.
    testing::FakeClock clock;
    Options opts;
    opts.Clock = &clock;
    // A core that never answers fails whenever its limit runs out; for the
    // others only the end of the core can end the wait.
    opts.ReadyTimeout = c.notReady ? common::Duration(300ms) : common::Duration(1h);
    auto p = Start({}, core, tmp.path() / "run", s.config, s.api, opts);
    ASSERT_FALSE(p);
    if (c.prefixOnly) {
      EXPECT_EQ(p.error().message().substr(0, c.want.size()), c.want) << p.error().message();
    } else {
      EXPECT_EQ(p.error().message(), c.want);
    }
    EXPECT_EQ(p.error().is(kNotReadyError), c.notReady);
    // Whatever happened, no core is left running.
    EXPECT_TRUE(testing::waitProcessGone(corePid(tmp.path()), 60s));
  }
}

TEST(CoreProcess, NotReadyCarriesTheTail) {
  testing::TempDir tmp;
  auto core = writeCore(tmp.path(), {"STANDIN_NO_API=1", "STANDIN_PRINT_LINES=2"});
  auto s = setup();
  // The caller gives up once both lines are in (the same error as a limit
  // that runs out, without depending on how fast the machine prints them).
  std::stop_source stop;
  int seen = 0;
  testing::FakeClock clock;
  Options opts;
  opts.Clock = &clock;
  opts.ReadyTimeout = 1h;
  opts.OnLog = [&](std::string_view) {
    if (++seen == 2) stop.request_stop();
  };
  auto p = Start(stop.get_token(), core, tmp.path() / "run", s.config, s.api, opts);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kNotReadyError));
  const std::string head = "等待内核启动超时，内核最后的输出:\nstandin line 1\nstandin line 2";
  EXPECT_EQ(p.error().message().substr(0, head.size()), head) << p.error().message();
}

TEST(CoreProcess, CancelledStartIsNotReady) {
  testing::TempDir tmp;
  auto core = writeCore(tmp.path(), {"STANDIN_NO_API=1"});
  auto s = setup();
  std::stop_source stop;
  testing::FakeClock clock;
  Options opts;
  opts.Clock = &clock;
  // Only the cancel can end this wait: the core never answers and the
  // limit is far away.
  opts.ReadyTimeout = 1h;
  // The caller gives up as soon as the core has said something.
  opts.OnLog = [&](std::string_view) { stop.request_stop(); };
  auto p = Start(stop.get_token(), core, tmp.path() / "run", s.config, s.api, opts);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kNotReadyError));
  EXPECT_TRUE(testing::waitProcessGone(corePid(tmp.path()), 60s));
}

TEST(CoreProcess, MissingExecutable) {
  testing::TempDir tmp;
  auto s = setup();
  auto missing = tmp.path() / "core" / "sing-box";
  auto p = Start({}, missing, tmp.path() / "run", s.config, s.api, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "找不到内核 " + missing.string() + "，请把 sing-box 放到 core 目录");
  EXPECT_FALSE(p.error().is(kNotReadyError));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "run"));
}

TEST(CoreProcess, CoreIgnoringTheInterruptIsKilledAfterThreeSeconds) {
  testing::TempDir tmp;
  auto core = writeCore(tmp.path(), {"STANDIN_IGNORE_SIGINT=1"});
  auto s = setup();
  testing::FakeClock clock;
  Options opts;
  opts.Clock = &clock;
  auto p = Start({}, core, tmp.path() / "run", s.config, s.api, opts);
  ASSERT_TRUE(p) << p.error().message();
  std::jthread stopper([&] { (*p)->Stop(); });
  // Stop has sent the interrupt and waits 3 s on the clock for the end
  // (the real time here is only a give-up for a broken build).
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (clock.pendingTimers() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  ASSERT_EQ(clock.pendingTimers(), 1u);
  EXPECT_FALSE((*p)->Done()->isSet());
  clock.advance(kInterruptWait);
  stopper.join();  // the kill ends the core long before the 5 s of the kill wait
  ASSERT_TRUE((*p)->Done()->isSet());
  ASSERT_TRUE((*p)->ExitErr().has_value());
  // Killed, not ended by the interrupt: the stand-in ignored it.
  EXPECT_EQ((*p)->ExitErr()->message(), "signal: killed");
  EXPECT_TRUE(testing::processGone(corePid(tmp.path())));
}

TEST(CoreProcess, LongLineIsCutAndLaterOutputStillArrives) {
  testing::TempDir tmp;
  auto core = writeCore(tmp.path(), {"STANDIN_LONG_LINE=2097152", "STANDIN_CRLF=1"});
  auto s = setup();
  LogLines log;
  testing::FakeClock clock;
  Options opts;
  opts.OnLog = log.sink();
  opts.Clock = &clock;
  auto p = Start({}, core, tmp.path() / "run", s.config, s.api, opts);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(stopsWithoutWaiting(**p, clock));
  auto lines = log.copy();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 1u << 20);
  EXPECT_EQ(lines[0].substr(0, 18), "standin long line ");
  // The core kept talking after the long line, and no line end leaked in.
  EXPECT_NE((*p)->Tail().find("sing-box started"), std::string::npos);
  for (const auto& l : lines) EXPECT_TRUE(l.empty() || l.back() != '\r');
}

TEST(CoreProcess, CoreEndingByItselfAfterTheStart) {
  testing::TempDir tmp;
  // The stand-in ends 300 ms after it first answered, so it is always ready
  // first, however slow the machine.
  auto core = writeCore(tmp.path(), {"STANDIN_EXIT_AFTER_MS=300", "STANDIN_EXIT_AFTER_CODE=7"});
  auto s = setup();
  testing::FakeClock clock;
  Options opts;
  opts.Clock = &clock;
  auto p = Start({}, core, tmp.path() / "run", s.config, s.api, opts);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Done()->wait());
  ASSERT_TRUE((*p)->ExitErr().has_value());
  EXPECT_EQ((*p)->ExitErr()->message(), "exit status 7");
  EXPECT_NE((*p)->Tail().find("STANDIN_EXIT_AFTER_MS"), std::string::npos) << (*p)->Tail();
  EXPECT_TRUE(stopsWithoutWaiting(**p, clock)) << "an ended core is not waited for";
}

// Run in a process of its own by KilledProgramLeavesNoCore: starts a core,
// says so, and waits to be killed.
TEST(CoreOrphanHelper, DISABLED_HoldsACore) {
  const char* dir = std::getenv("CORVANE_ORPHAN_DIR");
  if (!dir) GTEST_SKIP() << "only run by KilledProgramLeavesNoCore";
  std::filesystem::path folder(dir);
  auto core = writeCore(folder, {});
  auto s = setup();
  auto p = Start({}, core, folder / "run", s.config, s.api, {});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(common::writeFile(folder / "ready", "1"));
  // Killed long before this runs out.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
}

TEST(CoreProcess, KilledProgramLeavesNoCore) {
  testing::TempDir tmp;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  std::string script = "#!/bin/sh\nexport CORVANE_ORPHAN_DIR='" + tmp.path().string() + "'\nexec '" + self.string() +
                       "' --gtest_filter=CoreOrphanHelper.DISABLED_HoldsACore --gtest_also_run_disabled_tests\n";
  auto helperScript = tmp.path() / "helper.sh";
  ASSERT_TRUE(common::writeFile(helperScript, script, 0755));
  platform::Cmd cmd;
  cmd.path = helperScript;
  platform::PrepareCmd(cmd);
  auto helper = platform::StartCmd(cmd);
  ASSERT_TRUE(helper) << helper.error().message();
  std::string output;
  std::jthread drain([&] {
    char buf[4096];
    for (;;) {
      auto n = (*helper)->readOutput(buf);
      if (!n || *n == 0) return;
      output.append(buf, *n);
    }
  });

  auto deadline = std::chrono::steady_clock::now() + 60s;  // a give-up for a broken build
  while (!std::filesystem::exists(tmp.path() / "ready") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(tmp.path() / "ready"));
  int core = corePid(tmp.path());
  ASSERT_GT(core, 0);
  ASSERT_FALSE(testing::processGone(core));

  // SIGKILL to the helper alone: the core sits in a process group of its own.
  ASSERT_EQ(::kill((*helper)->pid(), SIGKILL), 0);
  auto status = (*helper)->wait();
  drain.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "signal: killed") << output;
  EXPECT_TRUE(testing::waitProcessGone(core, 60s));
}

TEST(Ports, FreePortDiffersFromTheLastOnesAndIsFree) {
  std::set<int> seen;
  for (int i = 0; i < 20; ++i) {
    auto port = FreePort();
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_GT(*port, 0);
    EXPECT_TRUE(seen.insert(*port).second) << *port;
  }
}

TEST(Ports, RandomSecretIs32LowerHexDigits) {
  auto a = RandomSecret();
  auto b = RandomSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvane::core
