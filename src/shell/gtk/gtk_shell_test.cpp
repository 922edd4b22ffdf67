// The desktop host in a real window: started hidden, the stand-in page
// loads, asks GetState through the bridge and reports UIReady, and the
// window is shown. Needs a display server: run under scripts/with-display
// (xvfb-run); without one the test is skipped and says why.
#include "shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/page.h"
#include "testing/temp_dir.h"

namespace corvane::shell {
namespace {

// Log shared by the host's callbacks, the watcher thread and the test body; mu guards calls.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void add(std::string s) {
    {
      // The lock ends before notify_all, so a woken waiter does not at once block on mu.
      std::lock_guard l(mu);
      calls.push_back(std::move(s));
    }
    cv.notify_all();
  }
  void waitFor(const std::string& s) {
    std::unique_lock l(mu);
    // The whole log is searched, so an entry added before the wait began is found too. There is no
    // time limit.
    cv.wait(l, [&] { return std::find(calls.begin(), calls.end(), s) != calls.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return calls;
  }
};

TEST(GtkShellTest, LoadsThePageCallsThroughTheBridgeAndShowsTheWindow) {
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // test can skip.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* why = std::getenv("CORVANE_NO_DISPLAY");
    GTEST_SKIP() << "no display server could be started: "
                 << (why ? why : "DISPLAY is not set; run under scripts/with-display (xvfb-run, Debian package xvfb)");
  }
  testing::TempDir storage;
  Seen seen;
  std::shared_ptr<GtkShell> host;

  WindowOptions o;
  o.title = "Corvane";
  o.width = 640;
  o.height = 400;
  o.frameless = true;
  o.startHidden = true;
  o.storageDir = storage.path();
  o.assets = placeholderAsset;
  // Captures host by reference because host is assigned only after the options are complete; the
  // callback needs it once Run is going.
  o.call = [&](std::string_view name, const json& args) -> Reply {
    if (name == "GetState") {
      seen.add("GetState");
      return std::string(R"({"version":"test","running":false})");
    }
    if (name == "UIReady") {
      EXPECT_FALSE(host->shown()) << "the window must stay hidden until the page reports";
      seen.add("UIReady");
      host->Show();
      return std::string("null");
    }
    return common::fail("unknown operation " + common::jsonQuote(name));
  };
  o.hooks.startup = [&] { seen.add("startup"); };
  o.hooks.shutdown = [&] { seen.add("shutdown"); };
  host = std::make_shared<GtkShell>(std::move(o));

  // Run keeps the test's own thread until the loop ends, so another thread must ask it to quit.
  // The order is UIReady, window on screen, "shown" logged, Quit.
  std::jthread watcher([&] {
    seen.waitFor("UIReady");
    host->waitShown();
    seen.add("shown");
    host->Quit();
  });
  auto result = host->Run();
  ASSERT_TRUE(result) << result.error().message();
  watcher.join();
  const auto calls = seen.all();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "GetState"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "shown"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "startup"), calls.end());
  // "shown" is logged before Quit is called, so a last entry of "shutdown" proves the hook ran
  // after everything else.
  EXPECT_EQ(calls.back(), "shutdown");
}

}  // namespace
}  // namespace corvane::shell
