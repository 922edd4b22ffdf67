// The speed pick of speed and fallback policy groups against a stand-in
// core that holds the group's selector. The measurements are scripted (the
// test runners have tests of their own), so each case knows every member's
// latency and speed; the slot waits run on the fake clock.
#include "app/speed_pick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "app/node_tests.h"
#include "app/run_testing.h"
#include "common/format.h"
#include "core/process.h"
#include "store/store.h"

namespace corvane::app {
namespace {

using common::json;

constexpr std::string_view kGroupTag = "G";
// Speeds are whole multiples of this, so a ratio such as 12 * MB to 10 * MB is exactly 1.2 and the
// threshold case has no rounding in its input.
constexpr std::int64_t MB = 1'000'000;

// Both maps are keyed by node id. A node missing from latency sends no event at all, while one
// missing from speed is still measured and reported with speed 0 and an error.
struct Script {
  std::map<std::int64_t, std::int64_t> latency;  // -1: fails; missing: not reported
  std::map<std::int64_t, std::int64_t> speed;
};

// Each test gets an app with three nodes and a running core whose selector offers one outbound per
// node. The pick is checked in two places, the core's own answer and the stored policy, since both
// have to change together.
class SpeedPickTest : public testing::RunFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeApp({}, 3));
    pick_ = app_->find<SpeedPick>();
    tests_ = app_->find<NodeTests>();
    ASSERT_TRUE(pick_ && tests_);
    // The hooks read script_ when they are called, not here, so a test may fill it after SetUp and
    // change it between picks.
    pick_->hooks().testURL = [this](const core::Context& ctx, const std::filesystem::path&,
                                    const std::vector<store::Profile>& nodes, const store::Settings&,
                                    const testrun::Progress& p) {
      for (const auto& n : nodes) {
        // Checked before each node: when duringLatency_ cancels the run at the first node, that
        // node's result is still sent and the second is never started.
        if (ctx.canceled()) return;
        if (duringLatency_) duringLatency_();
        auto l = script_.latency.find(n.id);
        if (l == script_.latency.end()) continue;
        p.Start(n.id);
        p.Result({.ID = n.id, .Latency = l->second, .Error = l->second < 0 ? "refused" : ""});
      }
    };
    pick_->hooks().testSpeed = [this](const core::Context&, const std::filesystem::path&,
                                      const std::vector<store::Profile>& nodes, const store::Settings&,
                                      const testrun::SpeedProgress& p) {
      for (const auto& n : nodes) {
        speedTested_.push_back(n.id);
        const std::int64_t s = script_.speed.contains(n.id) ? script_.speed.at(n.id) : 0;
        p.Start(n.id);
        // One tick at half the final speed gives each measured node exactly one speed-tick between
        // its start and its result.
        p.Progress({.ID = n.id, .Speed = s / 2});
        p.Result({.ID = n.id, .Speed = s, .Bytes = s, .Error = s > 0 ? "" : "no data"});
      }
    };
    startCore();
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no core yet.
    if (proc_) proc_->Stop();
  }

  std::string memberTag(std::int64_t id) const { return "m" + std::to_string(id); }

  // The stand-in core with the group's selector over one outbound per node.
  void startCore() {
    // A free port and a fresh secret for each core let a test start a second one without meeting
    // the first.
    auto port = core::FreePort();
    auto secret = core::RandomSecret();
    ASSERT_TRUE(port && secret);
    const std::string addr = "127.0.0.1:" + std::to_string(*port);
    json outbounds = json::array();
    json members = json::array();
    for (std::int64_t id : ids_) {
      // A direct outbound needs no server, so the config is complete with nothing but tags; the
      // selector below may name only tags listed here.
      outbounds.push_back({{"type", "direct"}, {"tag", memberTag(id)}});
      members.push_back(memberTag(id));
    }
    outbounds.push_back({{"type", "selector"}, {"tag", kGroupTag}, {"outbounds", members}});
    json config = {{"log", {{"level", "info"}}},
                   {"outbounds", outbounds},
                   {"experimental", {{"clash_api", {{"external_controller", addr}, {"secret", *secret}}}}}};
    auto p = core::Start({}, app_->corePath(), app_->runDir(), config, core::NewAPI(addr, *secret), {});
    ASSERT_TRUE(p) << p.error().message();
    proc_ = *p;
  }

  // A speed (or fallback) group over the three nodes whose stored pick and
  // core selection are node `current`.
  autotest::Group group(bool fallback, std::int64_t current) {
    store::Policy p{.name = "Fast", .match = "manual", .members = ids_, .mode = fallback ? "fallback" : "speed"};
    // From the second call on, the same policy is saved again, so the cases of one test share one
    // policy and only its mode and selection change. Other settings return to their defaults with
    // each call.
    if (policy_ != 0) p.id = policy_;
    auto saved = store_->SavePolicy(p);
    EXPECT_TRUE(saved.ok());
    policy_ = saved.value.id;
    // Store and core are both set back to the current member, so a case doesn't start from what
    // the previous one chose.
    EXPECT_TRUE(store_->SetPolicySelected(policy_, current));
    EXPECT_TRUE(proc_->API().SelectProxy({}, kGroupTag, memberTag(current)));
    autotest::Group g{
        .Tag = std::string(kGroupTag), .Policy = policy_, .Speed = !fallback, .Fallback = fallback, .Order = ids_};
    // Order carries the ids in the group's order, which fallback goes by; this map leads from each
    // id to the tag the core's selector knows.
    for (std::int64_t id : ids_) g.Members[id] = memberTag(id);
    return g;
  }

  std::string coreSelection() {
    auto now = proc_->API().SelectedProxy({}, kGroupTag);
    EXPECT_TRUE(now) << now.error().message();
    return now ? *now : "";
  }
  // Needs an earlier group() call: policy_ is 0 until then and the lookup is dereferenced
  // unchecked.
  std::int64_t storedPick() { return store_->Policy(policy_)->selected; }

  std::vector<std::string> testEvents() const {
    std::vector<std::string> out;
    for (const auto& e : events_->events()) {
      // Other events are dropped, so that the exact sequence can be compared without regard to
      // what else the app sends.
      if (e.name == "state" || e.name.starts_with("latency") || e.name.starts_with("speed")) out.push_back(e.name);
    }
    return out;
  }

  std::int64_t policy_ = 0;
  SpeedPick* pick_ = nullptr;
  NodeTests* tests_ = nullptr;
  std::shared_ptr<core::Process> proc_;
  Script script_;
  std::vector<std::int64_t> speedTested_;
  std::function<void()> duringLatency_;
};

