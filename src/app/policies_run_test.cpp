// Policy groups in a running core: the stand-in core on loopback with its
// selector and URL-test groups. Nodes are SOCKS5 servers of their own (test
// forward proxies), so a test sees through which member a request went.
#include <gtest/gtest.h>

#include <atomic>

#include "app/connection.h"
#include "app/policies.h"
#include "app/run_testing.h"
#include "common/http.h"
#include "core/process.h"
#include "store/store.h"
#include "testing/forward_proxy.h"
#include "testing/http_server.h"

namespace corvane::app {
namespace {

using testing::socksNode;

class PolicyRunTest : public testing::RunFixture {
 protected:
  void SetUp() override {
    web_.on("/hello", corvane::testing::HttpReply::text("hi"));
    web_.on("/probe", corvane::testing::HttpReply::text("", 204));
    ASSERT_NO_FATAL_FAILURE(makeApp(
        [&](store::Settings& s) { s.testUrl = "http://127.0.0.1:" + std::to_string(web_.port()) + "/probe"; }, 3));
    policies_ = app_->find<PolicyGroups>();
    ASSERT_NE(policies_, nullptr);
    app_->find<Connection>()->hooks().afterSwitch = [this] { ++exitChecks_; };
  }
  // App goes before the counter its hook uses.
  void TearDown() override { app_.reset(); }

  std::int64_t addNode(const std::string& name) {
    proxies_.push_back(std::make_unique<corvane::testing::ForwardProxy>());
    auto added = store_->AddProfiles(groupId_, {socksNode(name, proxies_.back()->port())});
    EXPECT_TRUE(added.ok());
    ids_.push_back(added.value.at(0));
    return ids_.back();
  }
  std::int64_t savePolicy(store::Policy p) {
    auto saved = store_->SavePolicy(p);
    EXPECT_TRUE(saved.ok());
    return saved.value.id;
  }

  static std::string arg(std::int64_t id) { return "[" + std::to_string(id) + "]"; }

  std::int64_t runningID() { return app_->state().read()->runningID; }
  std::int64_t runningPolicy() { return app_->state().read()->runningPolicy; }
  bool runningBecomes(std::int64_t id) {
    return testing::waitUntil([&] { return runningID() == id; });
  }

  // A GET through the core's mixed listener; the node it went through.
  int fetchVia() {
    std::vector<std::size_t> before;
    for (const auto& p : proxies_) before.push_back(p ? p->requests().size() : 0);
    common::http::Request req;
    req.url = "http://localhost:" + std::to_string(web_.port()) + "/hello";
    req.proxy = "http://127.0.0.1:" + std::to_string(mixedPort_);
    auto r = common::http::send(req);
    EXPECT_TRUE(r) << r.error().message();
    for (std::size_t i = 0; i < proxies_.size(); ++i) {
      if (proxies_[i] && proxies_[i]->requests().size() > before[i]) return static_cast<int>(i);
    }
    return -1;
  }

  std::size_t loggedTimes(std::string_view text) { return testing::loggedTimes(*app_, text); }

  PolicyGroups* policies_ = nullptr;
  std::atomic<int> exitChecks_{0};
};

TEST_F(PolicyRunTest, UsePolicySwitchesTheRunningCoreWhereItCan) {
  const auto p = savePolicy({.name = "Pair", .match = "manual", .members = {ids_[1], ids_[2]}, .mode = "select"});
  const auto q = savePolicy({.name = "Third", .match = "manual", .members = {ids_[2]}, .mode = "auto"});
  ASSERT_TRUE(call("UsePolicy", arg(p)));
  ASSERT_TRUE(call("Connect"));
  EXPECT_TRUE(testing::logged(*app_, "正在连接分组代理: Pair"));
  EXPECT_EQ(runningPolicy(), p);
  // The run's first follow finds the selector's member.
  ASSERT_TRUE(runningBecomes(ids_[1]));
  EXPECT_EQ(fetchVia(), 1);

  // Back to the selected node, loaded and unchanged: no restart.
  ASSERT_TRUE(call("UsePolicy", arg(0)));
  EXPECT_EQ(folder_.starts(), 1);
  EXPECT_EQ(runningPolicy(), 0);
  EXPECT_EQ(runningID(), ids_[0]);
  EXPECT_EQ(fetchVia(), 0);

  // The group is part of the run: the main selector moves, and the call
  // itself brings runningId to the group's member.
  const auto stateEvents = events_->payloads("state").size();
  ASSERT_TRUE(call("UsePolicy", arg(p)));
  EXPECT_EQ(folder_.starts(), 1);
  EXPECT_TRUE(testing::logged(*app_, "已切换到分组代理: Pair"));
  EXPECT_EQ(runningPolicy(), p);
  EXPECT_EQ(runningID(), ids_[1]);
  EXPECT_GT(events_->payloads("state").size(), stateEvents);
  EXPECT_EQ(fetchVia(), 1);
  EXPECT_EQ(policies_->policyNowName(p), "Node 2");

  auto listed = policies_->GetPolicies();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].now, ids_[1]);
  EXPECT_EQ((*listed)[1].now, 0);  // not part of the run

