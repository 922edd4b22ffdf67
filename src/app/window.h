#pragma once
// The window's part of App: the host of the page (a shell::Shell) bound to
// App, and the operations that belong to the window rather than to the
// proxy: UIReady (the page has rendered), PickBackground and
// ClearBackground (the user's background picture).
//
//   auto& w = *app.find<WindowOps>();
//   shell::HeadlessShell host(bridgeCall(app), hooks);
//   return runShell(app, host);

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "shell/shell.h"

namespace corvane::app {

class WindowOps final : public Component {
 public:
  explicit WindowOps(App& app);
  ~WindowOps() override;

  // The first call of a copy not started with --minimized shows the window;
  // every other call does nothing.
  void UIReady();
  // The user picks a picture; it becomes the background file. The new
  // file's name, or "" when the user cancelled.
  [[nodiscard]] common::Result<std::string> PickBackground();
  // Removes every background file of the data folder.
  void ClearBackground();

  // After timings().showAnyway on App's clock, UIReady: the window opens
  // even when the page never reports. Start-up arms it for copies not
  // started with --minimized.
  void showAnyway();
  // Asks the host to quit (start-up's Quit calls it after marking the
  // program as quitting).
  void quitShell();

  // The host App's window and events go to while it runs.
  void attach(std::shared_ptr<shell::Shell> host);
  void detach();
  std::shared_ptr<shell::Shell> host() const;

 private:
  App& app_;
  std::atomic<bool> firstShow_{false};
  struct Bound {
    std::shared_ptr<shell::Shell> host;
    std::unique_ptr<common::Timer> showTimer;
  };
  mutable common::Locked<Bound> bound_;  // leaf
};

// App's operations in the bridge's form.
shell::CallFunc bridgeCall(App& app);

// The id of the program's single-instance lock.
inline constexpr std::string_view kSingleInstanceId = "corvane-7d0f3c4e-single-instance";

// What the program entry hands the window.
struct WindowStart {
  // Start-up, before-close, shut-down and second-start handlers.
  shell::Hooks hooks;
  // This copy's command line (after the program name), handed to a
  // running copy.
  std::vector<std::string> args;
  // The page's files; unset: the stand-in page.
  std::function<const shell::Asset*(std::string_view path)> assets;
};

// The desktop window's options for App: title, sizes, frameless and
// hidden at start, the background colour and Mica by the Windows build,
// the page and the background route, the single-instance lock, file drop.
shell::WindowOptions windowOptions(App& app, WindowStart start);

// Runs the program's window for App until the program quits; a copy that
// finds another one running hands its arguments over and returns at once.
// In the library corvane_app_desktop, so that only the desktop program
// links the window system.
[[nodiscard]] common::Status runWindow(App& app, WindowStart start);

// Binds App to the host (window, events), runs the host until the program
// quits, and unbinds it.
[[nodiscard]] common::Status runShell(App& app, const std::shared_ptr<shell::Shell>& host);

}  // namespace corvane::app
