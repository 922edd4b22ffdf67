#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

TEST(Clock, UnixTimesFloorLikeGo) {
  SysTime t = fromUnixSeconds(1700000000) + 1500ms;
  EXPECT_EQ(unixSeconds(t), 1700000001);
  EXPECT_EQ(unixMillis(t), 1700000001500);
  // Before 1970 Go rounds towards the past, not towards zero.
  SysTime before = fromUnixSeconds(-1) - 1ms;
  EXPECT_EQ(unixSeconds(before), -2);
  EXPECT_EQ(unixMillis(before), -1001);
  EXPECT_EQ(unixSeconds(fromUnixSeconds(0)), 0);
  // Out of the clock's range saturates instead of overflowing.
  EXPECT_EQ(fromUnixSeconds(INT64_MAX), SysTime::max());
  EXPECT_EQ(fromUnixSeconds(INT64_MIN), SysTime::min());
}

TEST(SystemClock, NowFollowsTheRealClocks) {
  auto before = std::chrono::system_clock::now();
  SysTime now = systemClock().now();
  EXPECT_LE(before, now);
  SteadyTime steady = systemClock().steadyNow();
  EXPECT_LE(steady, std::chrono::steady_clock::now());
}

// The only test with real waiting: the timer thread itself. The waits are
// bounded and end as soon as the timer has fired.
TEST(SystemClock, TimerFiresOnceAndStopWorks) {
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  auto timer = systemClock().afterFunc(1ms, [&] {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired > 0; }));
  }
  EXPECT_FALSE(timer->stop());  // already fired

  std::atomic<bool> late{false};
  auto far = systemClock().afterFunc(1h, [&] { late = true; });
  EXPECT_TRUE(far->stop());
  EXPECT_FALSE(far->stop());

  // A later timer stopped while an earlier one is pending: only the
  // earlier one runs.
  std::atomic<int> order{0};
  auto stopped = systemClock().afterFunc(2ms, [&] { order = 99; });
  auto runs = systemClock().afterFunc(1ms, [&] {
    std::lock_guard lock(mu);
    if (order == 0) order = 1;
    ++fired;
    cv.notify_all();
  });
  EXPECT_TRUE(stopped->stop());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired > 1; }));
  }
  EXPECT_EQ(order, 1);
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(late);
}

// Waits (bounded) until a timer due after `after` has run.
void waitForTimer(Duration after) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto t = systemClock().afterFunc(after, [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
}

TEST(SystemClock, DestroyingTheHandleStopsTheTimer) {
  std::atomic<bool> ran{false};
  {
    auto t = systemClock().afterFunc(100ms, [&] { ran = true; });
  }
  // Timers run in due order on one thread: once the later one has run,
  // the destroyed one would have run too.
  waitForTimer(150ms);
  EXPECT_FALSE(ran);
}

TEST(SystemClock, ThrowingCallbackDoesNotStopTheService) {
  auto bad = systemClock().afterFunc(0ms, [] { throw std::runtime_error("callback failure"); });
  waitForTimer(1ms);
  waitForTimer(1ms);
}

}  // namespace
}  // namespace corvane::common