  // A group the run does not hold: reconnect through it.
  ASSERT_TRUE(call("UsePolicy", arg(q)));
  EXPECT_EQ(folder_.starts(), 2);
  EXPECT_EQ(runningPolicy(), q);
  ASSERT_TRUE(runningBecomes(ids_[2]));
  EXPECT_EQ(fetchVia(), 2);

  // An unknown group changes nothing and sends no state.
  const auto before = events_->payloads("state").size();
  auto refused = call("UsePolicy", arg(987654));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "分组代理不存在");
  EXPECT_EQ(events_->payloads("state").size(), before);
  EXPECT_EQ(runningPolicy(), q);
}

TEST_F(PolicyRunTest, HandPickInsideASelectGroup) {
  const auto p = savePolicy({.name = "Pair", .match = "manual", .members = {ids_[1], ids_[2]}, .mode = "select"});
  const auto late = savePolicy({.name = "Late", .match = "keyword", .keyword = "late", .mode = "select"});
  addNode("late 1");
  ASSERT_TRUE(call("UsePolicy", arg(p)));
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(runningBecomes(ids_[1]));

  // A member of the run: the core's group moves without a restart, and the
  // follow loop then brings runningId along.
  ASSERT_TRUE(call("SelectPolicyNode", "[" + std::to_string(p) + "," + std::to_string(ids_[2]) + "]"));
  EXPECT_EQ(store_->Policy(p)->selected, ids_[2]);
  EXPECT_EQ(folder_.starts(), 1);
  EXPECT_EQ(fetchVia(), 2);
  ASSERT_TRUE(testing::advanceUntil(folder_.clock(), [&] { return runningID() == ids_[2]; }));
  EXPECT_TRUE(testing::waitUntil([&] { return testing::logged(*app_, "分组代理正在使用节点: Node 3"); }));

  // A node that joined the keyword group after the connect is not part of
  // the run: the pick is stored and the core restarted, which applies it.
  ASSERT_TRUE(call("UsePolicy", arg(late)));
  const int starts = folder_.starts();
  const auto late2 = addNode("late 2");
  ASSERT_TRUE(call("SelectPolicyNode", "[" + std::to_string(late) + "," + std::to_string(late2) + "]"));
  EXPECT_EQ(folder_.starts(), starts + 1);
  EXPECT_EQ(store_->Policy(late)->selected, late2);
  EXPECT_EQ(fetchVia(), 4);

  // Disconnected: only stored.
  ASSERT_TRUE(call("Disconnect"));
  ASSERT_TRUE(call("SelectPolicyNode", "[" + std::to_string(p) + "," + std::to_string(ids_[1]) + "]"));
  EXPECT_EQ(store_->Policy(p)->selected, ids_[1]);
  EXPECT_EQ(folder_.starts(), starts + 1);
}

