// The clock of timed tests on virtual time: the fake clock runs every timer
// on the thread that moves it, so each schedule is checked to the second
// without sleeping.
#include "autotest/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/scoped_env.h"

namespace corvane::autotest {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeClock;

// A local wall time of the machine's zone (or the zone a test set).
common::SysTime local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct Call {
  std::string tag;
  Why why;
  common::SysTime at;  // the wall time of the call
  friend bool operator==(const Call&, const Call&) = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.tag << "/" << static_cast<int>(c.why) << "@" << common::unixSeconds(c.at);
}

// Runs every call at once on the thread that moves the clock and records
// it with the clock's wall time.
class InlineRecorder {
 public:
  explicit InlineRecorder(FakeClock& clock) : clock_(clock) {}
  TestFunc test() {
    return [this](const Group& g, Why why, std::stop_token) {
      std::lock_guard l(mu_);
      calls_.push_back({g.Tag, why, clock_.now()});
    };
  }
  SpawnFunc spawn() {
    return [](std::function<void(std::stop_token)> fn) {
      fn(std::stop_token());
      return true;
    };
  }
  std::vector<Call> take() {
    std::lock_guard l(mu_);
    return std::exchange(calls_, {});
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

Group every(std::string tag, common::Duration d, bool now = false) {
  return Group{.Tag = std::move(tag), .Every = d, .Now = now};
}

Group daily(std::string tag, std::vector<int> times, bool now = false) {
  return Group{.Tag = std::move(tag), .Times = std::move(times), .Now = now};
}

TEST(AutoTestClock, SchedulesOnlyGroupsWithATagAndAnIntervalOrTimes) {
  FakeClock clock;
  InlineRecorder rec(clock);
  auto c = Start({every("a", 10min), every("", 10min), Group{.Tag = "none"}, daily("d", {60}),
                  Group{.Tag = "zero", .Every = 0min, .Now = true}},
                 rec.test(), clock, rec.spawn());
  EXPECT_EQ(c->Len(), 2u);
  clock.advance(1h);
  for (const Call& call : rec.take()) EXPECT_TRUE(call.tag == "a" || call.tag == "d") << call;
}

TEST(AutoTestClock, IntervalRunsAfterEachIntervalAndStartUpAfterThreeSeconds) {
  FakeClock clock;
  InlineRecorder rec(clock);
  const common::SysTime t0 = clock.now();
  auto c = Start({every("a", 10min, true), every("b", 25min)}, rec.test(), clock, rec.spawn());
  clock.advance(50min);
  EXPECT_THAT(rec.take(), ::testing::UnorderedElementsAreArray(std::vector<Call>{
                              {"a", WhyStartup, t0 + 3s},
                              {"a", WhySchedule, t0 + 10min},
                              {"a", WhySchedule, t0 + 20min},
                              {"b", WhySchedule, t0 + 25min},
                              {"a", WhySchedule, t0 + 30min},
                              {"a", WhySchedule, t0 + 40min},
                              {"a", WhySchedule, t0 + 50min},
                              {"b", WhySchedule, t0 + 50min},
                          }));
}

TEST(AutoTestClock, DailyTimesRunAtTheFirstCheckAfterThem) {
  // 08:00 and 20:00, started at noon: 08:00 has passed and does not run;
  // 20:00 comes with the first check at or after it.
  FakeClock clock(local(2025, 1, 15, 12, 0));
  InlineRecorder rec(clock);
  auto c = Start({daily("d", {8 * 60, 20 * 60}, true)}, rec.test(), clock, rec.spawn());
  clock.advance(8h - 1s);
  auto calls = rec.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Call{"d", WhyStartup, local(2025, 1, 15, 12, 0) + 3s}));
  clock.advance(31s);
  calls = rec.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].why, WhySchedule);
  EXPECT_GE(calls[0].at, local(2025, 1, 15, 20, 0));
  EXPECT_LT(calls[0].at, local(2025, 1, 15, 20, 0) + kDailyTick);
  // The next morning's 08:00, once.
  clock.advance(12h);
  calls = rec.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].at, local(2025, 1, 16, 8, 0));
  EXPECT_LT(calls[0].at, local(2025, 1, 16, 8, 0) + kDailyTick);
}

