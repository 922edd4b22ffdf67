/*
 * Runs the tray together with a core that connects and disconnects, and checks that tooltip, icon
 * file and menu rows follow. Each test makes the app, calls startTray to set the hooks and wait
 * for the first menu, then acts and moves the test clock until the tooltip changes. noCoreLeft
 * closes each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/run_testing.h"
#include "app/tray.h"
#include "common/files.h"
#include "common/utf8.h"
#include "tray/fake_backend.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

class TrayRunTest : public testing::RunFixture {
 protected:
  void TearDown() override {
    if (app_) app_->find<Tray>()->stopTray();
  }
  void startTray() {
    Tray* tray = app_->find<Tray>();
    // The hooks are set before startTray, which is when the tray needs them.
    tray->hooks().backend = [this] { return fake_->handle(); };
    tray->hooks().iconDir = folder_.path();
    tray->hooks().taskbarReady = [] { return true; };
    tray->startTray();
    // The first menu is built on a thread of its own; "退出" ends it.
    ASSERT_TRUE(testing::waitUntil([&] {
      auto t = fake_->titles();
      return tray->trayReady() && !t.empty() && t.back() == "退出";
    }));
  }
  std::uint32_t row(std::string_view title) const {
    for (const auto& r : fake_->menu()) {
      if (r.title == title) return r.id;
    }
    // 0 stands for a missing row; choose sends no click for it, and the tests use it to show that
    // a row is gone.
    return 0;
  }
  // Chooses the row until done holds (a click reaches only a waiting listener).
  template <class Pred>
  bool choose(std::string_view title, Pred done) {
    return testing::waitUntil([&] {
      // Looked up again on each pass, because a rebuilt menu gives its rows new ids.
      if (const std::uint32_t id = row(title)) {
        fake_->command(id);
        fake_->waitIdle();
      }
      std::this_thread::sleep_for(1ms);
      return done();
    });
  }
  std::string tooltip() const { return common::fromUtf16(fake_->icon().tooltip); }

  std::shared_ptr<tray::FakeBackend> fake_ = std::make_shared<tray::FakeBackend>();
};

TEST_F(TrayRunTest, RunningCoreShowsInIconTooltipAndMenu) {
  makeApp([](store::Settings& s) { s.systemProxy = true; });
  startTray();
  EXPECT_EQ(tooltip(), "Corvane · 未连接");

  ASSERT_TRUE(choose("启动代理", [&] { return app_->isRunning(); }));
  ASSERT_TRUE(testing::advanceUntil(folder_.clock(), [&] { return tooltip() != "Corvane · 未连接"; }));
  EXPECT_EQ(tooltip(), "Corvane · 系统代理 · Node 1");
  // Compares the bytes of the file, since the backend is given a path and not the image.
  EXPECT_EQ(common::readFile(fake_->icon().file).value(), trayIcons()->at("system"));
  EXPECT_NE(row("关闭代理"), 0u);
  EXPECT_EQ(row("启动代理"), 0u);

  ASSERT_TRUE(choose("关闭代理", [&] { return !app_->isRunning(); }));
  ASSERT_TRUE(testing::advanceUntil(folder_.clock(), [&] { return tooltip() == "Corvane · 未连接"; }));
  EXPECT_EQ(common::readFile(fake_->icon().file).value(), trayIcons()->at(""));
  EXPECT_TRUE(folder_.noCoreLeft());
}

TEST_F(TrayRunTest, PortsOnlyRunHasNoDot) {
  makeApp();  // no system proxy
  startTray();
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(testing::advanceUntil(folder_.clock(), [&] { return tooltip() != "Corvane · 未连接"; }));
  // With the system proxy off the tooltip names the ports only, and the icon is the same one the
  // disconnected state uses.
  EXPECT_EQ(tooltip(), "Corvane · 仅端口 · Node 1");
  EXPECT_EQ(common::readFile(fake_->icon().file).value(), trayIcons()->at(""));
  ASSERT_TRUE(call("Disconnect"));
  EXPECT_TRUE(folder_.noCoreLeft());
}

}  // namespace
}  // namespace corvane::app
