/*
 * Measures the members of a policy group and moves the running core to the one chosen. pickBySpeed
 * takes the test slot it shares with NodeTests through testSlot, measures latency and, unless told
 * otherwise, the speed of a few candidates, then selects the choice in the core and stores it. The
 * runners report through callbacks that fill a locked Measured and send events as results come in.
 * One stop source, the slot's, ends the measuring when the core ends or the caller cancels.
 */
#include "app/speed_pick.h"

#include <algorithm>
#include <utility>

#include "app/connection.h"
#include "app/node_tests.h"
#include "autotest/choose.h"
#include "common/format.h"
#include "common/guarded.h"
#include "core/process.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

namespace {

// What one pick measured; the runners report from several workers at once.
struct Measured {
  // Keyed by profile id. A skipped member gets no entry.
  autotest::Latencies latency;
  autotest::Speeds speed;
};

// Runs fn when the scope ends: every way out of a pick that holds the slot
// frees it.
template <class F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  // A copy would run f_ a second time when it is destroyed.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F f_;
};

}  // namespace

SpeedPick::SpeedPick(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  // The test runners through a temporary core, reaching out as the node
  // tests do.
  hooks_.testURL = [&app](const core::Context& ctx, const std::filesystem::path& folder,
                          const std::vector<store::Profile>& nodes, const store::Settings& settings,
                          const testrun::Progress& p) {
    // Looked up at each run, not at construction, so the environment is the one NodeTests holds at
    // that moment, or a default one without it.
    auto* tests = app.find<NodeTests>();
    testrun::TestURL(ctx, app.corePath(), folder, nodes, settings, p, tests ? tests->hooks().env : testrun::Env{});
  };
  hooks_.testSpeed = [&app](const core::Context& ctx, const std::filesystem::path& folder,
                            const std::vector<store::Profile>& nodes, const store::Settings& settings,
                            const testrun::SpeedProgress& p) {
    auto* tests = app.find<NodeTests>();
    testrun::TestSpeed(ctx, app.corePath(), folder, nodes, settings, p, tests ? tests->hooks().env : testrun::Env{});
  };
}

SpeedPick::~SpeedPick() { stop(); }

void SpeedPick::stop() { tasks_.stopAll(); }

// Tries for the slot every kSlotRetry until kSlotWaitLimit has passed. The result is empty when
// the core ends, the caller cancels, the time runs out or the watcher cannot be started. The
// caller must free a slot it gets.
std::optional<std::stop_source> SpeedPick::testSlot(const std::shared_ptr<core::Process>& proc,
                                                    std::stop_token cancel) {
  auto* tests = app_.find<NodeTests>();
  if (!tests) return std::nullopt;
  common::Clock& clock = app_.clock();
  const common::SteadyTime deadline = clock.steadyNow() + kSlotWaitLimit;
  for (;;) {
    if (cancel.stop_requested()) return std::nullopt;
    if (auto slot = tests->takeSlot()) {
      // The slot's run ends with the core: a watcher waits for either.
      std::stop_source run = std::move(*slot);
      // Copies of a stop_source share one state, so stopping run here stops the source returned to
      // the caller. wake merges the two reasons to give up waiting; it is declared before the
      // callbacks that refer to it and so outlives them.
      const bool watched = tasks_.spawn([proc, run](std::stop_token own) mutable {
        std::stop_source wake;
        std::stop_callback byRun(run.get_token(), [&wake] { wake.request_stop(); });
        std::stop_callback byOwner(own, [&wake] { wake.request_stop(); });
        if (proc->Done()->wait(wake.get_token())) run.request_stop();
      });
      if (!watched) {
        tests->freeSlot(run);  // the program is closing
        return std::nullopt;
      }
      return run;
    }
    // Checked after the attempt, so the slot is tried at least once, and once more after the last
    // wait.
    if (clock.steadyNow() >= deadline) return std::nullopt;
    // A fresh timer each round; the core's end or the cancel ends the wait.
    std::stop_source wake;
    std::stop_callback byCancel(cancel, [&wake] { wake.request_stop(); });
    // The timer holds its own copy of wake, so it refers to nothing on this stack frame. When it
    // fires, the wait ends without the core being done and the loop tries again.
    auto timer = clock.afterFunc(kSlotRetry, [wake]() mutable { wake.request_stop(); });
    if (proc->Done()->wait(wake.get_token())) return std::nullopt;
  }
}

