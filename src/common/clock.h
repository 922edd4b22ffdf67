#pragma once
// Injectable time: wall clock, monotonic clock and one-shot timers, so tests
// drive time with a fake clock (testing/fake_clock.h) and never sleep.

#include <chrono>
#include <functional>
#include <memory>

namespace corvane::common {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A one-shot timer. Destroying the handle stops it; stop() after the
// function started has no effect on that run.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the call stopped the timer before it fired (time.Timer.Stop).
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
  // Runs fn once on a timer thread after d (time.AfterFunc). fn must not
  // destroy the returned handle's owner synchronously.
  virtual std::unique_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock; one shared timer thread serves every timer.
Clock& systemClock();

// Unix seconds / milliseconds of a wall time.
std::int64_t unixSeconds(SysTime t);
std::int64_t unixMillis(SysTime t);
SysTime fromUnixSeconds(std::int64_t s);

}  // namespace corvane::common