TEST_F(SpeedPickTest, ChoosesByMeasurementSelectsInTheCoreAndStores) {
  const std::int64_t A = ids_[0], B = ids_[1], C = ids_[2];
  // In the first case B's 11 MB is under 1.2 times A's 10 MB, which is 12 MB, so A stays; in the
  // second B reaches those 12 MB and goes in. In the third A has failed and has no claim to stay,
  // so C wins with 2 MB over B's 1 MB although B has the lower latency.
  struct Case {
    const char* name;
    bool fallback;
    bool latencyOnly;
    std::int64_t current;
    Script script;
    std::int64_t want;
  } cases[] = {
      {"speed: within 1.2 times the current stays",
       false,
       false,
       A,
       {{{A, 50}, {B, 40}, {C, -1}}, {{A, 10 * MB}, {B, 11 * MB}}},
       A},
      {"speed: at 1.2 times exactly the faster goes in",
       false,
       false,
       A,
       {{{A, 50}, {B, 40}, {C, -1}}, {{A, 10 * MB}, {B, 12 * MB}}},
       B},
      {"speed: a current that fails goes",
       false,
       false,
       A,
       {{{A, -1}, {B, 40}, {C, 90}}, {{B, 1 * MB}, {C, 2 * MB}}},
       C},
      {"latency only: an answering current stays", false, true, A, {{{A, 300}, {B, 20}, {C, 30}}, {}}, A},
      {"latency only: else the lowest latency", false, true, A, {{{A, -1}, {B, 80}, {C, 20}}, {}}, C},
      {"fallback: the first that answers", true, true, A, {{{A, -1}, {B, 500}, {C, 20}}, {}}, B},
      {"fallback: the first again once it answers", true, true, B, {{{A, 900}, {B, 500}, {C, 20}}, {}}, A},
  };
  for (const auto& c : cases) {
    auto g = group(c.fallback, c.current);
    script_ = c.script;
    speedTested_.clear();
    // The default token can never request a stop. The call returns when the pick is over, so the
    // checks need no waiting.
    pick_->pickBySpeed(proc_, c.latencyOnly, g, {});
    EXPECT_EQ(coreSelection(), memberTag(c.want)) << c.name;
    EXPECT_EQ(storedPick(), c.want) << c.name;
    // Holds for every case because each case that measures speed has at least one member that
    // answers.
    EXPECT_EQ(speedTested_.empty(), c.latencyOnly) << c.name;
    EXPECT_FALSE(app_->GetState().testing) << c.name;
    // The results reach the store.
    EXPECT_EQ(store_->Profile(B)->latency, c.script.latency.at(B)) << c.name;
  }
  EXPECT_TRUE(logged("分组代理“Fast”改用 Node 2"));
}

