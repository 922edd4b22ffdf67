#include "testing/fake_clock.h"

#include <algorithm>

namespace corvane::testing {

class FakeClock::FakeTimer final : public common::Timer {
 public:
  FakeTimer(std::shared_ptr<State> s, Key key) : s_(std::move(s)), key_(key) {}
  ~FakeTimer() override { stop(); }
  bool stop() override {
    std::lock_guard lock(s_->mu);
    return s_->timers.erase(key_) > 0;
  }

 private:
  std::shared_ptr<State> s_;
  Key key_;
};

FakeClock::FakeClock() : FakeClock(common::fromUnixSeconds(1704067200)) {}

FakeClock::FakeClock(common::SysTime wall) : state_(std::make_shared<State>()) {
  state_->wall = wall;
  state_->steady = common::SteadyTime(std::chrono::hours(1000));
}

common::SysTime FakeClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

common::SteadyTime FakeClock::steadyNow() const {
  std::lock_guard lock(state_->mu);
  return state_->steady;
}

std::unique_ptr<common::Timer> FakeClock::afterFunc(common::Duration d, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  Key key{state_->steady + std::max(d, common::Duration::zero()), state_->nextSeq++};
  state_->timers.emplace(key, std::move(fn));
  return std::make_unique<FakeTimer>(state_, key);
}

void FakeClock::setNow(common::SysTime wall) {
  std::lock_guard lock(state_->mu);
  state_->wall = wall;
}

void FakeClock::advance(common::Duration d) {
  std::unique_lock lock(state_->mu);
  const common::SteadyTime target = state_->steady + std::max(d, common::Duration::zero());
  auto moveTo = [this](common::SteadyTime t) {
    if (t > state_->steady) {
      state_->wall += std::chrono::duration_cast<common::SysTime::duration>(t - state_->steady);
      state_->steady = t;
    }
  };
  for (;;) {
    auto first = state_->timers.begin();
    if (first == state_->timers.end() || first->first.when > target) break;
    moveTo(first->first.when);
    std::function<void()> fn = std::move(first->second);
    state_->timers.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  moveTo(target);
}

std::size_t FakeClock::pendingTimers() const {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

}  // namespace corvane::testing
