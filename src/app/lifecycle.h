#pragma once
// The life of the desktop program once its window shell runs: the start-up
// handler (store, language, logs, leftovers, the connect decision), the
// connect at start with its retries after a log-on, the autostart records,
// closing the window, a second start, quitting and the shut-down handler.
//
// Operations: Quit, CloseWindow, RestartAsAdmin.
//
// The window shell calls startup, beforeClose, shutdown and onSecondInstance
// (apps/corvane/main.cpp hands them over). Other parts of the program add
// their start-up and shut-down steps through LifecycleHooks, set while App
// is built; an unset hook is a step that does nothing.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/autostart_log.h"
#include "app/tasks.h"
#include "common/error.h"
#include "common/sleep.h"  // sleepFor, which the parts of App use for their pauses
#include "shell/shell.h"
#include "store/settings.h"
#include "store/sorting.h"

namespace corvane::app {

struct LifecycleHooks {
  // A native error dialog; unset: the text goes to standard error.
  std::function<void(std::string_view title, std::string_view text)> errorDialog;
  // Asks the window shell to quit (it then asks beforeClose, closes the
  // window, ends its loop and calls shutdown). Unset: the window's.
  std::function<void()> quitShell;
  // The system's temporary folder; unset: the standard library's answer.
  std::function<std::filesystem::path()> tempDir;
  // Start-up steps, in this order.
  std::function<void()> afterUpdate;                              // finish a self-update that started this copy
  std::function<std::string(const store::Profile&)> guessRegion;  // a node's region from its name
  std::function<void(const store::Settings& from, const store::Settings& to)> applyLogFile;
  std::function<void()> startTray;
  std::function<void()> startHotkeys;
  std::function<void()> removeLeftovers;
  // Each runs on a task of its own (rule sets, the service probe, the
  // background loop).
  std::vector<std::function<void(std::stop_token)>> startTasks;
  // The end-of-log-on handler; registered with the system when set.
  std::function<void()> onSessionEnd;
  // Shows the window after a while if the page never reports. Unset: the
  // window's.
  std::function<void()> showAnyway;
  // Whether the tray icon is up.
  std::function<bool()> trayReady;
  // Shut-down steps.
  std::function<void()> removeTray;
  std::function<void()> closeLogFile;
  // Starts an elevated copy; unset: the platform's.
  std::function<common::Status()> restartAsAdmin;
};

// What start-up does about connecting, first match wins.
enum class ConnectDecision {
  Locked,       // --minimized, the node file is password-protected
  NoNode,       // --minimized, connect at log-on wanted, no node selected
  AutoConnect,  // --minimized, connect at log-on: record "started", connect
  StartedOnly,  // --minimized, no connect at log-on: record "started"
  Connect,      // --reconnect, or connect on start with a selected node
  None,
};

ConnectDecision connectDecision(bool minimized, bool reconnect, bool locked, const store::Settings& s,
                                std::int64_t selectedId);

class Lifecycle final : public Component {
 public:
  explicit Lifecycle(App& app);
  ~Lifecycle() override;
  void stop() override;

  LifecycleHooks& hooks() { return hooks_; }

  // ---- Called by the window shell ---------------------------------------------

  // Runs on a task of the shell's while its loop runs.
  void startup();
  // True keeps the window (it was hidden instead of closed).
  bool beforeClose();
  // After the shell's loop has ended.
  void shutdown();
  void onSecondInstance(const std::vector<std::string>& args, std::string_view cwd);

  // The process's exit code once the shell has returned: 1 when start-up
  // could open no store at all.
  int exitCode() const { return exitCode_.load(); }

  // ---- Exported ------------------------------------------------------------------

  void Quit();
  void CloseWindow();
  [[nodiscard]] common::Status RestartAsAdmin();

  // ---- For other parts -----------------------------------------------------------

  // The connect at start; retries twice (5 s, 15 s) when started at log-on.
  void autoConnect(std::stop_token stop = {});
  // Sets this run's autostart record (one per run, replaced as it moves on).
  void recordAutoStart(std::string_view result, std::string_view detail);
  // Notes that an autostart entry was just made.
  void autoStartEnabled();
  // recordAutoStart, logs the detail, shows the window.
  void autoStartFailed(std::string_view result, std::string_view detail);
  // With autostart on and no record of this boot 180 s after it, adds a
  // "missed" record.
  void checkMissedAutoStart(std::stop_token stop = {});
  AutoStartLog readAutoStartLog() const;
  // Under autoLogMu; a failing write is silent (the next record tries again).
  void updateAutoStartLog(const std::function<void(AutoStartLog&)>& change);
  std::int64_t autoStartAt() const { return autoStartAt_.load(); }

  std::filesystem::path autoStartFile() const;

 private:
  // Opens the store on the data folder, else on the temporary folder; null
  // when neither opens.
  std::shared_ptr<store::Store> openStore();
  // Corvane inside the temporary folder (per user and private on Linux).
  common::Result<std::filesystem::path> fallbackDir() const;
  void errorDialog(std::string_view text);

  App& app_;
  LifecycleHooks hooks_;
  std::atomic<std::int64_t> autoStartAt_{0};  // written under autoLogMu
  std::atomic<int> exitCode_{0};
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

// The window shell's start-up, before-close, shut-down and second-start
// handlers for this program's life.
shell::Hooks shellHooks(Lifecycle& life);

}  // namespace corvane::app
