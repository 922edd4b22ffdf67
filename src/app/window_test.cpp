#include "app/window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// A host that records what App asks of it.
class FakeHost final : public shell::Shell {
 public:
  common::Status Run() override { return {}; }
  void Show() override {
    std::lock_guard l(mu);
    calls.push_back("show");
  }
  void Hide() override {
    std::lock_guard l(mu);
    calls.push_back("hide");
  }
  void Quit() override {
    std::lock_guard l(mu);
    calls.push_back("quit");
  }
  common::Result<std::string> OpenFileDialog(const shell::OpenFileOptions& o) override {
    std::lock_guard l(mu);
    calls.push_back("dialog " + o.title);
    return answer;
  }
  void Emit(std::string_view name, std::string json) override {
    std::lock_guard l(mu);
    calls.push_back("event " + std::string(name) + " " + json);
  }
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  common::Result<std::string> answer = std::string();
};

class WindowTest : public ::testing::Test {
 protected:
  void makeApp(bool autoStarted) {
    AppOptions o;
    o.baseDir = dir_.path();
    o.clock = &clock_;
    o.autoStarted = autoStarted;
    app_ = std::make_unique<App>(std::move(o));
    std::filesystem::create_directories(app_->dataDir());
    host_ = std::make_shared<FakeHost>();
    window().attach(host_);
  }
  WindowOps& window() { return *app_->find<WindowOps>(); }
  Reply call(std::string_view op) { return app_->ops().callText(op, "[]"); }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<App> app_;
  std::shared_ptr<FakeHost> host_;
};

TEST_F(WindowTest, FirstUIReadyShowsTheWindowOnce) {
  makeApp(false);
  ASSERT_TRUE(call("UIReady"));
  EXPECT_EQ(host_->taken(), (std::vector<std::string>{"event window-visible true", "show"}));
  app_->hideWindow();
  host_->taken();
  // Hidden to the tray: a later report does not bring it back.
  ASSERT_TRUE(call("UIReady"));
  EXPECT_TRUE(host_->taken().empty());
}

TEST_F(WindowTest, ShowAnywayOpensTheWindowWhenThePageNeverReports) {
  makeApp(false);
  window().showAnyway();
  clock_.advance(3900ms);
  EXPECT_TRUE(host_->taken().empty());
  clock_.advance(100ms);
  EXPECT_EQ(host_->taken(), (std::vector<std::string>{"event window-visible true", "show"}));
  ASSERT_TRUE(call("UIReady"));
  EXPECT_TRUE(host_->taken().empty());
}

TEST_F(WindowTest, AnAutoStartedCopyIsNotShownByThePage) {
  makeApp(true);
  window().showAnyway();
  ASSERT_TRUE(call("UIReady"));
  clock_.advance(10s);
  EXPECT_TRUE(host_->taken().empty());
  // The program's own show paths still work.
  app_->ShowWindow();
  EXPECT_EQ(host_->taken(), (std::vector<std::string>{"event window-visible true", "show"}));
}

TEST_F(WindowTest, PickAndClearBackground) {
  makeApp(false);
  clock_.setNow(common::fromUnixSeconds(1700000000));
  testing::TempDir pictures;
  std::ofstream(pictures.file("Sea.PNG"), std::ios::binary) << "png";
  std::ofstream(app_->dataDir() / "background-5.gif", std::ios::binary) << "old";

  // Cancelled: no name, nothing changes.
  auto r = call("PickBackground");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "\"\"");
  EXPECT_EQ(host_->taken(), (std::vector<std::string>{"dialog 选择背景图片"}));
  EXPECT_TRUE(std::filesystem::exists(app_->dataDir() / "background-5.gif"));

  host_->answer = common::pathToUtf8(pictures.file("Sea.PNG"));
  r = call("PickBackground");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "\"background-1700000000.png\"");
  EXPECT_FALSE(std::filesystem::exists(app_->dataDir() / "background-5.gif"));
  EXPECT_TRUE(std::filesystem::exists(app_->dataDir() / "background-1700000000.png"));

  host_->answer = common::fail("dialog broke");
  r = call("PickBackground");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dialog broke");

  ASSERT_TRUE(call("ClearBackground"));
  EXPECT_FALSE(std::filesystem::exists(app_->dataDir() / "background-1700000000.png"));
}

TEST_F(WindowTest, RunShellBindsEventsToTheHostOnlyWhileItRuns) {
  makeApp(false);
  window().detach();
  auto host = std::make_shared<FakeHost>();
  ASSERT_TRUE(runShell(*app_, host));
  app_->emitError("after");
  EXPECT_TRUE(host->taken().empty());
  EXPECT_EQ(window().host(), nullptr);
}

}  // namespace
}  // namespace corvane::app
