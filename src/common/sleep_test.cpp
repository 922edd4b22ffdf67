/*
 * Runs sleepFor on a second thread against a hand-driven clock and checks both ways it can end.
 */
#include "common/sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/fake_clock.h"

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

TEST(SleepFor, EndsWhenTheClockPassesTheTimeOrStopComesFirst) {
  corvane::testing::FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = sleepFor(clock, 3s, {}); });
  while (clock.pendingTimers() == 0) std::this_thread::sleep_for(1ms);
  // Two of the three seconds leave the sleeper waiting, so result keeps its initial -1.
  clock.advance(2s);
  EXPECT_EQ(result, -1);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(result, 1);

  std::stop_source stop;
  std::jthread stopped([&] { result = sleepFor(clock, 1h, stop.get_token()); });
  // The request may come before or during the wait; either way sleepFor returns false, stored as
  // 0.
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace corvane::common