TEST_F(PolicyRunTest, FollowsTheMemberAUrlTestPicks) {
  const auto p = savePolicy({.name = "Auto", .match = "manual", .members = {ids_[1], ids_[2]}, .mode = "auto"});
  ASSERT_TRUE(call("UsePolicy", arg(p)));
  ASSERT_TRUE(call("Connect"));
  // The run's first follow: one line, one exit check, one state (after
  // those of UsePolicy and Connect).
  ASSERT_TRUE(runningBecomes(ids_[1]));
  events_->waitFor("state", 3);
  ASSERT_TRUE(testing::waitUntil([&] { return exitChecks_.load() == 1; }));
  EXPECT_EQ(loggedTimes("分组代理正在使用节点: Node 2"), 1u);

  // Node 2 goes away; the core's own test moves the group to Node 3.
  proxies_[1].reset();
  std::shared_ptr<core::Process> proc;
  std::string tag;
  {
    auto s = app_->state().read();
    proc = s->proc;
    tag = s->policyTags.at(p);
  }
  ASSERT_TRUE(proc->API().TestGroup(core::Context(), tag, 5000));
  auto now = proc->API().SelectedProxy(core::Context(), tag);
  ASSERT_TRUE(now);
  ASSERT_EQ(*now, app_->state().read()->nodeTags.at(ids_[2]));

  ASSERT_TRUE(testing::advanceUntil(folder_.clock(), [&] { return runningID() == ids_[2]; }));
  events_->waitFor("state", 4);
  ASSERT_TRUE(testing::waitUntil([&] { return exitChecks_.load() == 2; }));
  EXPECT_EQ(loggedTimes("分组代理正在使用节点: Node 3"), 1u);

  // Further rounds without a change do nothing.
  for (int i = 0; i < 30; ++i) folder_.clock().advance(std::chrono::seconds(1));
  policies_->followPolicy();
  EXPECT_EQ(loggedTimes("分组代理正在使用节点"), 2u);
  EXPECT_EQ(exitChecks_.load(), 2);
  EXPECT_EQ(events_->payloads("state").size(), 4u);
}

TEST_F(PolicyRunTest, AFollowAnswerAfterASwitchOrReconnectIsIgnored) {
  const auto p = savePolicy({.name = "Auto", .match = "manual", .members = {ids_[1], ids_[2]}, .mode = "auto"});
  ASSERT_TRUE(call("UsePolicy", arg(p)));
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(runningBecomes(ids_[1]));

  // Asked while the group was in use; the answer comes after the switch
  // back to the node.
  auto asked = policies_->followStart();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(call("UsePolicy", arg(0)));
  EXPECT_FALSE(policies_->followApply(*asked, ids_[2]));
  EXPECT_EQ(runningID(), ids_[0]);

  // Asked in one run, answered in the next.
  ASSERT_TRUE(call("UsePolicy", arg(p)));
  asked = policies_->followStart();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(runningBecomes(ids_[1]));
  EXPECT_FALSE(policies_->followApply(*asked, ids_[2]));
  EXPECT_EQ(runningID(), ids_[1]);

  // Asked and answered in the same run: taken.
  asked = policies_->followStart();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(policies_->followApply(*asked, ids_[2]));
  EXPECT_EQ(runningID(), ids_[2]);

  // Without a policy group in use there is nothing to ask.
  ASSERT_TRUE(call("UsePolicy", arg(0)));
  EXPECT_FALSE(policies_->followStart());
}

TEST_F(PolicyRunTest, SavingAGroupTheRunUsesReconnects) {
  const auto p = savePolicy({.name = "Pair", .match = "manual", .members = {ids_[1], ids_[2]}, .mode = "select"});
  const auto idle = savePolicy({.name = "Idle", .match = "manual", .members = {ids_[2]}, .mode = "auto"});
  ASSERT_TRUE(call("UsePolicy", arg(p)));
  ASSERT_TRUE(call("Connect"));

  // Nothing uses this one: no restart.
  ASSERT_TRUE(call("SavePolicy", R"([{"id":)" + std::to_string(idle) +
                                     R"(,"name":"Idle 2","match":"manual","members":[)" + std::to_string(ids_[1]) +
                                     "]}]"));
  // The selected group: a restart in the background, with the new members.
  ASSERT_TRUE(call("SavePolicy", R"([{"id":)" + std::to_string(p) + R"(,"name":"Pair","match":"manual","members":[)" +
                                     std::to_string(ids_[2]) + R"(],"mode":"select"}])"));
  ASSERT_TRUE(testing::waitUntil([&] { return folder_.starts() >= 2 && app_->isRunning(); }));
  ASSERT_TRUE(runningBecomes(ids_[2]));
  EXPECT_EQ(fetchVia(), 2);
  EXPECT_EQ(folder_.starts(), 2);
}

}  // namespace
}  // namespace corvane::app
