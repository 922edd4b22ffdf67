// The Windows pop-up starts its thread and window; without the WebView2
// binding in this build it then reports failure, so that the tray's
// native menu serves.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/desktop.h"
#include "shell/tray_popup.h"

namespace corvane::shell {
namespace {

TEST(WinPopupTest, WithoutTheWebViewThePopupFails) {
  std::mutex mu;
  std::vector<std::string> log;
  PopupOptions o;
  o.page = "<html></html>";
  o.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    log.emplace_back(line);
  };
  auto popup = std::make_shared<TrayPopup>(makePopupSurface(), std::move(o));
  auto shown = popup->Show("{}");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), kPopupUnavailable);
  EXPECT_TRUE(popup->failed());
  EXPECT_FALSE(popup->Show("{}"));
  std::lock_guard lock(mu);
  ASSERT_FALSE(log.empty());
  // On Windows the window comes up and the web view is what is missing.
  // Wine without a display server makes no top-level window at all, so
  // there the window is what fails; either way the native menu serves.
  EXPECT_TRUE(log.back() == "[tray menu] WebView2 could not be set up" ||
              log.back() == "[tray menu] CreateWindowEx failed")
      << log.back();
}

}  // namespace
}  // namespace corvane::shell