TEST_F(SpeedPickTest, SpeedIsMeasuredForTheBestFewAndTheCurrent) {
  const std::int64_t A = ids_[0], B = ids_[1], C = ids_[2];
  auto g = group(false, A);
  auto p = *store_->Policy(policy_);
  // Set after group(), which saves the policy with the default count.
  p.speedTop = 1;
  ASSERT_TRUE(store_->SavePolicy(p).ok());
  // With one place, C goes in for its 10 ms, and A is added as the current member in spite of its
  // 300 ms. C's 1 MB is below 1.2 times A's 5 MB, so A stays; B's 9 MB would have won had it been
  // measured.
  script_ = {{{A, 300}, {B, 20}, {C, 10}}, {{A, 5 * MB}, {B, 9 * MB}, {C, 1 * MB}}};
  pick_->pickBySpeed(proc_, false, g, {});
  // The lowest latency, then the current member; B is never measured.
  EXPECT_EQ(speedTested_, (std::vector<std::int64_t>{C, A}));
  EXPECT_EQ(coreSelection(), memberTag(A));
}

TEST_F(SpeedPickTest, EventsOfAPick) {
  const std::int64_t A = ids_[0], B = ids_[1];
  auto g = group(false, A);
  // C has no latency entry, so just A and B send start and result events.
  script_ = {{{A, 50}, {B, 40}}, {{A, 1 * MB}, {B, 9 * MB}}};
  pick_->pickBySpeed(proc_, false, g, {});
  EXPECT_EQ(testEvents(), (std::vector<std::string>{
                              "latency-begin",
                              "state",
                              "latency-start",
                              "latency",
                              "latency-start",
                              "latency",
                              "latency-done",
                              "speed-begin",
                              "speed-start",
                              "speed-tick",
                              "speed",
                              "speed-start",
                              "speed-tick",
                              "speed",
                              "speed-done",
                              "state",
                              "state",
                          }));
  const auto begin = *common::parseJson(events_->payloads("latency-begin").at(0));
  EXPECT_EQ(begin["mode"], "url");
  // The begin event names all three members, C included, though C reports nothing afterwards.
  EXPECT_EQ(begin["ids"].size(), 3u);
  // The last state: the slot is free again.
  EXPECT_EQ((*common::parseJson(events_->payloads("state").back()))["testing"], false);
}

TEST_F(SpeedPickTest, NothingAnswersNothingChanges) {
  const std::int64_t A = ids_[0], B = ids_[1], C = ids_[2];
  auto g = group(false, A);
  // A current member that fails gives way only to one that answers; here none does, so the
  // selection stays on A.
  script_ = {{{A, -1}, {B, -1}, {C, -1}}, {}};
  pick_->pickBySpeed(proc_, false, g, {});
  EXPECT_TRUE(logged("分组代理“Fast”：没有可用的节点"));
  EXPECT_EQ(coreSelection(), memberTag(A));
  EXPECT_EQ(storedPick(), A);
}

TEST_F(SpeedPickTest, StopTestEndsThePickWithoutAChoice) {
  const std::int64_t A = ids_[0], B = ids_[1], C = ids_[2];
  auto g = group(false, A);
  // A fails and the others answer, so a pick that ran to its end would move away from A. That A is
  // still selected shows that no choice was made.
  script_ = {{{A, -1}, {B, 40}, {C, 30}}, {{B, 9 * MB}, {C, 9 * MB}}};
  // Runs on the pick's own thread in the middle of the latency test, so the stop comes at the same
  // point every time.
  duringLatency_ = [this] { (void)app_->ops().callText("StopTest", "[]"); };
  pick_->pickBySpeed(proc_, false, g, {});
  const auto names = testEvents();
  // The latency run is still closed with its done event, so the page doesn't go on showing it as
  // running; only the speed stage is left out.
  EXPECT_NE(std::find(names.begin(), names.end(), "latency-done"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "speed-begin"), names.end());
  EXPECT_EQ(coreSelection(), memberTag(A));
  EXPECT_EQ(storedPick(), A);
  EXPECT_FALSE(app_->GetState().testing);
}

TEST_F(SpeedPickTest, AGroupGoneOrEmptyIsLeftWithoutATrace) {
  auto g = group(false, ids_[0]);
  auto noMembers = g;
  noMembers.Members.clear();
  auto gone = g;
  // An id no policy has: the test's one policy is policy_. The members are left in place, so this
  // round differs from noMembers in the missing policy alone.
  gone.Policy = policy_ + 100;
  for (const auto& x : {noMembers, gone}) pick_->pickBySpeed(proc_, false, x, {});
  EXPECT_TRUE(events_->events().empty());
}

