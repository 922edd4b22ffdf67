// The real clock and its timer service: one thread for every timer of the
// program, timers ordered by due time, callbacks run without the lock.
#include "common/clock.h"

#include "common/error.h"
#include "common/guarded.h"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <stop_token>
#include <thread>
#include <utility>

namespace corvane::common {
namespace {

// Timers keyed by (due time, sequence): the first entry is the next to fire,
// and a stopped timer is erased at once instead of lingering until its time.
struct TimerKey {
  SteadyTime when;
  std::uint64_t seq;
  friend auto operator<=>(const TimerKey&, const TimerKey&) = default;
};

struct Timers {
  std::map<TimerKey, std::function<void()>> due;
  std::uint64_t nextSeq = 0;
};

struct TimerQueue {
  Locked<Timers> timers;
  std::condition_variable_any cv;  // a timer was added or stopped
};

class SystemTimer final : public Timer {
 public:
  SystemTimer(std::shared_ptr<TimerQueue> q, TimerKey key) : q_(std::move(q)), key_(key) {}
  ~SystemTimer() override { stop(); }
  bool stop() override { return q_->timers.lock()->due.erase(key_) > 0; }

 private:
  std::shared_ptr<TimerQueue> q_;
  TimerKey key_;
};

void runTimers(std::stop_token stop, const std::shared_ptr<TimerQueue>& q) {
  auto timers = q->timers.lock();
  while (!stop.stop_requested()) {
    if (timers->due.empty()) {
      timers.wait(q->cv, stop, [](const Timers& t) { return !t.due.empty(); });
      continue;
    }
    auto first = timers->due.begin();
    SteadyTime when = first->first.when;
    if (std::chrono::steady_clock::now() < when) {
      // Wake early when a sooner timer arrives or this one is stopped.
      timers.waitUntil(q->cv, stop, when,
                       [&](const Timers& t) { return t.due.empty() || t.due.begin()->first.when != when; });
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    timers->due.erase(first);
    timers.unlocked([&] {
      try {
        fn();
      } catch (...) {
        // A callback owns its errors; one that throws must not take the
        // timers of everybody else down with it.
        logEscapedException("timer callback");
      }
      fn = nullptr;  // captured state is released outside the lock too
    });
  }
}

class SystemClock final : public Clock {
 public:
  ~SystemClock() override {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
      // The process is exiting from inside a timer callback; joining
      // ourselves is impossible, so the thread ends with the process.
      thread_.request_stop();
      thread_.detach();
    }
  }

  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    std::call_once(started_, [this] { thread_ = std::jthread([q = q_](std::stop_token st) { runTimers(st, q); }); });
    if (d < Duration::zero()) d = Duration::zero();
    SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime when = d > SteadyTime::max() - now ? SteadyTime::max() : now + d;
    TimerKey key;
    {
      auto timers = q_->timers.lock();
      key = TimerKey{when, timers->nextSeq++};
      timers->due.emplace(key, std::move(fn));
    }
    q_->cv.notify_all();
    return std::make_unique<SystemTimer>(q_, key);
  }

 private:
  std::shared_ptr<TimerQueue> q_ = std::make_shared<TimerQueue>();
  std::once_flag started_;
  // Last member: stopped and joined before the rest goes away.
  std::jthread thread_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

std::int64_t unixSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::int64_t unixMillis(SysTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SysTime fromUnixSeconds(std::int64_t s) {
  using std::chrono::seconds;
  // The clock's range is narrower than int64 seconds: saturate instead of
  // overflowing.
  constexpr auto kMax = std::chrono::duration_cast<seconds>(SysTime::duration::max()).count();
  constexpr auto kMin = std::chrono::duration_cast<seconds>(SysTime::duration::min()).count();
  if (s >= kMax) return SysTime::max();
  if (s <= kMin) return SysTime::min();
  return SysTime(std::chrono::duration_cast<SysTime::duration>(seconds(s)));
}

}  // namespace corvane::common
