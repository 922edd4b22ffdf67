/*
 * Tests the tray against FakeBackend, with the loop on a thread of its own as in real use. A test
 * sets the fake's switches, starts the tray, posts messages as the user or the system would, and
 * calls waitIdle before it reads the fake's records or the log lines. Retry pauses run on a fake
 * clock, so time passes only when a test advances it. What happens on other threads is awaited by
 * polling an atomic or the fake.
 */
#include "tray/systray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/guarded.h"
#include "common/utf8.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "tray/fake_backend.h"

namespace corvane::tray {
namespace {

using namespace std::chrono_literals;

class SystrayTest : public ::testing::Test {
 protected:
  SystrayTest() : fake_(std::make_shared<FakeBackend>()) {}
  // The loop must be stopped here: the log lines and the flags its callbacks use are declared
  // after loop_, so they would be destroyed before the thread's own join.
  ~SystrayTest() override { stopLoop(); }

  // Apart from start, for tests that use the tray before its loop or call Run with other
  // callbacks. The log function takes a lock because lines can come from several threads.
  void make() {
    tray_ = std::make_unique<Systray>(
        fake_->handle(), SystrayOptions{.clock = &clock_,
                                        .log = [this](std::string_view line) { lines_.lock()->emplace_back(line); },
                                        .iconDir = dir_.path()});
  }
  // Runs the tray on a loop thread of its own and waits until it is set
  // up and its loop runs.
  void start() {
    if (!tray_) make();
    loop_ = std::jthread([this] { tray_->Run([this] { readyRan_ = true; }, [this] { ++exits_; }); });
    // Returns once the loop runs, and so after the set-up. The ready callback has its own thread
    // and may still be on its way, hence the second wait below.
    fake_->waitIdle();
    ASSERT_TRUE(tray_->ready());
    while (!readyRan_) std::this_thread::sleep_for(1ms);
  }
  void stopLoop() {
    // After a test has joined the loop itself, it is no longer joinable and this does nothing.
    if (tray_ && loop_.joinable()) {
      tray_->Quit();
      loop_.join();
    }
  }
  std::vector<std::string> lines() const { return *lines_.lock(); }
  int linesWith(std::string_view text) const {
    auto l = lines();
    return static_cast<int>(
        std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
  }

  corvane::testing::TempDir dir_;
  corvane::testing::FakeClock clock_;
  std::shared_ptr<FakeBackend> fake_;
  std::unique_ptr<Systray> tray_;
  std::jthread loop_;
  mutable common::Locked<std::vector<std::string>> lines_;
  std::atomic<bool> readyRan_{false};
  std::atomic<int> exits_{0};
};

// The pair just inside makes 125 + 2 + 1 = 128 units; the cut takes the last letter and leaves the
// pair whole at 127. Across the cut, 126 + 2 units come down to 126.
TEST_F(SystrayTest, TooltipKeepsAtMost127UnitsAndNeverHalfAPair) {
  const std::string emoji = "\xF0\x9F\x90\xBE";  // U+1F43E, two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::size_t units;
  } cases[] = {
      {"200 characters", std::string(200, 'a'), 127},
      {"exactly 127", std::string(127, 'b'), 127},
      {"pair across the cut", std::string(126, 'c') + emoji, 126},
      {"pair just inside", std::string(125, 'd') + emoji + "e", 127},
      {"Chinese", "Corvane · 未连接", 14},
  };
  start();
  for (const auto& c : cases) {
    tray_->SetTooltip(c.text);
    const std::u16string want = common::toUtf16(c.text).substr(0, c.units);
    EXPECT_EQ(fake_->icon().tooltip, want) << c.name;
  }
  // The length is given because the literal alone would stop at the zero. The refused text must
  // leave the tooltip of the last case in place.
  tray_->SetTooltip(std::string("a\0b", 3));
  EXPECT_EQ(linesWith("systray error: unable to set tooltip: "), 1);
  EXPECT_EQ(fake_->icon().tooltip, common::toUtf16("Corvane · 未连接"));
}

TEST_F(SystrayTest, SameIconBytesAreWrittenAndLoadedOnce) {
  start();
  const std::string ico = "icon bytes";
  tray_->SetIcon(ico);
  auto file = fake_->icon().file;
  // MD5 of "icon bytes".
  EXPECT_EQ(file.filename().string().substr(0, 18), "systray_temp_icon_");
  // The prefix has 18 characters and an MD5 has 32 hex digits.
  EXPECT_EQ(file.filename().string().size(), 18u + 32u);
  EXPECT_EQ(file.parent_path(), dir_.path());
  EXPECT_EQ(common::readFile(file).value(), ico);
  // A file of that name is left alone: it is not written again.
  ASSERT_TRUE(common::writeFile(file, "kept"));
  // The changed content shows that nothing is written over the file; the count of 1 shows that the
  // handle came from the tray's own map.
  tray_->SetIcon(ico);
  EXPECT_EQ(common::readFile(file).value(), "kept");
  EXPECT_EQ(fake_->loadedIcons(), 1);
  tray_->SetIcon("other bytes");
  EXPECT_EQ(fake_->loadedIcons(), 2);
  EXPECT_NE(fake_->icon().file, file);
}

TEST_F(SystrayTest, RestartedTaskbarGetsTheLastIconAndTooltip) {
  start();
  tray_->SetIcon("ico");
  tray_->SetTooltip("tip");
  tray_->AddMenuItem("A", "");
  const auto before = fake_->icon();
  fake_->taskbarCreated();
  fake_->waitIdle();
  const auto after = fake_->icon();
  EXPECT_TRUE(after.shown);
  EXPECT_EQ(after.file, before.file);
  EXPECT_EQ(after.tooltip, u"tip");
  EXPECT_EQ(fake_->titles(), std::vector<std::string>{"A"});
}

TEST_F(SystrayTest, RefusedFirstAddOfAnIconThatIsThereIsLoggedOnce) {
  fake_->refuseAdds(1);
  fake_->iconAlreadyThere();
  start();
  // The add fails but the modify after it works, so no retry is made and the clock need not move.
  EXPECT_EQ(fake_->icon().adds, 1);
  EXPECT_EQ(linesWith("systray: adding the icon reported the taskbar refused the icon, but it is there"), 1);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(SystrayTest, IconAcceptedAtTheThirdRetryAfterNineSeconds) {
  fake_->refuseAdds(3);
  make();
  const auto begin = clock_.steadyNow();
  loop_ = std::jthread([this] { tray_->Run(nullptr, nullptr); });
  // Each pause is a timer of the loop's thread: move on once it waits.
  while (!tray_->ready()) {
    // Advanced only while a pause waits, since time moved earlier would count towards the total
    // without ending a pause. The first add and two retries are refused and the third is taken: 4
    // adds, 3 pauses, 9 s.
    if (clock_.pendingTimers() > 0) clock_.advance(kAddRetryPause);
    std::this_thread::sleep_for(1ms);
  }
  const auto took = clock_.steadyNow() - begin;
  EXPECT_EQ(took, 9s);
  EXPECT_EQ(fake_->icon().adds, 4);
  EXPECT_EQ(linesWith("systray: icon added after 3 retries (first error: the taskbar refused the icon)"), 1);
}

TEST_F(SystrayTest, IconNeverAcceptedLeavesTheTrayUnreadyAndRunReturns) {
  fake_->refuseAdds(1000);
  make();
  std::atomic<bool> returned{false};
  loop_ = std::jthread([this, &returned] {
    tray_->Run([this] { readyRan_ = true; }, nullptr);
    returned = true;
  });
  while (!returned) {
    if (clock_.pendingTimers() > 0) clock_.advance(kAddRetryPause);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(tray_->ready());
  EXPECT_FALSE(readyRan_);
  // The first add and 20 retries. The set-up ends before the top menu is made, so there are no
  // titles either.
  EXPECT_EQ(fake_->icon().adds, 21);
  EXPECT_EQ(linesWith("systray error: unable to init instance: the taskbar refused the icon"), 1);
  EXPECT_EQ(fake_->titles().size(), 0u);
  tray_->AddMenuItem("x", "");
  EXPECT_EQ(linesWith("systray error: unable to addOrUpdateMenuItem: tray not ready yet"), 1);
  EXPECT_FALSE(tray_->ShowMenu());
}

TEST_F(SystrayTest, QuitDuringTheRetriesEndsThemAtOnce) {
  fake_->refuseAdds(1000);
  make();
  loop_ = std::jthread([this] { tray_->Run(nullptr, [this] { ++exits_; }); });
  while (fake_->icon().adds == 0) std::this_thread::sleep_for(1ms);
  // The wait above makes sure that the set-up has begun; a Quit before it would make Run return
  // without trying the icon.
  tray_->Quit();
  loop_.join();  // no clock moved: the pause ended by the quit
  // Quit runs the callback itself, as no loop ever started that could do it.
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(tray_->ready());
}

TEST_F(SystrayTest, MenuRowsFollowTheOrderOfMakingWithTheirStates) {
  start();
  auto head = tray_->AddMenuItem("Corvane", "");
  head->Disable();
  tray_->AddSeparator();
  auto tun = tray_->AddMenuItemCheckbox("TUN", "tip", true);
  auto quit = tray_->AddMenuItem("Quit", "");
  EXPECT_EQ(fake_->titles(), (std::vector<std::string>{"Corvane", "-", "TUN", "Quit"}));
  const auto rows = fake_->menu();
  EXPECT_TRUE(rows[0].disabled);
  EXPECT_TRUE(rows[2].checked);
  EXPECT_FALSE(rows[3].checked || rows[3].disabled);
  // The separator takes an id from the same count, so it lies between its neighbours.
  EXPECT_LT(head->id(), rows[1].id);
  EXPECT_LT(rows[1].id, tun->id());
  EXPECT_LT(tun->id(), quit->id());
  EXPECT_TRUE(readyRan_);
}

// The first insert fails because there is no menu yet, but the entry stays known. Disable sends
// the row again, and its lower seq puts it ahead of the later one.
TEST_F(SystrayTest, EntriesMadeBeforeTheTrayIsReadyShowOnceUpdated) {
  make();
  auto early = tray_->AddMenuItem("early", "");
  start();
  auto late = tray_->AddMenuItem("late", "");
  EXPECT_EQ(fake_->titles(), std::vector<std::string>{"late"});
  early->Disable();
  // Its place is by its making, before the later one.
  EXPECT_EQ(fake_->titles(), (std::vector<std::string>{"early", "late"}));
}

TEST_F(SystrayTest, ClicksReachOnlyAWaitingReceiver) {
  start();
  auto item = tray_->AddMenuItem("A", "");
  fake_->command(item->id());
  fake_->waitIdle();
  // Nobody waited: the click is gone.
  std::stop_source stop;
  // With the stop already requested, wait cannot block; Stopped instead of Click shows that the
  // earlier click was not kept.
  stop.request_stop();
  EXPECT_EQ(item->ClickedCh().wait(stop.get_token()), ClickQueue::Got::Stopped);

  std::atomic<int> got{0};
  std::jthread listener([&](std::stop_token st) {
    while (item->ClickedCh().wait(st) == ClickQueue::Got::Click) ++got;
  });
  fake_->post([&] {});  // the listener may still be on its way to wait
  // Repeated because a click that comes before the listener waits is lost.
  while (got == 0) {
    fake_->command(item->id());
    fake_->waitIdle();
    std::this_thread::sleep_for(1ms);
  }
  item->Remove();  // closes the queue: the listener ends
  listener.join();
  EXPECT_TRUE(item->ClickedCh().closed());
  EXPECT_TRUE(fake_->titles().empty());
}

TEST_F(SystrayTest, ResetMenuGivesNewIdsAndForgetsTheOldOnes) {
  start();
  auto a = tray_->AddMenuItem("A", "");
  tray_->AddSeparator();
  auto b = tray_->AddMenuItem("B", "");
  tray_->ResetMenu();
  EXPECT_TRUE(fake_->titles().empty());
  EXPECT_TRUE(a->ClickedCh().closed());
  EXPECT_TRUE(b->ClickedCh().closed());
  auto c = tray_->AddMenuItem("C", "");
  // A, the separator and B took 1, 2 and 3, and the count goes on over the reset, so C gets 4. A
  // late command for A then finds no entry instead of hitting C.
  EXPECT_GT(c->id(), b->id());
  EXPECT_EQ(fake_->titles(), std::vector<std::string>{"C"});
  fake_->command(a->id());
  fake_->waitIdle();
  EXPECT_EQ(linesWith("systray error: no menu item with ID " + std::to_string(a->id())), 1);
}

TEST_F(SystrayTest, IdsWrapWithinSixteenBitsAndSkipLiveOnes) {
  make();  // not ready: entries stay out of any menu, which keeps this quick
  auto first = tray_->AddMenuItem("kept", "");
  EXPECT_EQ(first->id(), 1u);
  std::uint32_t last = 0;
  // These 65534 entries take seq 2 to 65535, the last with id 65535. The next seq, 65536, maps to
  // the id still held by the first entry.
  for (int i = 0; i < 0xFFFF - 1; ++i) {
    auto it = tray_->AddMenuItem("x", "");
    last = it->id();
    it->Remove();
  }
  EXPECT_EQ(last, 0xFFFFu);
  // 1 is still in use: the next free id is 2.
  EXPECT_EQ(tray_->AddMenuItem("y", "")->id(), 2u);
}

TEST_F(SystrayTest, ClicksOnTheIconRunTheHookOrShowTheMenu) {
  start();
  std::atomic<int> left{0};
  fake_->rightClick();
  fake_->leftClick();
  fake_->waitIdle();
  EXPECT_EQ(fake_->tracked(), 2);
  tray_->SetOnTapped([&] { ++left; });
  std::atomic<int> right{0};
  tray_->SetOnSecondaryTapped([&] { ++right; });
  fake_->leftClick();
  fake_->rightClick();
  fake_->waitIdle();
  // Still 2: a hook takes the place of the menu. One call each shows that the two buttons are not
  // mixed up.
  EXPECT_EQ(fake_->tracked(), 2);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 1);
}

TEST_F(SystrayTest, ChoosingFromTheShownMenuReachesTheEntry) {
  start();
  auto item = tray_->AddMenuItem("A", "");
  std::atomic<bool> clicked{false};
  std::jthread listener([&](std::stop_token st) { clicked = item->ClickedCh().wait(st) == ClickQueue::Got::Click; });
  // The user picks the row while the menu is up; its command follows.
  fake_->onTrack([&] { fake_->command(item->id()); });
  // Shown again and again until the listener waits, as earlier choices are lost.
  while (!clicked) {
    ASSERT_TRUE(tray_->ShowMenu());
    fake_->waitIdle();
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(SystrayTest, EndOfSessionActsOnlyWhenTheSessionEnds) {
  start();
  fake_->endSession(false);
  fake_->waitIdle();
  EXPECT_TRUE(fake_->icon().shown);
  EXPECT_EQ(exits_, 0);
  fake_->endSession(true);
  fake_->waitIdle();
  EXPECT_FALSE(fake_->icon().shown);
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(fake_->loopEnded());  // the loop goes on until Quit
  // Quit tries the exit callback again, which has already run at the end of the session, so the
  // count stays at 1.
  stopLoop();
  EXPECT_EQ(exits_, 1);
}

// Both calls and the window's destruction try to run the callback; one of them gets through.
TEST_F(SystrayTest, QuitTwiceRunsTheExitCallbackOnce) {
  start();
  tray_->Quit();
  tray_->Quit();
  loop_.join();
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(fake_->windowDestroyed());
  EXPECT_FALSE(fake_->icon().shown);
}

TEST_F(SystrayTest, FailedSetUpReturnsAtOnce) {
  fake_->failInit();
  make();
  // Runs on the test's own thread: if Run went into the loop here, the test would hang.
  tray_->Run([this] { readyRan_ = true; }, nullptr);
  EXPECT_FALSE(tray_->ready());
  EXPECT_EQ(linesWith("systray error: unable to init instance: cannot register the window class"), 1);
  tray_->SetIcon("x");
  EXPECT_EQ(linesWith("systray error: unable to set icon: tray not ready yet"), 1);
}

TEST(SystrayNoBackend, NeverBecomesReady) {
  std::vector<std::string> lines;
  Systray tray(nullptr, {.log = [&](std::string_view l) { lines.emplace_back(l); }});
  tray.Run(nullptr, nullptr);
  EXPECT_FALSE(tray.ready());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("systray error: unable to init instance: ", 0), 0u);
  // Must leave the null backend alone, as no window was ever made.
  tray.Quit();
}

}  // namespace
}  // namespace corvane::tray
