#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Moves the fake clock 500 ms at a time, each time once the waiter has set
// its pause, until the waiter is done.
void drive(testing::FakeClock& clock, std::atomic<bool>& done) {
  while (!done.load()) {
    if (clock.pendingTimers() > 0) {
      clock.advance(500ms);
    } else {
      std::this_thread::yield();
    }
  }
}

TEST(WaitTaskbar, TriesEvery500msUntilReady) {
  testing::FakeClock clock;
  std::atomic<int> tries{0};
  std::atomic<bool> done{false};
  bool result = false;
  const auto start = clock.steadyNow();
  std::jthread waiter([&] {
    result = WaitTaskbar(10s, clock, [&] { return ++tries == 4; });
    done = true;
  });
  drive(clock, done);
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(tries.load(), 4);
  EXPECT_EQ(clock.steadyNow() - start, 1500ms);
}

TEST(WaitTaskbar, GivesUpAtTheLimit) {
  testing::FakeClock clock;
  std::atomic<int> tries{0};
  std::atomic<bool> done{false};
  bool result = true;
  std::jthread waiter([&] {
    result = WaitTaskbar(2s, clock, [&] {
      ++tries;
      return false;
    });
    done = true;
  });
  drive(clock, done);
  waiter.join();
  EXPECT_FALSE(result);
  // At 0, 0.5, 1, 1.5 and 2 s; the limit has passed before the next pause.
  EXPECT_EQ(tries.load(), 5);
}

TEST(WaitTaskbar, StopEndsTheWait) {
  testing::FakeClock clock;
  std::stop_source stop;
  std::atomic<bool> asked{false};
  std::jthread waiter([&] {
    EXPECT_FALSE(WaitTaskbar(
        180s, clock,
        [&] {
          asked = true;
          return false;
        },
        stop.get_token()));
  });
  while (clock.pendingTimers() == 0) std::this_thread::yield();
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(asked.load());
}

TEST(SystemDark, OnlyAZeroLightThemeValueIsDark) {
  testing::TempDir dir;
  JsonFileRegistry reg(dir.path());
  EXPECT_FALSE(SystemDark(reg));  // no key
  auto key = reg.CreateKey(Hive::CurrentUser, kPersonalizeKey, RegAccess::Write);
  ASSERT_TRUE(key);
  EXPECT_FALSE(SystemDark(reg));  // no value
  ASSERT_TRUE((*key)->SetDword("AppsUseLightTheme", 1));
  EXPECT_FALSE(SystemDark(reg));
  ASSERT_TRUE((*key)->SetString("AppsUseLightTheme", "0"));
  EXPECT_FALSE(SystemDark(reg));  // not a number
  ASSERT_TRUE((*key)->SetDword("AppsUseLightTheme", 0));
  EXPECT_TRUE(SystemDark(reg));
}

TEST(BootTime, LiesInThePast) {
  auto boot = BootTime();
  EXPECT_LT(boot, std::chrono::system_clock::now());
  // Two readings name the same moment, give or take the reading itself.
  auto again = BootTime();
  EXPECT_LT(again - boot, 1min);
  EXPECT_GT(again - boot, -1min);
}

}  // namespace
}  // namespace corvane::platform