void SpeedPick::pickBySpeed(const std::shared_ptr<core::Process>& proc, bool latencyOnly, const autotest::Group& g,
                            std::stop_token cancel) {
  const std::shared_ptr<store::Store> st = app_.storeIfOpen();
  auto* tests = app_.find<NodeTests>();
  if (!st || !tests) return;
  const std::optional<store::Policy> policy = st->Policy(g.Policy);
  if (!policy || g.Members.empty()) return;

  std::optional<std::stop_source> slot = testSlot(proc, cancel);
  if (!slot) {
    app_.log(common::sprintf(T("分组代理“%s”：有其他测试在进行，跳过这次测速"), policy->name));
    return;
  }
  // The run's end cancels the measuring too.
  std::stop_callback byRun(cancel, [run = *slot]() mutable { run.request_stop(); });
  // Canceled by the caller through byRun and by the core's end through the watcher in testSlot.
  const core::Context ctx(slot->get_token());

  // The members that can be measured, in the group's order.
  std::vector<std::int64_t> ids = g.Order;
  // Without a given order the members are taken as the map yields them.
  if (ids.empty()) {
    for (const auto& [id, tag] : g.Members) ids.push_back(id);
  }
  std::vector<store::Profile> nodes;
  for (auto& p : store::WithoutInfo(st->ProfilesByIDs(ids))) {
    // The order may name ids that are not members; those are dropped, as are nodes whose chain has
    // an error.
    if (g.Members.contains(p.id) && !chainError(*st, p)) nodes.push_back(std::move(p));
  }

  // The member the core uses now, else the stored pick.
  std::int64_t current = policy->selected;
  // The core answers with a tag, which is turned back into a member id. If the call fails or no
  // member has that tag, the stored pick stands.
  if (auto now = proc->API().SelectedProxy(ctx, g.Tag)) {
    for (const auto& [id, tag] : g.Members) {
      if (tag == *now) current = id;
    }
  }

  const store::Settings settings = st->Settings();
  const auto groupDNS = st->GroupDNS();
  const std::filesystem::path folder = tests->runFolder("pick");
  // Declared after folder and slot, so it runs while both still exist. The folder is cleared while
  // the slot is still held, and the state goes out once the slot is free.
  AtExit release([&] {
    tests->clearFolder(folder);
    tests->freeSlot(*slot);
    app_.emitState();
  });

  common::Locked<Measured> measured;
  const config::MemberLookup member = [st](std::int64_t id) { return st->Profile(id); };

  app_.emitValue("latency-begin", tests->testBegin(*st, nodes, "url"));
  app_.emitState();
  testrun::Progress p;
  p.Start = [this](std::int64_t id) { app_.emitValue("latency-start", id); };
  // Called from several workers, and it captures locals by reference, so the runner must make no
  // call after it has returned.
  p.Result = [&](const testrun::LatencyResult& r) {
    testrun::LatencyResult out = r;
    out.Kind = "url";
    // A skipped result is still sent as an event, but it leaves the stored latency alone and
    // cannot count in the choice.
    if (!out.Skipped) {
      st->SetLatency(out.ID, out.Latency, out.Error, common::unixSeconds(app_.clock().now()), "url");
      measured.lock()->latency[out.ID] = out.Latency;
    }
    app_.emitValue("latency", out);
  };
  p.Member = member;
  p.GroupDNS = groupDNS;
  if (!nodes.empty()) hooks_.testURL(ctx, folder, nodes, settings, p);
  // Sent before the check for cancellation, so a begun run is also reported as done when it was
  // cut short.
  app_.emit("latency-done", "");
  if (ctx.canceled()) return;

  if (!latencyOnly) {
    const auto candidates = autotest::Candidates(measured.lock()->latency, current, policy->Top());
    std::vector<store::Profile> speedNodes;
    for (std::int64_t id : candidates) {
      // Keeps the candidates' order and drops an id that was not among the measurable nodes.
      auto it = std::find_if(nodes.begin(), nodes.end(), [id](const store::Profile& n) { return n.id == id; });
      if (it != nodes.end()) speedNodes.push_back(*it);
    }
    app_.emitValue("speed-begin", tests->testBegin(*st, speedNodes, ""));
    testrun::SpeedProgress sp;
    sp.Start = [this](std::int64_t id) { app_.emitValue("speed-start", id); };
    sp.Progress = [this](const speedtest::Result& r) { app_.emitValue("speed-tick", r); };
    sp.Result = [&](const speedtest::Result& r) {
      tests->setSpeed(r);
      measured.lock()->speed[r.ID] = r.Speed;
    };
    sp.Member = member;
    sp.GroupDNS = groupDNS;
    if (!speedNodes.empty()) hooks_.testSpeed(ctx, folder, speedNodes, settings, sp);
    app_.emit("speed-done", "");
    if (ctx.canceled()) return;
  }

  if (auto flushed = st->Flush(); !flushed) app_.log("save pick results: " + flushed.error().message());

  const Measured m = *measured.lock();
  // A fallback group is decided by its order and the latencies alone; otherwise the current member
  // and the speeds count too. With latencyOnly the speeds are empty.
  const std::int64_t choice =
      g.Fallback ? autotest::ChooseFirst(g.Order, m.latency) : autotest::Choose(current, m.latency, m.speed);
  const auto chosen = g.Members.find(choice);
  // An id outside the group means there was nothing to choose; the core and the stored pick stay
  // as they are.
  if (chosen == g.Members.end()) {
    app_.log(common::sprintf(T("分组代理“%s”：没有可用的节点"), policy->name));
    return;
  }
  if (choice != current) {
    // A refusal returns before the store is written, so the stored pick does not name a member the
    // core did not accept.
    if (auto sel = proc->API().SelectProxy(ctx, g.Tag, chosen->second); !sel) {
      app_.log(T("分组代理测速失败: ") + g.Tag + ": " + sel.error().message());
      return;
    }
    const auto node = st->Profile(choice);
    app_.log(common::sprintf(T("分组代理“%s”改用 %s"), policy->name, node ? node->name : chosen->second));
  }
  // Compared with the stored pick, not with current: if 5 is stored while the core already uses 8
  // and 8 is chosen, the core is left alone but 8 is stored.
  if (choice != policy->selected)
    (void)st->SetPolicySelected(g.Policy, choice);  // the core has it; a store error only costs the start pick
  app_.emitState();
}

}  // namespace corvane::app
