// Timed tests of a running core's policy groups, from the connect on: the
// stand-in core holds the groups and the nodes are SOCKS servers of their
// own, so a re-test of an auto group shows as a request through every member
// (the exit check goes through one), and a pick as the core's selection.
// Time is the fake clock's.
#include "app/timed_tests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/connection.h"
#include "app/exit_check.h"
#include "app/run_testing.h"
#include "autotest/scheduler.h"
#include "common/guarded.h"
#include "store/store.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::HttpReply;

class TimedTestsRun : public testing::RunFixture {
 protected:
  // App with nodes nodes and a policy group of them in mode, routed
  // through; the exit check asks the loopback server.
  void makeRun(const std::string& mode, int nodes) {
    web_.on("/probe", HttpReply::text("", 204));
    makeApp([&](store::Settings& s) { s.testUrl = web_.url("/probe"); }, nodes);
    geo::Endpoints& ep = app_->find<ExitCheck>()->hooks().endpoints;
    ep.connectivity = ep.connectivityAlt = web_.url("/probe");
    ep.traceHost = ep.traceAddr = ep.ipInfo = ep.asnFirst = ep.asnSecond = web_.origin();
    app_->find<TimedTests>()->hooks().networkKey = [this] {
      ++keyReads_;
      return *key_.lock();
    };
    auto saved = store_->SavePolicy(store::Policy{.name = "Timed", .match = "manual", .members = ids_, .mode = mode});
    ASSERT_TRUE(saved.ok());
    policy_ = saved.value.id;
    ASSERT_TRUE(store_->SetSelectedPolicy(policy_));
  }

  // Requests each member's server has seen.
  std::vector<std::size_t> asked() const {
    std::vector<std::size_t> out;
    for (const auto& p : proxies_) out.push_back(p ? p->requests().size() : 0);
    return out;
  }
  // Moves the clock until every member's server saw a request after before.
  bool everyMemberAskedSince(const std::vector<std::size_t>& before) {
    return testing::advanceUntil(clock(), [&] {
      const auto now = asked();
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] <= before[i]) return false;
      }
      return true;
    });
  }

  std::shared_ptr<autotest::Clock> autoTest() { return app_->state().read()->autoTest; }
  corvane::testing::FakeClock& clock() { return folder_.clock(); }
  // Moves the clock until the network watch has read the key n times in
  // all: the read before is then fully handled.
  bool keyReadsReach(int n) {
    return testing::advanceUntil(clock(), [&] { return keyReads_ >= n; });
  }

  std::int64_t policy_ = 0;
  common::Locked<std::string> key_{std::string("eth0=10.0.0.2")};
  std::atomic<int> keyReads_{0};
};

TEST_F(TimedTestsRun, ARunKeepsTheClockOfItsTimedGroupsUntilItStops) {
  ASSERT_NO_FATAL_FAILURE(makeRun("auto", 2));
  ASSERT_TRUE(call("Connect"));
  auto clock1 = autoTest();
  ASSERT_NE(clock1, nullptr);
  EXPECT_EQ(clock1->Len(), 1u);

  // The start-up run 3 s after the start: the core re-tests the group
  // through its members.
  ASSERT_TRUE(everyMemberAskedSince(asked()));

  ASSERT_TRUE(call("Disconnect"));
  EXPECT_EQ(autoTest(), nullptr);
  EXPECT_EQ(clock1->Len(), 1u);
  // A stopped clock takes no network change.
  clock1->NetworkChanged();
  EXPECT_FALSE(logged("分组代理测速失败"));
}

TEST_F(TimedTestsRun, ARunWithoutTimedGroupsHasNoWatch) {
  ASSERT_NO_FATAL_FAILURE(makeRun("select", 2));
  ASSERT_TRUE(call("Connect"));
  ASSERT_NE(autoTest(), nullptr);
  EXPECT_EQ(autoTest()->Len(), 0u);
  for (int i = 0; i < 10; ++i) clock().advance(1s);
  EXPECT_EQ(keyReads_, 0);
}

TEST_F(TimedTestsRun, ANewNetworkRetestsEveryTimedGroupOnce) {
  ASSERT_NO_FATAL_FAILURE(makeRun("auto", 2));
  ASSERT_TRUE(call("Connect"));
  // Past the start-up run first.
  ASSERT_TRUE(everyMemberAskedSince(std::vector<std::size_t>(proxies_.size(), 0)));
  const std::string kChanged = "网络已变化，重新测试分组代理";

  // The same network again (a Wi-Fi reconnection with the same address).
  int reads = keyReads_;
  ASSERT_TRUE(keyReadsReach(reads + 2));
  EXPECT_FALSE(logged(kChanged));

  // Gone, then back: the loss changes nothing, the return counts.
  *key_.lock() = "";
  reads = keyReads_;
  ASSERT_TRUE(keyReadsReach(reads + 2));
  EXPECT_FALSE(logged(kChanged));

  const auto before = asked();
  *key_.lock() = "wlan0=192.168.5.9";
  reads = keyReads_;
  ASSERT_TRUE(keyReadsReach(reads + 2));
  EXPECT_EQ(testing::loggedTimes(*app_, kChanged), 1u);
  // The re-test 2 s after the change: the core measures both members.
  ASSERT_TRUE(everyMemberAskedSince(before));
  ASSERT_TRUE(call("Disconnect"));
}

TEST_F(TimedTestsRun, AFallbackGroupPicksItsFirstWorkingMemberAtStartUp) {
  ASSERT_NO_FATAL_FAILURE(makeRun("fallback", 2));
  proxies_[0].reset();  // the first member's server is gone
  ASSERT_TRUE(call("Connect"));
  const auto members = store_->Policy(policy_)->members;
  ASSERT_TRUE(testing::advanceUntil(clock(), [&] { return store_->Policy(policy_)->selected == members[1]; }));
  events_->waitFor("latency-done");
  EXPECT_TRUE(testing::waitUntil([&] { return logged("分组代理“Timed”改用 Node 2"); }));
  // The core uses the member too: the group's traffic goes through it.
  std::shared_ptr<core::Process> proc = app_->state().read()->proc;
  const std::string tag = app_->state().read()->policyTags.at(policy_);
  auto now = proc->API().SelectedProxy({}, tag);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, app_->state().read()->nodeTags.at(members[1]));
  ASSERT_TRUE(call("Disconnect"));
}

}  // namespace
}  // namespace corvane::app
