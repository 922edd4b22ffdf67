// The hotkey thread against the stand-in table of combinations.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <vector>

#include "common/guarded.h"
#include "sys/hotkeys.h"
#include "sys/linux/hotkeys_standin.h"

namespace corvane::sys {
namespace {

constexpr Combo kCtrlAltK{kModControl | kModAlt, 'K'};
constexpr Combo kCtrlAltL{kModControl | kModAlt, 'L'};

// The ids pressed, as the hotkey thread reports them.
struct Presses {
  Hotkeys::Callback callback() {
    return [this](int id) {
      ids.lock()->push_back(id);
      cv.notify_all();
    };
  }
  std::vector<int> waitFor(std::size_t n) {
    auto l = ids.lock();
    l.wait(cv, [&](const std::vector<int>& v) { return v.size() >= n; });
    return *l;
  }
  common::Locked<std::vector<int>> ids;
  std::condition_variable_any cv;
};

TEST(HotkeysTest, SetRegistersReportsRefusalsAndReplacesAll) {
  Presses presses;
  Hotkeys hotkeys(presses.callback());
  // The same combination twice: one id gets it, the other is refused.
  auto refused = hotkeys.Set({{1, kCtrlAltK}, {2, kCtrlAltK}, {3, kCtrlAltL}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused.begin()->second.is(kHotkeyTakenCode));
  const int holder = refused.begin()->first == 1 ? 2 : 1;

  ASSERT_TRUE(standin::pressHotkey(kCtrlAltL));
  ASSERT_TRUE(standin::pressHotkey(kCtrlAltK));
  EXPECT_EQ(presses.waitFor(2), (std::vector<int>{3, holder}));

  // A combination of ours is taken for a test; a free one is free.
  auto taken = hotkeys.Test(kCtrlAltK);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "这个组合键已被其他程序占用");
  EXPECT_TRUE(hotkeys.Test({kModShift, 'Q'}));
  EXPECT_FALSE(standin::pressHotkey({kModShift, 'Q'}));  // the probe was released

  // Another program's combination is refused to us.
  Hotkeys other([](int) {});
  EXPECT_EQ(other.Set({{4, kCtrlAltL}}).count(4), 1u);

  EXPECT_TRUE(hotkeys.Set({}).empty());
  EXPECT_FALSE(standin::pressHotkey(kCtrlAltK));
  EXPECT_TRUE(other.Set({{4, kCtrlAltL}}).empty());
}

TEST(HotkeysTest, AWakeThatCannotBePostedDoesNotLeaveTheCallerWaiting) {
  Hotkeys hotkeys([](int) {});
  standin::failHotkeyWakes(true);
  auto refused = hotkeys.Set({{1, kCtrlAltK}});
  auto tested = hotkeys.Test(kCtrlAltL);
  standin::failHotkeyWakes(false);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused.at(1).is(kHotkeyTakenCode));
  EXPECT_FALSE(tested);
  // Nothing was registered, and the thread still serves the next caller.
  EXPECT_FALSE(standin::pressHotkey(kCtrlAltK));
  EXPECT_TRUE(hotkeys.Set({{1, kCtrlAltK}}).empty());
  EXPECT_TRUE(hotkeys.Set({}).empty());
}

// The system's queue, whose registrations hang until released.
class StuckQueue final : public HotkeyQueue {
 public:
  explicit StuckQueue(std::latch& release) : release_(release) {}
  void open() override { inner_->open(); }
  bool registerKey(int id, std::uint32_t mods, std::uint32_t key) override {
    release_.wait();
    return inner_->registerKey(id, mods, key);
  }
  void unregisterKey(int id) override { inner_->unregisterKey(id); }
  Message next() override { return inner_->next(); }
  bool wake() override { return inner_->wake(); }
  void quit() override { inner_->quit(); }

 private:
  std::latch& release_;
  std::unique_ptr<HotkeyQueue> inner_ = systemHotkeyQueue();
};

TEST(HotkeysTest, AThreadThatDoesNotAnswerLeavesNoCallerWaiting) {
  std::latch release(1);
  {
    Hotkeys hotkeys([](int) {}, std::make_unique<StuckQueue>(release), std::chrono::milliseconds(1));
    // The thread hangs in the first registration: neither call hears back.
    auto refused = hotkeys.Set({{1, kCtrlAltK}});
    auto tested = hotkeys.Test(kCtrlAltL);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused.at(1).is(kHotkeyTakenCode));
    EXPECT_FALSE(tested);
    release.count_down();
  }
  // The late registration went with the listener.
  EXPECT_FALSE(standin::pressHotkey(kCtrlAltK));
}

TEST(HotkeysTest, AReleasedListenerFreesItsCombinations) {
  {
    Hotkeys hotkeys([](int) {});
    EXPECT_TRUE(hotkeys.Set({{1, kCtrlAltK}}).empty());
  }
  EXPECT_FALSE(standin::pressHotkey(kCtrlAltK));
}

}  // namespace
}  // namespace corvane::sys
