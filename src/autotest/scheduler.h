#pragma once
// The clock of timed policy-group tests: while a core runs, each auto, speed
// and fallback group is tested on its interval or at its daily times, once
// soon after the start, and again after the computer's network changed. The
// clock only decides when; the test function it is given does the testing.
//
// Every test call runs on a task of its own, handed out by the spawn
// function of the owner, never on the timer thread (a test may take
// minutes; the timer thread serves every timer of the program). Calls may
// overlap, also for the same group; the test function decides what that
// means. Stop ends every schedule at once and cancels the stop token of the
// calls still running, without waiting for them: their owner joins its
// tasks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "autotest/group.h"
#include "common/clock.h"

namespace corvane::autotest {

// The start-up run comes this long after Start.
inline constexpr auto kStartupDelay = std::chrono::seconds(3);
// A burst of network changes gives one re-test this long after the last.
inline constexpr auto kSettleDelay = std::chrono::seconds(2);
// Daily times are looked at this often.
inline constexpr auto kDailyTick = std::chrono::seconds(30);
// A daily time missed by more than this (the computer slept) is skipped.
inline constexpr auto kDailyLateLimit = std::chrono::hours(2);

// The test of one group: a copy of the group, the reason, and a token that
// is cancelled when the clock stops.
using TestFunc = std::function<void(const Group&, Why, std::stop_token)>;
// Runs fn on a task of its own, whose stop token ends with the owner; false
// (and fn is not run) when the owner no longer starts tasks.
using SpawnFunc = std::function<bool(std::function<void(std::stop_token)>)>;

class Clock {
 public:
  struct State;
  explicit Clock(std::shared_ptr<State> state);
  ~Clock();  // stops the clock
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // The network changed: every group is tested again kSettleDelay after
  // the last of a burst of calls; interval groups count their interval from
  // then. Nothing once stopped or without groups.
  void NetworkChanged();
  // Stops every schedule for good and cancels the running calls' tokens;
  // returns at once. No step that begins after it calls the test function.
  void Stop();
  // The number of scheduled groups.
  std::size_t Len() const;

 private:
  std::shared_ptr<State> state_;
};

// Makes and starts a clock over the groups that can be scheduled (a tag,
// and an interval or daily times); groups with Now set also run once
// kStartupDelay after the start. Timers run on time; tests on spawn's tasks.
std::shared_ptr<Clock> Start(std::vector<Group> groups, TestFunc test, common::Clock& time, SpawnFunc spawn);

// The latest daily due time at the moment at: the latest of today's times
// (minutes after local midnight, ascending) that is not after at, else
// yesterday's last one. Local calendar days, so a time of 08:00 is 08:00 on
// the wall also on a day whose clocks change.
common::SysTime lastDue(common::SysTime at, const std::vector<int>& times);

}  // namespace corvane::autotest
