// The tray pop-up in a real GTK window with WebKitGTK: the page is served
// from the pop-up's own scheme, draws when the program renders, reports
// through the message handler, and the window is shown. Needs a display
// server (scripts/with-display); skipped without one.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop.h"
#include "shell/tray_popup.h"
#include "testing/fake_clock.h"

namespace corvane::shell {
namespace {

// A page that answers as the menu page does, and says when it was shown.
constexpr char kPage[] = R"(<!doctype html><html><head><style>/*FONTS*/</style></head><body><script>
function post(m) { window.webkit.messageHandlers.corvaneMenu.postMessage(JSON.stringify(m)) }
window.tvk = {
  render(v, first, edge) { post({ a: 'ready' }); post({ a: 'drawn', v: String(v.n) + ' ' + edge }) },
  opened() { post({ a: 'opened' }) },
  live() {}, hidden() {},
}
</script></body></html>)";

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void add(std::string s) {
    {
      std::lock_guard l(mu);
      lines.push_back(std::move(s));
    }
    cv.notify_all();
  }
  // Waits until a line contains one of the texts; that line.
  std::string waitFor(std::vector<std::string> texts) {
    std::unique_lock l(mu);
    std::string found;
    cv.wait(l, [&] {
      for (const auto& line : lines) {
        for (const auto& t : texts) {
          if (line.find(t) != std::string::npos) {
            found = line;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
};

TEST(GtkPopupTest, ThePageLoadsDrawsAndTheWindowShows) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* why = std::getenv("CORVANE_NO_DISPLAY");
    GTEST_SKIP() << "no display server could be started: "
                 << (why ? why : "DISPLAY is not set; run under scripts/with-display (xvfb-run, Debian package xvfb)");
  }
  Seen seen;
  // Time stands still: the page is waited for however slow the machine is.
  testing::FakeClock clock;
  PopupOptions o;
  o.clock = &clock;
  o.page = kPage;
  o.onMessage = [&](std::string m) { seen.add(std::move(m)); };
  o.log = [&](std::string_view line) { seen.add(std::string(line)); };
  auto popup = std::make_shared<TrayPopup>(makePopupSurface(), std::move(o));

  std::string outcome;
  std::jthread opener([&] {
    if (auto s = popup->Show(R"({"n":7})"); !s) {
      seen.add("show failed: " + s.error().message());
    }
    outcome = seen.waitFor({R"("opened")", "show failed", "[tray menu]"});
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  gtk_main();
  opener.join();
  // The page hears "opened" only once the window was placed and shown (a
  // window manager may take the focus away again at once: not checked).
  EXPECT_EQ(outcome, R"({"a":"opened"})");
  // Drawn with the view, at the half of the screen the pointer is in.
  std::lock_guard l(seen.mu);
  EXPECT_TRUE(std::any_of(seen.lines.begin(), seen.lines.end(), [](const std::string& line) {
    return line == R"({"a":"drawn","v":"7 top"})" || line == R"({"a":"drawn","v":"7 bottom"})";
  })) << ::testing::PrintToString(seen.lines);
  popup->stop();
}

}  // namespace
}  // namespace corvane::shell