// The pick waits for a slot that a user's test holds, in 5 s steps.
class SlotWait : public SpeedPickTest {
 protected:
  // Runs the pick on a task of its own while the user's test holds the
  // slot; returns once the pick waits on its timer.
  void startWaitingPick(const autotest::Group& g, std::stop_token cancel = {}) {
    auto held = tests_->takeSlot();
    ASSERT_TRUE(held);
    held_ = std::move(*held);
    clock().advance(std::chrono::seconds(1));  // any log batch goes out first
    // Read before the pick starts: a count above this is how waitingOrDone tells that the pick has
    // set its timer.
    base_ = clock().pendingTimers();
    worker_ = std::jthread([this, g, cancel] {
      pick_->pickBySpeed(proc_, true, g, cancel);
      done_ = true;
    });
    // The clock may move only after this. Time advanced before the pick has set its timer would
    // not count towards its wait.
    ASSERT_TRUE(waitingOrDone());
  }
  bool waitingOrDone() {
    // After each step the pick either sets a new timer or ends. Testing for the timer alone would
    // wait in vain for a pick that has ended.
    return testing::waitUntil([&] { return done_ || clock().pendingTimers() > base_; });
  }
  corvane::testing::FakeClock& clock() { return folder_.clock(); }

  std::stop_source held_;
  std::size_t base_ = 0;
  std::atomic<bool> done_{false};
  // Declared last, so it is destroyed first and joins the thread while the members the thread uses
  // still exist.
  std::jthread worker_;
};

TEST_F(SlotWait, StartsWithinOneStepOfTheUsersTestEnd) {
  auto g = group(true, ids_[0]);
  // The first member fails and the second answers, so fallback moves to the second, a change the
  // final check can see.
  script_ = {{{ids_[0], -1}, {ids_[1], 40}}, {}};
  ASSERT_NO_FATAL_FAILURE(startWaitingPick(g));
  clock().advance(kSlotRetry * 3);  // still held: the pick keeps waiting
  ASSERT_TRUE(waitingOrDone());
  EXPECT_TRUE(events_->payloads("latency-begin").empty());
  tests_->freeSlot(held_);
  // The pick looks at the slot again only when its timer fires, so freeing the slot has to be
  // followed by one more step.
  clock().advance(kSlotRetry);
  events_->waitFor("latency-done");
  // latency-done is sent before the choice is stored; joining makes sure that the pick has
  // finished before the store is read.
  worker_.join();
  EXPECT_EQ(storedPick(), ids_[1]);
}

TEST_F(SlotWait, GivesUpAfterTenMinutes) {
  auto g = group(true, ids_[0]);
  // Taken before startWaitingPick, which advances one second itself. The wait then grows in steps
  // of 5 s, so a limit of 600 s shows up as 601 or 606 s, inside the bounds below.
  const auto start = clock().steadyNow();
  ASSERT_NO_FATAL_FAILURE(startWaitingPick(g));
  while (!done_) {
    clock().advance(kSlotRetry);
    // Lets the pick handle this step before the next one; otherwise several steps could pass
    // during a single check of the slot.
    ASSERT_TRUE(waitingOrDone());
  }
  const auto waited = clock().steadyNow() - start;
  EXPECT_GE(waited, kSlotWaitLimit);
  EXPECT_LE(waited, kSlotWaitLimit + 2 * kSlotRetry);
  EXPECT_TRUE(logged("分组代理“Fast”：有其他测试在进行，跳过这次测速"));
  EXPECT_TRUE(events_->payloads("latency-begin").empty());
  tests_->freeSlot(held_);
}

TEST_F(SlotWait, EndsWhenTheCoreEndsOrTheRunStops) {
  for (bool coreEnds : {true, false}) {
    // The first round leaves no core, and group() needs a running one to set the selection.
    if (!proc_) startCore();
    auto g = group(true, ids_[0]);
    std::stop_source run;
    // Left true from the round before, it would make waitingOrDone return before the new pick
    // waits.
    done_ = false;
    ASSERT_NO_FATAL_FAILURE(startWaitingPick(g, run.get_token()));
    // The clock isn't advanced from here on, so the pick has to be woken by the event itself; if
    // it only looked at its next step, the join would never return.
    if (coreEnds) {
      proc_->Stop();
    } else {
      run.request_stop();
    }
    worker_.join();
    EXPECT_TRUE(events_->payloads("latency-begin").empty());
    // The next round takes the slot again and would fail if it were still held.
    tests_->freeSlot(held_);
    if (coreEnds) proc_.reset();
  }
}

}  // namespace
}  // namespace corvane::app
