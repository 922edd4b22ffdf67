// Connect, switch and disconnect against the stand-in core on loopback. The
// core executable in the program folder is a small script that records the
// core's process id, counts starts and sets the stand-in's fault switches;
// nodes are SOCKS5 servers of their own (test forward proxies), so a test
// sees through which node a request went.
#include "app/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app_testing.h"
#include "app/lifecycle.h"
#include "app/run_testing.h"
#include "common/http.h"
#include "service/linux/service_testing.h"
#include "store/store.h"
#include "testing/forward_proxy.h"
#include "testing/http_server.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ProgramFolder;

using testing::socksNode;

class ConnectionTest : public testing::RunFixture {
 protected:
  void writeCore(const std::vector<std::string>& env = {}, const std::string& firstLine = "") {
    folder_.writeCore(env, firstLine);
  }

  // App with a store holding one group of `nodes` SOCKS nodes, each its own
  // forward proxy; the first node is selected and the system proxy is on.
  void makeApp(int nodes = 2, Timings timings = {}) {
    AppOptions o = folder_.options();
    o.timings = timings;
    o.service = service_;
    openApp(
        std::move(o), [](store::Settings& s) { s.systemProxy = true; }, nodes);
    conn_ = app_->find<Connection>();
    ASSERT_NE(conn_, nullptr);
  }

  json state() { return *common::parseJson(*app_->ops().callText("GetState", "[]")); }

  common::Status call(std::string_view op, std::string_view args = "[]") {
    Reply r = app_->ops().callText(op, args);
    if (!r) return common::fail(r.error());
    return {};
  }

  // A GET through the core's mixed listener to the loopback web server.
  common::Result<common::http::Response> fetch() {
    common::http::Request req;
    req.url = "http://localhost:" + std::to_string(web_.port()) + "/hello";
    req.proxy = "http://127.0.0.1:" + std::to_string(mixedPort_);
    return common::http::send(req);
  }

  // SOCKS requests that reached node i's server.
  // (The run's exit check also goes through the node, to other targets.)
  std::size_t through(int i) {
    const std::string target = ":" + std::to_string(web_.port());
    std::size_t n = 0;
    for (const auto& r : proxies_[i]->requests()) n += r.target.ends_with(target) ? 1 : 0;
    return n;
  }

  int starts() { return folder_.starts(); }
  std::vector<int> corePids() { return folder_.corePids(); }
  std::string lanProxy() { return folder_.lanProxy(); }

  Connection* conn_ = nullptr;
  const service::Client* service_ = nullptr;
};

TEST_F(ConnectionTest, ConnectRelaysThroughTheSelectedNodeAndDisconnectTidiesUp) {
  web_.on("/hello", corvane::testing::HttpReply::text("hi"));
  writeCore();
  makeApp();

  ASSERT_TRUE(call("Connect"));
  json s = state();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["runningId"], ids_[0]);
  EXPECT_EQ(s["proxyMode"], "system");
  EXPECT_EQ(lanProxy(), "127.0.0.1:" + std::to_string(mixedPort_));
  EXPECT_TRUE(logged("正在连接: Node 1"));
  EXPECT_TRUE(logged("内核已启动，混合代理端口 " + std::to_string(mixedPort_)));
  EXPECT_EQ(events_->payloads("state").size(), 1u);

  auto r = fetch();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  EXPECT_EQ(through(0), 1u);
  EXPECT_EQ(through(1), 0u);

  // The configuration and its secrets reached the core on standard input
  // only: the work folder holds no copy.
  for (const auto& e : std::filesystem::recursive_directory_iterator(app_->runDir())) {
    EXPECT_FALSE(e.is_regular_file() && testing::readText(e.path()).find("clash_api") != std::string::npos) << e.path();
  }

  ASSERT_TRUE(call("Disconnect"));
  s = state();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["runningId"], 0);
  EXPECT_EQ(s["proxyMode"], "");
  EXPECT_EQ(lanProxy(), "");
  EXPECT_TRUE(logged("内核已停止"));
  ASSERT_EQ(corePids().size(), 1u);
  EXPECT_TRUE(testing::waitGone(corePids()[0]));
  EXPECT_EQ(events_->payloads("state").size(), 2u);

  // Nothing runs: Disconnect only sends state.
  ASSERT_TRUE(call("Disconnect"));
  EXPECT_EQ(events_->payloads("state").size(), 3u);
}

