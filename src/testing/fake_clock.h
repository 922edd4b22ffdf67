#pragma once
// A common::Clock for tests: time stands still until the test moves it, and
// timers fire on the thread that calls advance(), in the order of their due
// times. Safe to use from several threads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "common/clock.h"
#include "common/guarded.h"

namespace corvane::testing {

class FakeClock final : public common::Clock {
 public:
  // Wall time 2024-01-01 00:00:00 UTC; the steady time starts at an
  // arbitrary fixed point.
  FakeClock();
  explicit FakeClock(common::SysTime wall);

  common::SysTime now() const override;
  common::SteadyTime steadyNow() const override;
  // The timer is due d after the current steady time; d <= 0 makes it due
  // now, so that the next advance (even by zero) runs it.
  std::unique_ptr<common::Timer> afterFunc(common::Duration d, std::function<void()> fn) override;

  // Sets the wall time only (a clock jump); timers follow the steady time.
  void setNow(common::SysTime wall);
  // Moves both times forward by d and runs every timer that falls due on
  // the way, earliest first, with the clock standing at each timer's due
  // time while it runs. Timers added by a callback run in the same call
  // when they fall due within it.
  void advance(common::Duration d);
  // Number of timers not yet fired or stopped.
  std::size_t pendingTimers() const;

 private:
  struct Key {
    common::SteadyTime when;
    std::uint64_t seq;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Times {
    common::SysTime wall;
    common::SteadyTime steady;
    std::map<Key, std::function<void()>> timers;
    std::uint64_t nextSeq = 0;
  };
  using State = common::Locked<Times>;
  class FakeTimer;

  std::shared_ptr<State> state_;
};

}  // namespace corvane::testing
