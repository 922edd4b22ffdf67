/*
 * Re-tests a run's policy groups on a clock and after a change of network. The constructor hooks
 * into Connection, so that a connect has startAutoTest build the clock and runs networkLoop as a
 * task of the run. The clock gets runTest as its test function and tasks_ as its means of starting
 * threads; runTest hands a picked group to SpeedPick and has the core test the others. networkLoop
 * compares successive network keys and tells the clock of a change. stop closes clocks_ before it
 * ends the tasks, so a clock started later gets no groups.
 */
#include "app/timed_tests.h"

#include <algorithm>
#include <utility>

#include "app/connection.h"
#include "app/lifecycle.h"
#include "app/speed_pick.h"
#include "common/format.h"
#include "common/text.h"
#include "config/build.h"
#include "config/test_config.h"
#include "core/process.h"
#include "i18n/i18n.h"

namespace corvane::app {

using i18n::T;

std::int64_t groupTestTimeout(std::int64_t testTimeout) { return testTimeout < 3000 ? 8000 : testTimeout + 5000; }

std::string networkKey(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<std::string> entries;
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback || i.name == config::kTunInterface) continue;
    for (const auto& a : i.addrs) {
      if (!a.ip.valid()) continue;
      const common::IpAddr ip = a.ip.unmap();
      if (!ip.is4() || ip.isLinkLocalUnicast()) continue;
      entries.push_back(i.name + "=" + ip.toString());
    }
  }
  // Sorting makes the key independent of the order in which the system lists interfaces; a mere
  // reordering would otherwise look like a new network.
  std::sort(entries.begin(), entries.end());
  return common::join(entries, ",");
}

std::string networkKey() {
  auto list = platform::NetInterfaces();
  return list ? networkKey(*list) : std::string();
}

TimedTests::TimedTests(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  if (auto* conn = app.find<Connection>()) {
    ConnectHooks& hooks = conn->hooks();
    hooks.startAutoTest = [this](std::shared_ptr<core::Process> proc, std::vector<autotest::Group> groups,
                                 std::int64_t testTimeout) {
      return startAutoTest(std::move(proc), std::move(groups), testTimeout);
    };
    hooks.runTasks.push_back([this](const RunContext& run) { networkLoop(run); });
  }
}

TimedTests::~TimedTests() { stop(); }

void TimedTests::stop() {
  std::vector<std::weak_ptr<autotest::Clock>> started;
  {
    auto c = clocks_.lock();
    c->closed = true;
    // The pointers are taken out under the lock and the clocks stopped after its release, so Stop
    // is not called with clocks_ held.
    started.swap(c->started);
  }
  for (auto& weak : started) {
    if (auto clock = weak.lock()) clock->Stop();
  }
  tasks_.stopAll();
}

std::shared_ptr<autotest::Clock> TimedTests::startAutoTest(std::shared_ptr<core::Process> proc,
                                                           std::vector<autotest::Group> groups,
                                                           std::int64_t testTimeout) {
  const std::int64_t timeoutMs = groupTestTimeout(testTimeout);
  auto c = clocks_.lock();
  // The lock is held from this check to the push below, so stop() either finds the new clock in
  // the list or has already made it start empty.
  if (c->closed) groups.clear();
  std::erase_if(c->started, [](const std::weak_ptr<autotest::Clock>& w) { return w.expired(); });
  auto clock = autotest::Start(
      std::move(groups),
      [this, proc = std::move(proc), timeoutMs](const autotest::Group& g, autotest::Why why, std::stop_token cancel) {
        runTest(proc, timeoutMs, g, why, std::move(cancel));
      },
      app_.clock(), [this](std::function<void(std::stop_token)> fn) { return tasks_.spawn(std::move(fn)); });
  c->started.push_back(clock);
  return clock;
}

void TimedTests::runTest(const std::shared_ptr<core::Process>& proc, std::int64_t groupTimeoutMs,
                         const autotest::Group& g, autotest::Why why, std::stop_token cancel) {
  if (g.Picked()) {
    if (auto* pick = app_.find<SpeedPick>()) pick->pickBySpeed(proc, g.StartLatencyOnly(why), g, cancel);
    return;
  }
  // An auto group: the core measures and decides itself; its answer is not
  // needed.
  auto tested = proc->API().TestGroup(core::Context(cancel), g.Tag, groupTimeoutMs);
  // A core that has ended, or a run that stopped, fails every request.
  if (!tested && !proc->Done()->isSet() && !cancel.stop_requested()) {
    app_.log(T("分组代理测速失败: ") + g.Tag + ": " + tested.error().message());
  }
}

std::string TimedTests::readNetworkKey() const { return hooks_.networkKey ? hooks_.networkKey() : networkKey(); }

void TimedTests::networkLoop(const RunContext& run) {
  std::shared_ptr<autotest::Clock> clock;
  {
    auto s = app_.state().read();
    // Another run may have taken over before this task got going; its clock is not this task's to
    // use.
    if (s->proc != run.proc) return;
    clock = s->autoTest;
  }
  if (!clock || clock->Len() == 0) return;
  // Dropped so that the loop does not keep the clock alive while it sleeps.
  clock.reset();

  std::string key = readNetworkKey();
  while (sleepFor(app_.clock(), app_.timings().networkPoll, run.stop)) {
    std::string now = readNetworkKey();
    if (now == key) continue;
    // A network that went away changes nothing; its return does.
    if (!now.empty()) {
      {
        auto s = app_.state().read();
        clock = s->autoTest;
      }
      app_.log(T("网络已变化，重新测试分组代理"));
      if (clock) clock->NetworkChanged();
      clock.reset();
    }
    key = std::move(now);
  }
}

}  // namespace corvane::app