TEST_F(ConnectionTest, TrafficSamplesReachThePageAndTheNode) {
  web_.on("/hello", corvane::testing::HttpReply::text(std::string(4096, 'x')));
  writeCore();
  makeApp();
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(fetch());
  // The core reports each second's bytes; wait for the sample with ours.
  std::size_t seen = 0;
  for (;;) {
    auto samples = events_->waitFor("traffic", seen + 1);
    seen = samples.size();
    auto v = common::parseJson(samples.back());
    ASSERT_TRUE(v && v->is_object() && v->size() == 2) << samples.back();
    if ((*v)["up"].get<std::int64_t>() + (*v)["down"].get<std::int64_t>() > 0) break;
  }
  // The event goes out first; the run's and the node's counters follow.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return app_->state().read()->sessionDown > 0 && store_->Profile(ids_[0])->download > 0; }));
  // On disk once the run stopped.
  ASSERT_TRUE(call("Disconnect"));
  EXPECT_NE(testing::readText(app_->dataDir() / store::kProfilesFile).find("\"download\""), std::string::npos);
}

TEST_F(ConnectionTest, SwitchingInsideTheLoadedGroupKeepsTheCore) {
  web_.on("/hello", corvane::testing::HttpReply::text("hi"));
  writeCore();
  makeApp(3);
  ASSERT_TRUE(call("Connect"));

  ASSERT_TRUE(call("SelectProfile", "[" + std::to_string(ids_[1]) + "]"));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(state()["runningId"], ids_[1]);
  EXPECT_EQ(state()["selectedId"], ids_[1]);
  EXPECT_TRUE(logged("已切换到节点: Node 2"));
  ASSERT_TRUE(fetch());
  EXPECT_EQ(through(0), 0u);
  EXPECT_EQ(through(1), 1u);

  // The same node again: nothing to do.
  app_->logs().Clear();
  ASSERT_TRUE(call("SelectProfile", "[" + std::to_string(ids_[1]) + "]"));
  EXPECT_EQ(starts(), 1);
  EXPECT_FALSE(logged("已切换到节点"));

  // An edited node is not the one the core holds: restart.
  auto edited = *store_->Profile(ids_[2]);
  edited.outbound = std::make_shared<const json>(
      json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", proxies_[0]->port()}, {"version", "5"}});
  ASSERT_TRUE(store_->SaveProfile(edited).ok());
  ASSERT_TRUE(call("SelectProfile", "[" + std::to_string(ids_[2]) + "]"));
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(state()["runningId"], ids_[2]);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(through(0), 1u);

  // A node of another group is not loaded: restart.
  auto other = store_->AddGroup(store::Group{.name = "other"});
  ASSERT_TRUE(other.ok());
  auto added = store_->AddProfiles(other.value.id, {socksNode("Far", proxies_[1]->port())});
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(call("SelectProfile", "[" + std::to_string(added.value[0]) + "]"));
  EXPECT_EQ(starts(), 3);
  EXPECT_EQ(state()["runningId"], added.value[0]);

  // Idle: selecting only stores the choice.
  ASSERT_TRUE(call("Disconnect"));
  ASSERT_TRUE(call("SelectProfile", "[" + std::to_string(ids_[0]) + "]"));
  EXPECT_EQ(starts(), 3);
  EXPECT_EQ(state()["running"], false);
  EXPECT_EQ(state()["selectedId"], ids_[0]);
}

TEST_F(ConnectionTest, CoreEndingByItselfClearsTheRunAndTheProxy) {
  writeCore();
  makeApp();
  ASSERT_TRUE(call("Connect"));
  ASSERT_EQ(lanProxy(), "127.0.0.1:" + std::to_string(mixedPort_));
  ASSERT_EQ(corePids().size(), 1u);

  ASSERT_EQ(::kill(corePids()[0], SIGKILL), 0);
  auto errors = events_->waitFor("error");
  EXPECT_EQ(errors[0], "\"内核意外退出: signal: killed\"");
  json s = state();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["runningId"], 0);
  EXPECT_EQ(lanProxy(), "");
  EXPECT_TRUE(logged("内核意外退出"));
  // The state before the error told the page the run is over.
  auto all = events_->events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].name, "state");
  EXPECT_NE(all[all.size() - 2].json.find("\"running\":false"), std::string::npos);

  // A core stopped on purpose ends silently.
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(call("Disconnect"));
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(call("Disconnect"));
  EXPECT_EQ(events_->payloads("error").size(), 1u);
}

