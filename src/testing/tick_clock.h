#pragma once
// A clock that moves on by a fixed step each time its steady time is read,
// so that code which reads the clock once per event (a piece of a
// download) sees time pass by events, not by the machine's speed. Wall
// time and timers are the real ones.

#include <atomic>
#include <cstdint>

#include "common/clock.h"

namespace corvane::testing {

class TickClock final : public common::Clock {
 public:
  explicit TickClock(common::Duration step) : step_(step) {}
  common::SysTime now() const override { return common::systemClock().now(); }
  common::SteadyTime steadyNow() const override { return common::SteadyTime{} + step_ * ticks_++; }
  std::unique_ptr<common::Timer> afterFunc(common::Duration d, std::function<void()> fn) override {
    return common::systemClock().afterFunc(d, std::move(fn));
  }

 private:
  common::Duration step_;
  mutable std::atomic<std::int64_t> ticks_{0};
};

}  // namespace corvane::testing