TEST(AutoTestClock, ADailyTimeMissedByMoreThanTwoHoursIsSkipped) {
  // A computer that sleeps from 19:10 over the daily time of 20:00: the
  // wall clock jumps while the timers wait, and the first check after waking
  // comes at `check`.
  struct Case {
    const char* name;
    common::SysTime check;
    std::size_t runs;
  } cases[] = {
      {"woke 21:30: runs at the first check", local(2025, 1, 15, 21, 30), 1},
      {"two hours late still runs", local(2025, 1, 15, 22, 0), 1},
      {"a second more is skipped", local(2025, 1, 15, 22, 0) + 1s, 0},
      {"woke 23:30: skipped", local(2025, 1, 15, 23, 30), 0},
  };
  for (const auto& c : cases) {
    FakeClock clock(local(2025, 1, 15, 19, 0));
    InlineRecorder rec(clock);
    auto sched = Start({daily("d", {20 * 60})}, rec.test(), clock, rec.spawn());
    clock.advance(10min);
    clock.setNow(c.check - kDailyTick);
    clock.advance(kDailyTick);
    EXPECT_EQ(rec.take().size(), c.runs) << c.name;
    // Handled either way: nothing more that day.
    clock.advance(1h);
    EXPECT_EQ(rec.take().size(), 0u) << c.name;
  }
}

TEST(AutoTestClock, OnlyTheLatestOfSeveralPassedTimesRuns) {
  FakeClock clock(local(2025, 1, 15, 7, 0));
  InlineRecorder rec(clock);
  auto c = Start({daily("d", {7 * 60 + 10, 7 * 60 + 20})}, rec.test(), clock, rec.spawn());
  clock.setNow(local(2025, 1, 15, 7, 25));
  clock.advance(kDailyTick);
  EXPECT_EQ(rec.take().size(), 1u);
}

TEST(AutoTestClock, NetworkChangesSettleIntoOneRetestThatRestartsIntervals) {
  FakeClock clock(local(2025, 1, 15, 12, 0));
  InlineRecorder rec(clock);
  const common::SysTime t0 = clock.now();
  auto c = Start({every("a", 10min), daily("d", {23 * 60 + 59})}, rec.test(), clock, rec.spawn());
  clock.advance(4min);
  for (int i = 0; i < 5; ++i) {
    c->NetworkChanged();
    clock.advance(1s);
  }
  // The fifth change came at 4:04; the re-test at 4:06, for every group.
  clock.advance(1s);
  EXPECT_EQ(rec.take(), (std::vector<Call>{
                            {"a", WhyNetwork, t0 + 4min + 6s},
                            {"d", WhyNetwork, t0 + 4min + 6s},
                        }));
  // The interval counts from the re-test: no run at 10:00, one at 14:06.
  clock.advance(10min);
  EXPECT_EQ(rec.take(), (std::vector<Call>{{"a", WhySchedule, t0 + 14min + 6s}}));
}

