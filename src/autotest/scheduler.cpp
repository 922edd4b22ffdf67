#include "autotest/scheduler.h"

#include <ctime>
#include <utility>

#include "common/guarded.h"
#include "common/local_time.h"

namespace corvane::autotest {

namespace {

// A scheduled group. The group itself is shared read-only with every call
// of the test function.
struct Scheduled {
  std::shared_ptr<const Group> group;
  std::unique_ptr<common::Timer> timer;  // the interval timer; none for daily groups
  common::SysTime last{};                // daily groups: the latest due time handled
};

struct Schedule {
  std::vector<Scheduled> groups;
  std::vector<std::unique_ptr<common::Timer>> startup;
  std::unique_ptr<common::Timer> settle;  // pending network re-test
  std::uint64_t settleSeq = 0;            // which settle timer is the pending one
  std::unique_ptr<common::Timer> ticker;  // the daily check; only with daily groups
  bool stopped = false;
};

// The local wall time of the fields, out-of-range fields carried over as the
// calendar does (minute 1200 of a day is 20:00 of that day); the zone's own
// rule decides whether daylight-saving time applies.
common::SysTime fromLocal(std::tm fields) {
  fields.tm_isdst = -1;
  const std::time_t t = std::mktime(&fields);
  if (t == static_cast<std::time_t>(-1)) return common::SysTime::min();
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

struct Clock::State {
  State(TestFunc t, common::Clock& c, SpawnFunc s) : test(std::move(t)), time(c), spawn(std::move(s)) {}

  const TestFunc test;
  common::Clock& time;
  const SpawnFunc spawn;
  // Cancelled by Stop: the token of every running call.
  std::stop_source cancel;
  common::Locked<Schedule> mu;

  // Hands one call to a task of its own. Its token ends with the clock and
  // with the task's owner.
  void run(std::shared_ptr<const Group> g, Why why) {
    spawn([test = test, g = std::move(g), why, clockStop = cancel.get_token()](std::stop_token own) {
      std::stop_source call;
      std::stop_callback byClock(clockStop, [&call] { call.request_stop(); });
      std::stop_callback byOwner(own, [&call] { call.request_stop(); });
      test(*g, why, call.get_token());
    });
  }
};

namespace {

using StatePtr = std::weak_ptr<Clock::State>;

std::unique_ptr<common::Timer> armInterval(const std::shared_ptr<Clock::State>& s, std::size_t i,
                                           common::Duration every);

// The interval step: the next run is due Every after this one began,
// however long the test takes.
void intervalStep(const StatePtr& weak, std::size_t i) {
  auto s = weak.lock();
  if (!s) return;
  std::shared_ptr<const Group> g;
  {
    auto m = s->mu.lock();
    if (m->stopped) return;
    Scheduled& r = m->groups[i];
    r.timer = armInterval(s, i, std::chrono::duration_cast<common::Duration>(r.group->Every));
    g = r.group;
  }
  s->run(std::move(g), WhySchedule);
}

std::unique_ptr<common::Timer> armInterval(const std::shared_ptr<Clock::State>& s, std::size_t i,
                                           common::Duration every) {
  return s->time.afterFunc(every, [weak = StatePtr(s), i] { intervalStep(weak, i); });
}

void startupStep(const StatePtr& weak, std::size_t i) {
  auto s = weak.lock();
  if (!s) return;
  std::shared_ptr<const Group> g;
  {
    auto m = s->mu.lock();
    if (m->stopped) return;
    g = m->groups[i].group;
  }
  s->run(std::move(g), WhyStartup);
}

void dailyCheck(const StatePtr& weak) {
  auto s = weak.lock();
  if (!s) return;
  const common::SysTime now = s->time.now();
  std::vector<std::shared_ptr<const Group>> due;
  {
    auto m = s->mu.lock();
    if (m->stopped) return;
    m->ticker = s->time.afterFunc(kDailyTick, [weak] { dailyCheck(weak); });
    for (Scheduled& r : m->groups) {
      if (r.group->Times.empty()) continue;
      const common::SysTime d = lastDue(now, r.group->Times);
      if (d <= r.last) continue;
      // Only the latest due time counts; one missed by far (the computer
      // slept) is recorded as handled and not run.
      r.last = d;
      if (now - d <= kDailyLateLimit) due.push_back(r.group);
    }
  }
  for (auto& g : due) s->run(std::move(g), WhySchedule);
}

void retestStep(const StatePtr& weak, std::uint64_t seq) {
  auto s = weak.lock();
  if (!s) return;
  std::vector<std::shared_ptr<const Group>> all;
  {
    auto m = s->mu.lock();
    // A later change restarted the wait; its own timer runs the re-test.
    if (m->stopped || seq != m->settleSeq) return;
    m->settle.reset();
    for (std::size_t i = 0; i < m->groups.size(); ++i) {
      Scheduled& r = m->groups[i];
      if (r.timer) r.timer = armInterval(s, i, std::chrono::duration_cast<common::Duration>(r.group->Every));
      all.push_back(r.group);
    }
  }
  for (auto& g : all) s->run(std::move(g), WhyNetwork);
}

}  // namespace

Clock::Clock(std::shared_ptr<State> state) : state_(std::move(state)) {}

Clock::~Clock() { Stop(); }

void Clock::NetworkChanged() {
  auto m = state_->mu.lock();
  if (m->stopped || m->groups.empty()) return;
  const std::uint64_t seq = ++m->settleSeq;
  if (m->settle) m->settle->stop();
  m->settle = state_->time.afterFunc(kSettleDelay, [weak = StatePtr(state_), seq] { retestStep(weak, seq); });
}

void Clock::Stop() {
  std::vector<std::unique_ptr<common::Timer>> timers;
  {
    auto m = state_->mu.lock();
    if (m->stopped) return;
    m->stopped = true;
    for (Scheduled& r : m->groups) timers.push_back(std::move(r.timer));
    for (auto& t : m->startup) timers.push_back(std::move(t));
    m->startup.clear();
    timers.push_back(std::move(m->settle));
    timers.push_back(std::move(m->ticker));
  }
  // The timers stop as their handles go; the running calls are told, and
  // their stop callbacks run here, outside the lock.
  timers.clear();
  state_->cancel.request_stop();
}

std::size_t Clock::Len() const { return state_->mu.lock()->groups.size(); }

std::shared_ptr<Clock> Start(std::vector<Group> groups, TestFunc test, common::Clock& time, SpawnFunc spawn) {
  auto state = std::make_shared<Clock::State>(std::move(test), time, std::move(spawn));
  const common::SysTime now = time.now();
  bool daily = false;
  {
    auto m = state->mu.lock();
    for (auto& g : groups) {
      if (!g.Schedulable()) continue;
      const std::size_t i = m->groups.size();
      Scheduled r;
      r.group = std::make_shared<const Group>(std::move(g));
      if (!r.group->Times.empty()) {
        // A daily time already passed today does not run now.
        r.last = lastDue(now, r.group->Times);
        daily = true;
      } else {
        r.timer = armInterval(state, i, std::chrono::duration_cast<common::Duration>(r.group->Every));
      }
      if (r.group->Now) {
        m->startup.push_back(time.afterFunc(kStartupDelay, [weak = StatePtr(state), i] { startupStep(weak, i); }));
      }
      m->groups.push_back(std::move(r));
    }
    if (daily) m->ticker = time.afterFunc(kDailyTick, [weak = StatePtr(state)] { dailyCheck(weak); });
  }
  return std::make_shared<Clock>(std::move(state));
}

common::SysTime lastDue(common::SysTime at, const std::vector<int>& times) {
  if (times.empty()) return common::SysTime::min();
  std::tm midnight = common::localTime(at);
  midnight.tm_hour = 0;
  midnight.tm_min = 0;
  midnight.tm_sec = 0;
  for (auto it = times.rbegin(); it != times.rend(); ++it) {
    std::tm fields = midnight;
    fields.tm_min = *it;
    const common::SysTime due = fromLocal(fields);
    if (due <= at) return due;
  }
  std::tm yesterday = midnight;
  yesterday.tm_mday -= 1;
  yesterday.tm_min = times.back();
  return fromLocal(yesterday);
}

}  // namespace corvane::autotest
