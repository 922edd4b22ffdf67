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
#include <mutex>
#include <string>

#include "app/app.h"
#include "common/clock.h"
#include "common/error.h"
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
  mutable std::mutex mu_;  // leaf: host_, showTimer_
  std::shared_ptr<shell::Shell> host_;
  std::unique_ptr<common::Timer> showTimer_;
};

// App's operations in the bridge's form.
shell::CallFunc bridgeCall(App& app);

// Binds App to the host (window, events), runs the host until the program
// quits, and unbinds it.
[[nodiscard]] common::Status runShell(App& app, const std::shared_ptr<shell::Shell>& host);

}  // namespace corvane::app