TEST(AutoTestClock, NoGroupsNoRetest) {
  FakeClock clock;
  InlineRecorder rec(clock);
  auto c = Start({every("", 1min)}, rec.test(), clock, rec.spawn());
  c->NetworkChanged();
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(AutoTestClock, NothingRunsAfterStop) {
  FakeClock clock(local(2025, 1, 15, 12, 0));
  InlineRecorder rec(clock);
  auto c = Start({every("a", 1min, true), daily("d", {12 * 60 + 1})}, rec.test(), clock, rec.spawn());
  c->NetworkChanged();
  c->Stop();
  c->NetworkChanged();
  c->Stop();
  clock.advance(24h);
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(AutoTestClock, DroppingTheClockStopsIt) {
  FakeClock clock;
  InlineRecorder rec(clock);
  Start({every("a", 1min, true)}, rec.test(), clock, rec.spawn()).reset();
  clock.advance(1h);
  EXPECT_TRUE(rec.take().empty());
}

// Tasks of their own, joined when the test ends.
class ThreadSpawner {
 public:
  ~ThreadSpawner() {
    std::lock_guard l(mu_);
    threads_.clear();
  }
  SpawnFunc spawn() {
    return [this](std::function<void(std::stop_token)> fn) {
      std::lock_guard l(mu_);
      threads_.emplace_back(std::move(fn));
      return true;
    };
  }

 private:
  std::mutex mu_;
  std::list<std::jthread> threads_;
};

// A test function that holds every call until released and records the
// threads it ran on.
class Gate {
 public:
  TestFunc test() {
    return [this](const Group&, Why, std::stop_token stop) {
      std::unique_lock l(mu_);
      ++running_;
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
      cv_.wait(l, stop, [&] { return open_; });
      cancelled_ += stop.stop_requested() ? 1 : 0;
      --running_;
      cv_.notify_all();
    };
  }
  void waitRunning(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return running_ == n; });
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int cancelled() {
    std::lock_guard l(mu_);
    return cancelled_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard l(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int running_ = 0;
  int cancelled_ = 0;
  bool open_ = false;
  std::vector<std::thread::id> threads_;
};

TEST(AutoTestClock, ALongTestOverlapsTheNextDueTimeOnTasksOfTheirOwn) {
  FakeClock clock;
  Gate gate;
  ThreadSpawner tasks;  // joined before the gate goes
  auto c = Start({every("a", 10min)}, gate.test(), clock, tasks.spawn());
  clock.advance(10min);
  gate.waitRunning(1);
  // The first run still measures; the next is due and starts beside it.
  clock.advance(10min);
  gate.waitRunning(2);
  for (auto id : gate.threads()) EXPECT_NE(id, std::this_thread::get_id());
  gate.open();
  gate.waitRunning(0);
  EXPECT_EQ(gate.cancelled(), 0);
}

TEST(AutoTestClock, StopCancelsRunningTestsWithoutWaitingForThem) {
  FakeClock clock;
  Gate gate;
  ThreadSpawner tasks;  // joined before the gate goes
  auto c = Start({every("a", 10min, true)}, gate.test(), clock, tasks.spawn());
  clock.advance(3s);
  gate.waitRunning(1);
  c->Stop();  // returns although the call runs; its token ends it
  gate.waitRunning(0);
  EXPECT_EQ(gate.cancelled(), 1);
}

TEST(AutoTestClock, ACallThatCannotStartIsDropped) {
  FakeClock clock;
  int calls = 0;
  auto c = Start(
      {every("a", 1min, true)}, [&](const Group&, Why, std::stop_token) { ++calls; }, clock,
      [](std::function<void(std::stop_token)>) { return false; });
  clock.advance(5min);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(c->Len(), 1u);
}

TEST(LastDue, Table) {
  const std::vector<int> times{8 * 60, 20 * 60};
  struct Case {
    const char* name;
    common::SysTime at;
    std::vector<int> times;
    common::SysTime want;
  } cases[] = {
      {"between the times", local(2025, 1, 15, 12, 0), times, local(2025, 1, 15, 8, 0)},
      {"after the last", local(2025, 1, 15, 23, 0), times, local(2025, 1, 15, 20, 0)},
      {"exactly at a time", local(2025, 1, 15, 20, 0), times, local(2025, 1, 15, 20, 0)},
      {"before every time: yesterday's last", local(2025, 1, 15, 7, 59), times, local(2025, 1, 14, 20, 0)},
      {"across a month", local(2025, 2, 1, 1, 0), times, local(2025, 1, 31, 20, 0)},
      {"midnight itself", local(2025, 1, 15, 0, 0), {0}, local(2025, 1, 15, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(lastDue(c.at, c.times), c.want) << c.name;
}

#ifndef _WIN32
common::SysTime utc(int year, int month, int day, int hour, int minute) {
  using namespace std::chrono;
  return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day))) +
         hours(hour) + minutes(minute);
}

// Sets the process's time zone for one scope. The C runtime of the Windows
// build reads no daylight-saving rule from TZ, so zone tests run on Linux.
class Zone {
 public:
  explicit Zone(const char* tz) : env_(new corvane::testing::ScopedEnv({{"TZ", tz}})) { ::tzset(); }
  ~Zone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<corvane::testing::ScopedEnv> env_;
};

// Central Europe: summer time from the last Sunday of March 02:00 to the
// last Sunday of October 03:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(LastDue, DaylightSavingDaysKeepTheWallTime) {
  Zone zone(kCentralEurope);
  struct Case {
    const char* name;
    common::SysTime at;
    int minutes;
    common::SysTime want;
  } cases[] = {
      // 08:00 is 06:00 UTC in summer, 07:00 UTC in winter; counting 8 hours
      // from midnight would give 09:00 or 07:00 on the wall.
      {"the day clocks go forward", utc(2025, 3, 30, 12, 0), 8 * 60, utc(2025, 3, 30, 6, 0)},
      {"the day clocks go back", utc(2025, 10, 26, 12, 0), 8 * 60, utc(2025, 10, 26, 7, 0)},
      {"the day before, across the change", utc(2025, 3, 30, 5, 0), 20 * 60, utc(2025, 3, 29, 19, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(lastDue(c.at, {c.minutes}), c.want) << c.name;
}

TEST(AutoTestClock, DailyTimeOnTheDaysClocksChange) {
  struct Case {
    const char* name;
    common::SysTime start;
    common::SysTime due;  // 08:00 on the wall
  } cases[] = {
      {"forward", utc(2025, 3, 29, 12, 0), utc(2025, 3, 30, 6, 0)},
      {"back", utc(2025, 10, 25, 12, 0), utc(2025, 10, 26, 7, 0)},
  };
  for (const auto& c : cases) {
    Zone zone(kCentralEurope);
    FakeClock clock(c.start);
    InlineRecorder rec(clock);
    auto sched = Start({daily("d", {8 * 60})}, rec.test(), clock, rec.spawn());
    clock.advance(c.due - c.start - 1s);
    EXPECT_TRUE(rec.take().empty()) << c.name;
    clock.advance(kDailyTick + 1s);
    auto calls = rec.take();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_GE(calls[0].at, c.due) << c.name;
    EXPECT_LT(calls[0].at, c.due + kDailyTick) << c.name;
  }
}
#endif

}  // namespace
}  // namespace corvane::autotest
