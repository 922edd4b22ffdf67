/*
 * Checks the fake clock's timekeeping, firing order, cancellation, reentrant callbacks and use
 * from several threads, and then the temporary folder helper. The timer tests keep the returned
 * handles in variables, because destroying a handle cancels its timer.
 */
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "testing/temp_dir.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  EXPECT_EQ(common::unixSeconds(clock.now()), 1704067200);
  common::SteadyTime s0 = clock.steadyNow();
  clock.advance(90s);
  EXPECT_EQ(common::unixSeconds(clock.now()), 1704067290);
  EXPECT_EQ(clock.steadyNow() - s0, 90s);
  // A wall-clock jump leaves the steady time alone.
  clock.setNow(common::fromUnixSeconds(100));
  EXPECT_EQ(common::unixSeconds(clock.now()), 100);
  EXPECT_EQ(clock.steadyNow() - s0, 90s);
}

TEST(FakeClock, FiresDueTimersInTimeOrderAtTheirTimes) {
  FakeClock clock;
  common::SteadyTime start = clock.steadyNow();
  std::vector<std::string> log;
  // The name is captured by value because the parameter is gone when the callback runs. Each entry
  // records the steady seconds since start, so the log shows both the order and the clock's
  // position.
  auto note = [&](std::string name) {
    return [&, name] { log.push_back(name + "@" + std::to_string((clock.steadyNow() - start) / 1s)); };
  };
  // Added out of time order on purpose, so that the expected log proves sorting by due time.
  auto c = clock.afterFunc(30s, note("c"));
  auto a = clock.afterFunc(10s, note("a"));
  auto b = clock.afterFunc(20s, note("b"));
  auto b2 = clock.afterFunc(20s, note("b2"));  // same time: in the order added
  auto d = clock.afterFunc(60s, note("d"));

  clock.advance(5s);
  EXPECT_TRUE(log.empty());
  // 5 + 25 = 30 seconds: the timer due exactly at the target still fires, while d at 60 stays
  // pending.
  clock.advance(25s);
  EXPECT_EQ(log, (std::vector<std::string>{"a@10", "b@20", "b2@20", "c@30"}));
  EXPECT_EQ(clock.steadyNow() - start, 30s);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(30s);
  EXPECT_EQ(log.back(), "d@60");
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClock, StopBeforeFiringAndHandleDestruction) {
  FakeClock clock;
  int fired = 0;
  // The increments 1, 10 and 100 differ so that the final sum tells which callbacks ran.
  auto stopped = clock.afterFunc(1s, [&] { fired += 1; });
  auto kept = clock.afterFunc(2s, [&] { fired += 10; });
  {
    // Its handle dies at the end of the block, so the 100 is never added.
    auto dropped = clock.afterFunc(1s, [&] { fired += 100; });
  }
  EXPECT_TRUE(stopped->stop());
  EXPECT_FALSE(stopped->stop());
  clock.advance(5s);
  EXPECT_EQ(fired, 10);
  EXPECT_FALSE(kept->stop());  // already fired
}

TEST(FakeClock, CallbacksMayScheduleAndStopTimers) {
  FakeClock clock;
  std::vector<int> log;
  // Declared outside the callbacks: a handle local to a callback would cancel its timer as the
  // callback returned.
  std::unique_ptr<common::Timer> chained, victim, beyond;
  victim = clock.afterFunc(3s, [&] { log.push_back(-1); });
  auto first = clock.afterFunc(1s, [&] {
    log.push_back(1);
    EXPECT_TRUE(victim->stop());
    // Due within this advance: runs in the same call.
    chained = clock.afterFunc(1s, [&] { log.push_back(2); });
    // Set at second 1 and therefore due at 11: beyond the first advance, which ends at 5, but
    // within the second, which ends at 15.
    beyond = clock.afterFunc(10s, [&] { log.push_back(3); });
  });
  clock.advance(5s);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  clock.advance(10s);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(FakeClock, ZeroDelayFiresOnTheNextAdvance) {
  FakeClock clock;
  bool fired = false;
  // A negative delay is treated as zero, yet nothing fires inside afterFunc itself.
  auto t = clock.afterFunc(-5s, [&] { fired = true; });
  EXPECT_FALSE(fired);
  clock.advance(0s);
  EXPECT_TRUE(fired);
}

TEST(FakeClock, ThreadSafeScheduling) {
  FakeClock clock;
  std::atomic<int> fired{0};
  // One vector per thread, so only the clock is shared between the scheduling threads.
  std::vector<std::unique_ptr<common::Timer>> timers[4];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i)
          timers[t].push_back(clock.afterFunc(std::chrono::seconds(i % 7), [&] { ++fired; }));
      });
    }
    // Runs while the threads may still be adding timers. Zero-delay timers can fire here; the rest
    // wait, as the time does not move. The block's end then joins the threads.
    for (int i = 0; i < 20; ++i) clock.advance(0s);
  }
  // The longest delay is 6 seconds, so this fires whatever is left of the 4 * 100 timers.
  clock.advance(10s);
  EXPECT_EQ(fired, 400);
}

TEST(TempDir, FreshFolderRemovedAfterwards) {
  std::filesystem::path kept;
  {
    // Two folders alive at once show that their paths do not collide.
    TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.file("x/y.json"), a.path() / "x" / "y.json");
    std::filesystem::create_directory(a.file("x"));
    ASSERT_TRUE(common::writeFile(a.file("x/y.json"), "{}").has_value());
    // Copied out so that the removal, including the nested file, can be checked after the
    // destructor has run.
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace corvane::testing