TEST_F(ConnectionTest, OldCoreEndingNeverClearsANewRunsProxy) {
  writeCore();
  makeApp();
  ASSERT_TRUE(call("Connect"));
  // A new connect replaces the run; the first core's end is silent and
  // leaves the new proxy in place.
  ASSERT_TRUE(call("Connect"));
  ASSERT_EQ(corePids().size(), 2u);
  EXPECT_TRUE(testing::waitGone(corePids()[0]));
  EXPECT_EQ(lanProxy(), "127.0.0.1:" + std::to_string(mixedPort_));
  EXPECT_EQ(state()["running"], true);
  EXPECT_TRUE(events_->payloads("error").empty());
}

TEST_F(ConnectionTest, DisconnectRacingARestartNeverEndsConnected) {
  writeCore();
  makeApp();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(call("Connect"));
    const int before = starts();
    std::thread restart;
    {
      // The user's Disconnect holds the operation lock while the restart
      // (which saw a running core) waits for it.
      std::lock_guard op(app_->opMu());
      restart = std::thread([this] { EXPECT_TRUE(app_->restartIfRunning()); });
      conn_->stopLocked();
    }
    restart.join();
    EXPECT_FALSE(app_->isRunning());
    EXPECT_EQ(starts(), before);
    EXPECT_EQ(lanProxy(), "");
  }
}

TEST_F(ConnectionTest, DirectModeWithoutANode) {
  writeCore();
  makeApp(0);
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.routeMode = "rule";
    return {};
  }));
  auto refused = call("Connect");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "请先选择一个节点");
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(events_->payloads("state").size(), 1u);

  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.routeMode = "direct";
    return {};
  }));
  ASSERT_TRUE(call("Connect"));
  EXPECT_TRUE(logged("正在启动直连模式"));
  EXPECT_EQ(state()["running"], true);
  EXPECT_EQ(state()["runningId"], 0);
}

struct FailureCase {
  std::string name;
  std::vector<std::string> env;
  std::string firstLine;
  std::string message;  // the start of the error text
  int starts;           // cores started (at most this many for a core stopped while it starts)
  bool retried;
  common::Duration ready{};  // the readiness limit; zero: the default
};

