/*
 * Keeps wall time, steady time and a map of timers ordered by due time in one locked state.
 * afterFunc adds an entry and returns a handle that can erase it, and advance takes entries from
 * the front of the map, moving both times to each due time before its callback runs.
 */
#include "testing/fake_clock.h"

#include <algorithm>

namespace corvane::testing {

// Shares the state, so a handle may outlive its clock. Destroying the handle cancels the timer.
class FakeClock::FakeTimer final : public common::Timer {
 public:
  FakeTimer(std::shared_ptr<State> s, Key key) : s_(std::move(s)), key_(key) {}
  ~FakeTimer() override { stop(); }
  bool stop() override { return s_->lock()->timers.erase(key_) > 0; }

 private:
  std::shared_ptr<State> s_;
  Key key_;
};

FakeClock::FakeClock() : FakeClock(common::fromUnixSeconds(1704067200)) {}

FakeClock::FakeClock(common::SysTime wall) : state_(std::make_shared<State>()) {
  auto s = state_->lock();
  s->wall = wall;
  s->steady = common::SteadyTime(std::chrono::hours(1000));
}

common::SysTime FakeClock::now() const { return state_->lock()->wall; }

common::SteadyTime FakeClock::steadyNow() const { return state_->lock()->steady; }

std::unique_ptr<common::Timer> FakeClock::afterFunc(common::Duration d, std::function<void()> fn) {
  auto s = state_->lock();
  // The sequence number keeps keys unique and makes timers with equal due times fire in the order
  // they were added.
  Key key{s->steady + std::max(d, common::Duration::zero()), s->nextSeq++};
  s->timers.emplace(key, std::move(fn));
  return std::make_unique<FakeTimer>(state_, key);
}

void FakeClock::setNow(common::SysTime wall) { state_->lock()->wall = wall; }

void FakeClock::advance(common::Duration d) {
  auto s = state_->lock();
  const common::SteadyTime target = s->steady + std::max(d, common::Duration::zero());
  auto moveTo = [&s](common::SteadyTime t) {
    if (t > s->steady) {
      s->wall += std::chrono::duration_cast<common::SysTime::duration>(t - s->steady);
      s->steady = t;
    }
  };
  for (;;) {
    auto first = s->timers.begin();
    if (first == s->timers.end() || first->first.when > target) break;
    moveTo(first->first.when);
    // Taken out of the map before it runs, so a stop() from inside the callback returns false.
    std::function<void()> fn = std::move(first->second);
    s->timers.erase(first);
    // Callbacks run without the lock so that they can use the clock. Clearing fn here also
    // destroys its captures unlocked, since a captured timer handle takes the lock in its
    // destructor.
    s.unlocked([&] {
      fn();
      fn = nullptr;
    });
  }
  // Covers the stretch after the last due timer; moveTo never goes back if a callback has already
  // advanced further.
  moveTo(target);
}

std::size_t FakeClock::pendingTimers() const { return state_->lock()->timers.size(); }

}  // namespace corvane::testing
