/*
 * Checks that waiting, stopping, unlocking and sharing through the guards work across threads.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::common {
namespace {

TEST(Locked, WaitSeesTheChangeMadeByAnotherThread) {
  Locked<std::vector<int>> items;
  std::condition_variable_any changed;
  // Declared after the data it uses, so it is joined before they are destroyed.
  std::jthread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      items.lock()->push_back(i);
      changed.notify_all();
    }
  });
  auto held = items.lock();
  // If the producer has already finished, the predicate holds at once and no notification is
  // needed.
  held.wait(changed, [](const std::vector<int>& v) { return v.size() == 3; });
  EXPECT_EQ(*held, (std::vector<int>{1, 2, 3}));
}

TEST(Locked, WaitEndsWhenStopIsRequested) {
  Locked<bool> never{false};
  std::condition_variable_any cv;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(never.lock().wait(cv, stop.get_token(), [](bool v) { return v; }));
}

TEST(Locked, UnlockedLetsOthersInAndTakesTheLockBack) {
  Locked<int> value{0};
  auto held = value.lock();
  // The join would deadlock if the lock were still held here.
  const int seen = held.unlocked([&] {
    std::jthread other([&] { *value.lock() = 7; });
    other.join();
    return 1;
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(*held, 7);
}

TEST(Guarded, ReadersShareAndWritersChange) {
  Guarded<int> value(std::in_place, 1);
  {
    // Both guards must end with this block, or write() below would wait forever on its own
    // thread's readers.
    auto a = value.read();
    auto b = value.read();  // a second reader does not wait for the first
    EXPECT_EQ(*a + *b, 2);
  }
  *value.write() = 5;
  EXPECT_EQ(*value.read(), 5);
}

}  // namespace
}  // namespace corvane::common