TEST_F(ConnectionTest, StartFailuresReachTheUser) {
  const std::vector<FailureCase> cases = {
      {"exits at start",
       {"STANDIN_PRINT_LINES=2", "STANDIN_EXIT_CODE=1"},
       "",
       "内核启动失败:\nstandin line 1\nstandin line 2",
       1,
       false},
      // Every node is of a type this core lacks: the retry with the
      // selected node alone fails the same way.
      {"rejects the node type", {"STANDIN_REJECT_TYPES=socks"}, "", "内核启动失败:\n", 2, true},
      // Not ready is never retried, even when the core's last words name
      // an outbound.
      {"never ready", {"STANDIN_NO_API=1"}, "initialize outbound[1]: slow", "等待内核启动超时", 1, false, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.resetStarts();
    writeCore(c.env, c.firstLine);
    Timings t;
    t.coreReady = c.ready;
    makeApp(2, t);
    auto r = call("Connect");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    EXPECT_TRUE(logged(c.message));
    if (c.ready == common::Duration{}) {
      EXPECT_EQ(starts(), c.starts);
    } else {
      EXPECT_LE(starts(), c.starts);
    }
    EXPECT_EQ(logged("改为只加载当前节点"), c.retried);
    EXPECT_EQ(state()["running"], false);
    EXPECT_EQ(lanProxy(), "");
    app_.reset();
    store_.reset();
    proxies_.clear();
    ids_.clear();
  }
}

TEST_F(ConnectionTest, NodeRejectedAmongOthersStartsAlone) {
  // The second node is of a type the core lacks: the first start fails on
  // it, the retry loads the selected node alone, and switching then needs a
  // restart.
  writeCore({"STANDIN_REJECT_TYPES=http"});
  makeApp(1);
  store::Profile http;
  http.name = "Web";
  http.type = "http";
  http.outbound = std::make_shared<const json>(json{{"type", "http"}, {"server", "127.0.0.1"}, {"server_port", 9}});
  auto added = store_->AddProfiles(groupId_, {http});
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(call("Connect"));
  EXPECT_EQ(starts(), 2);
  EXPECT_TRUE(logged("内核未能加载分组里的全部节点，改为只加载当前节点（切换节点时会重启内核）"));
  EXPECT_FALSE(conn_->switchNode(added.value[0]));
}

TEST_F(ConnectionTest, TunWithoutRightsGoesThroughTheService) {
  writeCore();
  std::promise<std::string> request;
  service::testing::ScriptedServer server([&](service::UnixConn& c, service::LineReader& r) {
    auto line = r.readLine();
    request.set_value(line ? *line : line.error().message());
    ASSERT_TRUE(c.write("{\"error\":\"bad config\"}\n"));
  });
  auto manager = std::make_shared<service::testing::FakeManager>(::getpid());
  service::Client client(manager, server.transport());
  service_ = &client;
  makeApp();
  // Without the service check before the start, the start itself reports
  // what the service answered.
  conn_->hooks().serviceUsable = nullptr;
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.tunEnabled = true;
    return {};
  }));

  auto refused = call("Connect");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Corvane 服务: Corvane service: bad config");
  EXPECT_TRUE(logged("TUN 模式由 Corvane 服务运行内核"));
  auto sent = common::parseJson(request.get_future().get());
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["op"], "start");
  EXPECT_TRUE((*sent)["config"]["experimental"]["clash_api"].is_object());
  EXPECT_EQ(starts(), 0);  // no core of our own

  manager->q.state = service::ServiceState::Stopped;
  refused = call("Connect");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Corvane 服务没有运行");
  EXPECT_EQ(lanProxy(), "");
}

TEST_F(ConnectionTest, RestartStartsACopyThatWaitsAndReconnects) {
  writeCore();
  makeApp();
  std::vector<std::vector<std::string>> copies;
  int quits = 0;
  conn_->hooks().executable = [this]() -> common::Result<std::filesystem::path> { return folder_.path() / "corvane"; };
  conn_->hooks().startCopy = [&](const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::filesystem::path& dir) -> common::Status {
    EXPECT_EQ(exe, folder_.path() / "corvane");
    EXPECT_EQ(dir, folder_.path());
    copies.push_back(args);
    if (copies.size() == 3) return common::fail("no such file");
    return {};
  };
  app_->find<Lifecycle>()->hooks().quitShell = [&] { ++quits; };
  const std::string wait = "--wait-parent=" + std::to_string(::getpid());

  ASSERT_TRUE(call("Restart"));
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(call("Restart"));
  EXPECT_EQ(copies, (std::vector<std::vector<std::string>>{{wait}, {wait, "--reconnect"}}));
  EXPECT_EQ(quits, 2);
  EXPECT_TRUE(app_->state().read()->quitting);
  // A copy that does not start keeps this one running.
  auto failed = call("Restart");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no such file");
  EXPECT_EQ(quits, 2);
}

TEST_F(ConnectionTest, MissingCore) {
  makeApp();
  auto r = call("Connect");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("找不到内核"), std::string::npos) << r.error().message();
  EXPECT_EQ(state()["running"], false);
}

TEST(ConnectionHelpers, NodeConfigError) {
  EXPECT_TRUE(nodeConfigError(common::Error("initialize OUTBOUND[2]: x")));
  EXPECT_TRUE(nodeConfigError(common::Error("parse Endpoint")));
  EXPECT_FALSE(nodeConfigError(common::Error("bind: address in use")));
}

}  // namespace
}  // namespace corvane::app
