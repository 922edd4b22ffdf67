#include "testrun/runners.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "common/files.h"
#include "i18n/i18n.h"
#include "testing/fake_clock.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"
#include "testing/tick_clock.h"

namespace corvane::testrun {
namespace {

using namespace std::chrono_literals;
using common::json;
using testing::HttpReply;
using testing::HttpServer;

store::Profile node(std::int64_t id, json outbound) {
  store::Profile p;
  p.id = id;
  p.groupId = 1;
  p.name = "node " + std::to_string(id);
  // Has to come before the next statement, which moves outbound away. An outbound without a type
  // gives an empty string.
  p.type = outbound.value("type", "");
  p.outbound = std::make_shared<const json>(std::move(outbound));
  return p;
}

// The stand-in connects nodes of protocols it does not speak straight to
// the destination: a node that works.
store::Profile working(std::int64_t id) {
  return node(id, {{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", 443}, {"password", "pw"}});
}
// A SOCKS node whose server refuses the connection.
store::Profile refusing(std::int64_t id) {
  // Relies on nothing listening on port 1 of the loopback address.
  return node(id, {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1}});
}
// An HTTP-proxy node whose server never answers the CONNECT.
store::Profile hanging(std::int64_t id, const HttpServer& silent) {
  // The connection itself succeeds, so such a node ends by timeout or cancel and not by a refusal.
  // The port is read now, so the silent server must already be up and must outlive the run.
  return node(id, {{"type", "http"}, {"server", "127.0.0.1"}, {"server_port", silent.port()}});
}
// A node type the core is told to refuse at start.
store::Profile rejected(std::int64_t id) {
  return node(id, {{"type", "hysteria2"},
                   {"server", "127.0.0.1"},
                   {"server_port", 443},
                   {"password", "pw"},
                   {"tls", {{"enabled", true}, {"server_name", "h2.example"}}}});
}

// The hook lets a test act at the moment a request is being held, as the cancel test does; left
// empty, the request just hangs.
HttpReply stall(std::function<void()> onStall = {}) {
  HttpReply r;
  r.stallBeforeHead = true;
  r.onStall = std::move(onStall);
  return r;
}

// A core launcher that records each start's process id, with fault
// switches exported for the stand-in.
class Core {
 public:
  // Writes a shell script that stands in front of the core. The pids file lies in the test's own
  // temporary folder, so counts from other tests do not mix in.
  explicit Core(const testing::TempDir& dir, std::vector<std::string> env = {}) : pids_(dir.file("pids")) {
    std::string script = "#!/bin/sh\necho $$ >> '" + pids_.string() + "'\n";
    // Each entry is pasted in unquoted, so it must be a plain NAME=value word.
    for (const auto& e : env) script += "export " + e + "\n";
    // With exec the core replaces the shell and keeps its process id, so the id echoed above is
    // the core's own. Without it, noneRunning() would watch the shell instead.
    script += "exec '" + std::string(corvane::testing::kStandinCorePath) + "' \"$@\"\n";
    path_ = dir.file("core.sh");
    // The file must be executable because the runner starts it as a program. EXPECT is used since
    // ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(common::writeFile(path_, script, 0755));
  }
  const std::filesystem::path& path() const { return path_; }
  // Counts the ids in the file afresh on each call; a core that never started leaves no file,
  // which reads as 0.
  int starts() const { return static_cast<int>(pids().size()); }
  // Every core started has ended (and was reaped).
  bool noneRunning() const {
    for (int pid : pids()) {
      // Signal 0 delivers nothing and only asks whether the process exists. A child that has
      // exited but was not waited for still exists, so a missing reap shows up here too.
      if (::kill(pid, 0) == 0) return false;
    }
    return true;
  }

 private:
  std::vector<int> pids() const {
    std::ifstream in(pids_);
    std::vector<int> out;
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  std::filesystem::path pids_, path_;
};

// Collects what the callbacks report.
struct Log {
  // Guards everything below, as callbacks can come from several workers at once.
  std::mutex mu;
  std::vector<std::int64_t> started;
  // Keyed by node id: a second report for a node replaces the first, so the size counts distinct
  // nodes.
  std::map<std::int64_t, LatencyResult> latency;
  std::map<std::int64_t, speedtest::Result> speed;
  std::vector<speedtest::Result> ticks;
  std::map<std::int64_t, UnlockResult> unlock;
  int results = 0;

  // The callbacks keep a pointer to this Log, so it must outlive the run. Locate stays unset; a
  // test that wants exit lookups adds it.
  Progress progress() {
    Progress p;
    p.Start = [this](std::int64_t id) {
      std::lock_guard lock(mu);
      started.push_back(id);
    };
    p.Result = [this](const LatencyResult& r) {
      std::lock_guard lock(mu);
      latency[r.ID] = r;
      ++results;
    };
    return p;
  }
  // Interim reports go to ticks in order of arrival and final ones to speed, so a test can tell a
  // cancelled node from a finished one.
  SpeedProgress speedProgress() {
    SpeedProgress p;
    p.Start = [this](std::int64_t id) {
      std::lock_guard lock(mu);
      started.push_back(id);
    };
    p.Progress = [this](const speedtest::Result& r) {
      std::lock_guard lock(mu);
      ticks.push_back(r);
    };
    p.Result = [this](const speedtest::Result& r) {
      std::lock_guard lock(mu);
      speed[r.ID] = r;
      ++results;
    };
    return p;
  }
  UnlockProgress unlockProgress() {
    UnlockProgress p;
    p.Start = [this](std::int64_t id) {
      std::lock_guard lock(mu);
      started.push_back(id);
    };
    p.Result = [this](const UnlockResult& r) {
      std::lock_guard lock(mu);
      unlock[r.ID] = r;
      ++results;
    };
    return p;
  }
};

// The framework builds a new fixture object for each test, so changed settings do not carry over
// to the next.
class Runners : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.on("/t", HttpReply::text("", 204));
    settings_.testUrl = target_.url("/t");
    // Milliseconds.
    settings_.testTimeout = 5000;
    settings_.testConcurrency = 4;
  }
  // The fixture names this folder but does not create it, which is why workFolderEmpty() also
  // accepts a missing one.
  std::filesystem::path work() const { return tmp_.path() / "cache"; }
  // The work folder holds nothing once a run is over.
  bool workFolderEmpty() const { return !std::filesystem::exists(work()) || std::filesystem::is_empty(work()); }

  testing::TempDir tmp_;
  HttpServer target_;
  store::Settings settings_;
};

// Mixes four outcomes in one batch to show that a failing or slow node leaves the results of its
// neighbours alone.
TEST_F(Runners, LatencyOfReachableUnreachableAndSlowNodes) {
  HttpServer silent;
  silent.onAny([](const testing::HttpRequestLog&) { return stall(); });
  settings_.testTimeout = 3000;  // only the slow node runs into it
  Core core(tmp_);
  Log log;
  Progress p = log.progress();
  std::vector<std::int64_t> located;
  // Answers whether the exit of a node should be looked up: yes for node 1 only. It takes the
  // Log's lock because workers call it.
  p.Locate = [&](std::int64_t id) {
    std::lock_guard lock(log.mu);
    located.push_back(id);
    return id == 1;
  };
  HttpServer trace;
  trace.on("/cdn-cgi/trace", HttpReply::text("ip=192.0.2.1\nloc=JP\n"));
  Env env;
  // Sends the exit lookup to the local server, whose ip and loc lines become the Location expected
  // below.
  env.geo.traceHost = trace.origin();
  TestURL({}, core.path(), work(), {working(1), refusing(2), hanging(3, silent), working(4)}, settings_, p, env);

  EXPECT_EQ(core.starts(), 1);  // one core for the whole healthy batch
  ASSERT_EQ(log.latency.size(), 4u);
  // A success is at least 1 and a failure is -1.
  EXPECT_GE(log.latency[1].Latency, 1);
  EXPECT_EQ(log.latency[1].Error, "");
  EXPECT_EQ(log.latency[1].Exit, (geo::Location{"192.0.2.1", "JP"}));
  EXPECT_EQ(log.latency[2].Latency, -1);
  EXPECT_FALSE(log.latency[2].Error.empty());
  EXPECT_EQ(log.latency[3].Latency, -1);
  EXPECT_EQ(log.latency[3].Error, i18n::T("超时"));
  EXPECT_GE(log.latency[4].Latency, 1);
  EXPECT_FALSE(log.latency[4].Exit);  // not asked for
  // Four workers finish in no fixed order, so the ids are sorted before they are compared.
  std::sort(located.begin(), located.end());
  EXPECT_EQ(located, (std::vector<std::int64_t>{1, 4}));  // asked after successes only
  std::sort(log.started.begin(), log.started.end());
  EXPECT_EQ(log.started, (std::vector<std::int64_t>{1, 2, 3, 4}));
  for (const auto& [id, r] : log.latency) EXPECT_EQ(r.Kind, "");
  EXPECT_TRUE(core.noneRunning());
  EXPECT_TRUE(workFolderEmpty());
}

// One bad node makes the core refuse its whole batch, so a failing batch is split and each half is
// tried again; a batch of one that fails puts the blame on its node. The first half is rounded
// down: three nodes split into one and two.
TEST_F(Runners, HalvingFindsTheNodeThatBreaksTheStart) {
  Core core(tmp_, {"STANDIN_REJECT_TYPES=hysteria2"});
  Log log;
  TestURL({}, core.path(), work(), {working(1), rejected(2), working(3)}, settings_, log.progress());

  // [1 2 3] fails; [1] runs; [2 3] fails; [2] fails; [3] runs.
  EXPECT_EQ(core.starts(), 5);
  ASSERT_EQ(log.latency.size(), 3u);
  EXPECT_GE(log.latency[1].Latency, 1);
  EXPECT_GE(log.latency[3].Latency, 1);
  EXPECT_EQ(log.latency[2].Latency, -1);
  // The detail line: the core's first output line, not the message's head.
  EXPECT_NE(log.latency[2].Error.find("hysteria2 outbound is not included in this build"), std::string::npos)
      << log.latency[2].Error;
  EXPECT_EQ(log.latency[2].Error.find('\n'), std::string::npos);
  // The broken node never started a measurement.
  EXPECT_EQ(std::count(log.started.begin(), log.started.end(), 2), 0);
  EXPECT_TRUE(core.noneRunning());
  EXPECT_TRUE(workFolderEmpty());
}

// The three runners report a core that cannot start in different ways: TestURL fails each node
// without starting it, TestSpeed starts the node and gives it an error result with zeros, and
// CheckUnlock returns the error and reports no node.
TEST_F(Runners, MissingCoreIsReportedOnEveryNode) {
  Log log;
  const auto missing = tmp_.path() / "no-core";
  TestURL({}, missing, work(), {working(1), working(2), working(3)}, settings_, log.progress());
  ASSERT_EQ(log.latency.size(), 3u);
  for (const auto& [id, r] : log.latency) {
    EXPECT_EQ(r.Latency, -1);
    EXPECT_NE(r.Error.find("no-core"), std::string::npos) << r.Error;
  }
  EXPECT_TRUE(log.started.empty());

  Log speed;
  TestSpeed({}, missing, work(), {working(7)}, settings_, speed.speedProgress());
  ASSERT_EQ(speed.speed.size(), 1u);
  EXPECT_EQ(speed.started, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(speed.speed[7].Speed, 0);
  EXPECT_EQ(speed.speed[7].Bytes, 0);
  EXPECT_EQ(speed.speed[7].At, 0);
  EXPECT_NE(speed.speed[7].Error.find("no-core"), std::string::npos);

  Log unlockLog;
  auto st = CheckUnlock({}, missing, work(), {working(8)}, settings_, unlockLog.unlockProgress());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no-core"), std::string::npos);
  EXPECT_TRUE(unlockLog.started.empty());
  // With no nodes to check there is nothing to start, so the missing core must not turn into an
  // error.
  EXPECT_TRUE(CheckUnlock({}, missing, work(), {}, settings_, unlockLog.unlockProgress()));
}

// The silent server itself triggers the cancel, which fixes the moment at which it comes without
// any sleeping.
TEST_F(Runners, CancelReportsTheNodesInFlightOnly) {
  std::stop_source stop;
  std::atomic<int> held{0};
  HttpServer silent;
  silent.onAny([&](const testing::HttpRequestLog&) {
    return stall([&] {
      // The second held request proves that both workers are inside a measurement. Stopping at the
      // first could catch the other worker before it had taken a node.
      if (++held == 2) stop.request_stop();
    });
  });
  // 3600000 ms is an hour.
  settings_.testTimeout = 3600000;  // only the cancel ends a measurement
  settings_.testConcurrency = 2;
  Core core(tmp_);
  Log log;
  std::vector<store::Profile> nodes;
  // Five nodes for two workers leave three that must never be handed out.
  for (int id = 1; id <= 5; ++id) nodes.push_back(hanging(id, silent));
  TestURL(stop.get_token(), core.path(), work(), nodes, settings_, log.progress());

  // Two workers held one node each when the cancel came; no more were
  // handed out, and both were still reported.
  EXPECT_EQ(log.started.size(), 2u);
  EXPECT_EQ(log.latency.size(), 2u);
  for (const auto& [id, r] : log.latency) EXPECT_EQ(r.Latency, -1);
  EXPECT_TRUE(core.noneRunning());
  EXPECT_TRUE(workFolderEmpty());

  // A run that begins cancelled does nothing at all.
  Log none;
  // A stop request cannot be withdrawn, so this token is cancelled from the outset.
  TestURL(stop.get_token(), core.path(), work(), nodes, settings_, none.progress());
  TCPPing(stop.get_token(), nodes, settings_, none.progress());
  EXPECT_EQ(none.started.size() + none.latency.size(), 0u);
}

// A concurrency of 0 must act like 1, and neither run nothing nor run without a limit.
TEST_F(Runners, OneWorkerMeasuresOneNodeAtATime) {
  for (std::int64_t concurrency : {0, 1}) {
    settings_.testConcurrency = concurrency;
    std::atomic<int> inFlight{0}, most{0};
    Log log;
    Progress p = log.progress();
    // Start raises the count and Result lowers it, so a peak of 1 means that no two measurements
    // overlapped. These callbacks replace the Log's own, which therefore stays empty.
    p.Start = [&](std::int64_t) { most = std::max(most.load(), ++inFlight); };
    p.Result = [&](const LatencyResult&) { --inFlight; };
    Core core(tmp_);
    TestURL({}, core.path(), work(), {working(1), working(2), working(3)}, settings_, p);
    EXPECT_EQ(most.load(), 1) << concurrency;
  }
}

// No core takes part: TCPPing connects to the node's server and port itself.
TEST_F(Runners, TcpPing) {
  HttpServer listener;
  testing::FakeClock frozen;  // no time passes: the latency is still 1
  Env env;
  env.clock = &frozen;
  // A chain names other nodes and has no server of its own, so it is skipped and not failed.
  store::Profile chain;
  chain.id = 9;
  chain.type = "chain";
  chain.chain = {1, 2};
  // Without a port there is nothing to connect to, which counts as a failure (-1) and not as a
  // skip.
  store::Profile noPort = node(5, {{"type", "trojan"}, {"server", "127.0.0.1"}});
  store::Profile open =
      node(1, {{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", listener.port()}, {"password", "x"}});
  Log log;
  TCPPing({}, {open, refusing(2), chain, noPort}, settings_, log.progress(), env);
  ASSERT_EQ(log.latency.size(), 4u);
  // Comparing the whole struct also proves that the error is empty and Skipped is false. An
  // elapsed time of 0 is raised to 1, which keeps it apart from the 0 of a skipped node.
  EXPECT_EQ(log.latency[1], (LatencyResult{.ID = 1, .Latency = 1}));
  EXPECT_EQ(log.latency[2].Latency, -1);
  EXPECT_NE(log.latency[2].Error.find("127.0.0.1:1"), std::string::npos) << log.latency[2].Error;
  EXPECT_EQ(log.latency[9], (LatencyResult{.ID = 9, .Latency = 0, .Skipped = true}));
  EXPECT_EQ(log.latency[5].Latency, -1);
  // The skipped node and the one without a port are announced through Start as well.
  EXPECT_EQ(log.started.size(), 4u);
}

TEST_F(Runners, SpeedOneNodeAtATime) {
  // 16 pieces of 65536 bytes, 1048576 in all.
  target_.on("/file", [](const testing::HttpRequestLog&) { return HttpReply::download(16, 65536, 's'); });
  settings_.speedTestUrl = target_.url("/file");
  // Long enough for the download to end by itself, so that the full byte count can be expected.
  settings_.speedTestSeconds = 60;
  Core core(tmp_);
  Log log;
  SpeedProgress p = log.speedProgress();
  int concurrent = 0, most = 0;
  p.Start = [&](std::int64_t id) {
    most = std::max(most, ++concurrent);
    log.started.push_back(id);
  };
  // Keeps a copy of the Log's callback, because the lambda assigned next would call itself if it
  // went through p.Result.
  auto result = p.Result;
  p.Result = [&](const speedtest::Result& r) {
    --concurrent;
    result(r);
  };
  TestSpeed({}, core.path(), work(), {working(1), refusing(2), working(3)}, settings_, p);
  EXPECT_EQ(most, 1);
  // Compared without sorting: the speed test takes the nodes in the order given, and the failure
  // of node 2 does not stop node 3.
  EXPECT_EQ(log.started, (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_EQ(log.speed.size(), 3u);
  EXPECT_EQ(log.speed[1].Bytes, 16 * 65536);
  EXPECT_GT(log.speed[1].Speed, 0);
  EXPECT_EQ(log.speed[1].ID, 1);
  EXPECT_FALSE(log.speed[2].Error.empty());
  EXPECT_EQ(log.speed[3].Bytes, 16 * 65536);
  EXPECT_EQ(core.starts(), 1);
  EXPECT_TRUE(core.noneRunning());
  EXPECT_TRUE(workFolderEmpty());
}

TEST_F(Runners, CancelledSpeedTestReportsNothingForItsNode) {
  // 4096 pieces of 16384 bytes make 64 MiB, so that plenty is left to download when the first
  // report arrives.
  target_.on("/endless", [](const testing::HttpRequestLog&) { return HttpReply::download(4096, 16384, 'e'); });
  settings_.speedTestUrl = target_.url("/endless");
  settings_.speedTestSeconds = 60;
  std::stop_source stop;
  testing::TickClock clock(300ms);  // a report on the second piece
  Env env;
  env.clock = &clock;
  Core core(tmp_);
  Log log;
  SpeedProgress p = log.speedProgress();
  auto tick = p.Progress;
  p.Progress = [&](const speedtest::Result& r) {
    tick(r);
    stop.request_stop();  // the first report cancels the run
  };
  TestSpeed(stop.get_token(), core.path(), work(), {working(1), working(2)}, settings_, p, env);
  EXPECT_EQ(log.started, (std::vector<std::int64_t>{1}));
  // ASSERT, because the next line reads the first element.
  ASSERT_FALSE(log.ticks.empty());
  EXPECT_EQ(log.ticks[0].ID, 1);
  // Node 1 was started but gets no result, unlike in TestURL, where a cancelled node is still
  // reported with -1.
  EXPECT_TRUE(log.speed.empty());
  EXPECT_TRUE(core.noneRunning());
  EXPECT_TRUE(workFolderEmpty());
}

// Checks four nodes through one core, with the service hosts replaced by two local servers.
TEST_F(Runners, Availability) {
  HttpServer film, site;
  film.on("/title/81280792", HttpReply::text(R"("countryCode":"JP")"));
  site.on("/explore", HttpReply::text(R"("region":"JP")"));
  Env env;
  testing::FakeClock clock;
  env.clock = &clock;
  for (std::string* h : {&env.unlock.netflix, &env.unlock.disney, &env.unlock.youtube, &env.unlock.chatgpt,
                         &env.unlock.chatgptApi, &env.unlock.gemini}) {
    *h = film.origin();
  }
  env.unlock.tiktok = site.origin();
  Core core(tmp_);
  Log log;
  auto st = CheckUnlock({}, core.path(), work(), {working(1), working(2), working(3), working(4)}, settings_,
                        log.unlockProgress(), env);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(log.unlock.size(), 4u);
  for (const auto& [id, r] : log.unlock) {
    EXPECT_EQ(r.ID, id);
    // Exact equality works because the test never moves the fake clock.
    EXPECT_EQ(r.At, common::unixSeconds(clock.now()));
    // Seven hosts give six results, so not every host is a service of its own. The order is fixed:
    // netflix comes first and tiktok last.
    ASSERT_EQ(r.Results.size(), 6u);
    EXPECT_EQ(r.Results[0], (store::UnlockResult{"netflix", "yes", "JP", ""}));
    EXPECT_EQ(r.Results[5], (store::UnlockResult{"tiktok", "yes", "JP", ""}));
  }
  EXPECT_EQ(core.starts(), 1);
  EXPECT_TRUE(core.noneRunning());
  EXPECT_TRUE(workFolderEmpty());
}

// 3000 ms doubled is 6 s, which is raised to the minimum of 8 s; 5000 ms doubled is 10 s and
// stands.
TEST(UnlockTimeout, TwiceTheTestTimeOutAtLeastEightSeconds) {
  store::Settings s;
  s.testTimeout = 3000;
  EXPECT_EQ(UnlockTimeout(s), 8s);
  s.testTimeout = 5000;
  EXPECT_EQ(UnlockTimeout(s), 10s);
}

// For naive only a JSON true under quic counts: the text "true" does not, and corvane_via does not
// help it. For vmess, corvane_via counts as an object but not as a plain string. For vless the
// transport type decides, quic against ws.
TEST(URLOnly, Table) {
  struct Case {
    json outbound;
    bool want;
  };
  const std::vector<Case> cases = {
      {{{"type", "tuic"}}, true},
      {{{"type", "hysteria"}}, true},
      {{{"type", "hysteria2"}}, true},
      {{{"type", "wireguard"}}, true},
      {{{"type", "naive"}, {"quic", true}}, true},
      {{{"type", "naive"}, {"quic", "true"}, {"corvane_via", {{"type", "socks"}}}}, false},
      {{{"type", "naive"}}, false},
      {{{"type", "vmess"}, {"corvane_via", {{"type", "socks"}}}}, true},
      {{{"type", "vmess"}, {"corvane_via", "x"}}, false},
      {{{"type", "vless"}, {"transport", {{"type", "quic"}}}}, true},
      {{{"type", "vless"}, {"transport", {{"type", "ws"}}}}, false},
      {{{"type", "trojan"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(URLOnly(node(1, c.outbound)), c.want) << c.outbound.dump();
  store::Profile chain;
  // No outbound is set, so the type alone has to decide.
  chain.type = "chain";
  EXPECT_TRUE(URLOnly(chain));
}

// Pins the field names, their order and which fields are left out when empty.
TEST(Results, Json) {
  LatencyResult r{.ID = 3, .Latency = 42};
  EXPECT_EQ(common::toJsonText(r).value(), R"({"id":3,"latency":42})");
  r.Exit = geo::Location{"192.0.2.1", "JP"};
  r.Kind = "url";
  EXPECT_EQ(common::toJsonText(r).value(),
            R"({"id":3,"latency":42,"exit":{"ip":"192.0.2.1","country":"JP"},"kind":"url"})");
  LatencyResult skipped{.ID = 4, .Skipped = true};
  // A latency of 0 is still written, while skipped appears only when true.
  EXPECT_EQ(common::toJsonText(skipped).value(), R"({"id":4,"latency":0,"skipped":true})");
  UnlockResult u{.ID = 5, .At = 100};
  EXPECT_EQ(common::toJsonText(u).value(), R"({"id":5,"at":100})");
  // The two empty strings are left out of the service's object, and results goes before at.
  u.Results = {{"netflix", "yes", "", ""}};
  EXPECT_EQ(common::toJsonText(u).value(), R"({"id":5,"results":[{"service":"netflix","status":"yes"}],"at":100})");
}

}  // namespace
}  // namespace corvane::testrun
