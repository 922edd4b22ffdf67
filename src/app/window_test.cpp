/*
 * Drives the window operations through App's registry and checks what reaches a recording host, in
 * order. The fixture builds an App on a temporary folder and a fake clock, then attaches the host,
 * so timers fire and file names are stamped only as the test sets the time. Reading the record
 * also empties it, which lets each check cover just the calls since the one before.
 */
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
  // Returns at once, so runShell goes straight from attaching to detaching.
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
    // Leaves an empty list behind, so a second call returns only newer entries.
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  common::Result<std::string> answer = std::string();
};

class WindowTest : public ::testing::Test {
 protected:
  // Must run before window() or call() is used, since app_ is null until then. The data folder is
  // created here because the background tests write straight into it.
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
  // Drops the entries made by hiding, so that the check below sees only what the second report
  // causes.
  host_->taken();
  // Hidden to the tray: a later report does not bring it back.
  ASSERT_TRUE(call("UIReady"));
  EXPECT_TRUE(host_->taken().empty());
}

TEST_F(WindowTest, ShowAnywayOpensTheWindowWhenThePageNeverReports) {
  makeApp(false);
  window().showAnyway();
  // The delay is 4000 ms here: nothing may happen at 3900, and the next 100 complete it.
  clock_.advance(3900ms);
  EXPECT_TRUE(host_->taken().empty());
  clock_.advance(100ms);
  EXPECT_EQ(host_->taken(), (std::vector<std::string>{"event window-visible true", "show"}));
  // The timer has already used the single first show, so a late report from the page adds nothing.
  ASSERT_TRUE(call("UIReady"));
  EXPECT_TRUE(host_->taken().empty());
}

// Both the page's report and the timer end in UIReady, which returns early for such a copy; ten
// seconds is well past the delay.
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
  // The clock's seconds become part of the stored file's name, so a fixed time makes the name
  // predictable.
  clock_.setNow(common::fromUnixSeconds(1700000000));
  testing::TempDir pictures;
  std::ofstream(pictures.file("Sea.PNG"), std::ios::binary) << "png";
  // An earlier background with another extension, to show that a cancelled pick keeps it and a
  // completed one removes it.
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
  // Sea.PNG at 1700000000 gives background-1700000000.png: the original name is dropped and the
  // extension is lowercased.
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
  // makeApp has already attached a host; this starts the test from the unbound state.
  window().detach();
  auto host = std::make_shared<FakeHost>();
  ASSERT_TRUE(runShell(*app_, host));
  // Emitted after the run has ended, so it must not reach the host, which is no longer the event
  // sink.
  app_->emitError("after");
  EXPECT_TRUE(host->taken().empty());
  EXPECT_EQ(window().host(), nullptr);
}

TEST_F(WindowTest, WindowOptionsFollowTheWindowsBuild) {
  struct Case {
    std::uint32_t build;
    bool mica;
  };
  // 22620 and 22621 sit on either side of the change, and build 0 must also go without Mica.
  for (const Case c : {Case{0, false}, Case{19045, false}, Case{22620, false}, Case{22621, true}, Case{26100, true}}) {
    AppOptions o;
    o.baseDir = dir_.path();
    o.clock = &clock_;
    o.windowsBuild = [b = c.build] { return b; };
    App app(std::move(o));
    WindowStart start;
    start.args = {"--minimized"};
    const auto w = windowOptions(app, std::move(start));
    EXPECT_EQ(w.title, "Corvane");
    EXPECT_EQ(w.width, 1080);
    EXPECT_EQ(w.height, 680);
    EXPECT_EQ(w.minWidth, 920);
    EXPECT_EQ(w.minHeight, 620);
    EXPECT_TRUE(w.frameless);
    EXPECT_TRUE(w.startHidden);
    EXPECT_TRUE(w.fileDrop);
    EXPECT_EQ(w.singleInstanceId, "corvane-7d0f3c4e-single-instance");
    EXPECT_EQ(w.args, std::vector<std::string>{"--minimized"});
    EXPECT_EQ(w.mica, c.mica) << c.build;
    EXPECT_EQ(w.translucent, c.mica) << c.build;
    const shell::Colour want = c.mica ? shell::Colour{0, 0, 0, 0} : shell::Colour{250, 241, 246, 255};
    EXPECT_EQ(w.background.r, want.r) << c.build;
    EXPECT_EQ(w.background.g, want.g) << c.build;
    EXPECT_EQ(w.background.b, want.b) << c.build;
    EXPECT_EQ(w.background.a, want.a) << c.build;
    // The page's own files first, the background route for the rest.
    ASSERT_TRUE(w.assets);
    EXPECT_NE(w.assets("index.html"), nullptr);
    shell::Request req;
    req.path = "/tvk-background/background-1.png";
    // The same request gives 404 and then 200 once the file exists, so the route looks at the
    // folder on each request.
    EXPECT_EQ(w.fallback(req).status, 404);
    std::filesystem::create_directories(app.dataDir());
    std::ofstream(app.dataDir() / "background-1.png", std::ios::binary) << "png";
    EXPECT_EQ(w.fallback(req).status, 200);
    // The rounds share one base folder; a file left here would break the 404 check of the next
    // round.
    std::filesystem::remove(app.dataDir() / "background-1.png");
    // The bridge reaches App's operations.
    auto state = w.call("GetState", json::array());
    ASSERT_TRUE(state);
    EXPECT_NE(state->find("\"version\":\"2.6.4\""), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::app
