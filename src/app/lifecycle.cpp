/*
 * Takes the program from start to end: opens the store, connects if the start calls for it, keeps
 * the record of log-on starts, and stops everything in order. Startup puts the store in place
 * before the hooks and tasks that depend on it, then lets one pure function decide about
 * connecting. Waiting work runs as tasks with stop tokens, so shutdown can end it before the
 * connection is stopped. The moment of the first log-on record is shared between the start, a
 * second instance and the check for a missed start.
 */
#include "app/lifecycle.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/connection.h"
#include "app/window.h"
#include "common/files.h"
#include "common/format.h"
#include "common/sleep.h"
#include "common/version.h"
#include "i18n/i18n.h"
#include "platform/elevation.h"
#include "platform/session.h"
#include "store/store.h"
#include "sys/proxy.h"

namespace corvane::app {

using i18n::T;
using namespace std::chrono_literals;

namespace {

// On the command line of a second instance this marks a start at log-on, which must not bring up
// the window.
constexpr std::string_view kMinimizedFlag = "--minimized";
// The waits before the two retries of a connect at log-on.
constexpr common::Duration kAutoConnectRetries[] = {5s, 15s};
// A start at log-on that left no record this long after boot was missed.
constexpr auto kMissedAfterBoot = 180s;
// A record this close before the boot still belongs to it.
constexpr auto kBootSlack = 60s;
// The elevated copy waits for this one; it quits a moment after the start.
constexpr auto kQuitAfterElevated = 200ms;
constexpr std::string_view kTempFolder = "Corvane";

}  // namespace

// The first match wins, so the order matters. A minimized start with a locked store is Locked
// whatever the settings say. Minimized with autoStartConnect and selectedId 0 gives NoNode, with
// selectedId 5 AutoConnect. A reconnect needs no selected node to give Connect, while
// connectOnStart does.
ConnectDecision connectDecision(bool minimized, bool reconnect, bool locked, const store::Settings& s,
                                std::int64_t selectedId) {
  if (minimized && locked) return ConnectDecision::Locked;
  if (minimized && s.autoStartConnect && selectedId == 0) return ConnectDecision::NoNode;
  if (minimized && s.autoStartConnect) return ConnectDecision::AutoConnect;
  if (minimized) return ConnectDecision::StartedOnly;
  if (reconnect || (s.connectOnStart && selectedId != 0)) return ConnectDecision::Connect;
  return ConnectDecision::None;
}

Lifecycle::Lifecycle(App& app) : app_(app) {
  // A fault in a background task ends up in the log. The function holds the app by reference, so
  // the app has to outlive the tasks.
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  Registry& ops = app.ops();
  ops.add("Quit", [this] { Quit(); });
  ops.add("CloseWindow", [this] { CloseWindow(); });
  ops.add("RestartAsAdmin", [this] { return RestartAsAdmin(); });
}

// The tasks hold this, so they are stopped before the members go.
Lifecycle::~Lifecycle() { stop(); }

void Lifecycle::stop() { tasks_.stopAll(); }

// ---- Start-up ------------------------------------------------------------------

void Lifecycle::errorDialog(std::string_view text) {
  if (hooks_.errorDialog) {
    hooks_.errorDialog("Corvane", text);
  } else {
    // The text need not end in a zero byte, so its length is passed along with the pointer.
    std::fprintf(stderr, "Corvane: %.*s\n", static_cast<int>(text.size()), text.data());
  }
}

common::Result<std::filesystem::path> Lifecycle::fallbackDir() const {
  std::error_code ec;
  // With the hook in place ec stays clear, so the test below concerns only the system's own
  // lookup.
  std::filesystem::path tmp = hooks_.tempDir ? hooks_.tempDir() : std::filesystem::temp_directory_path(ec);
  if (ec) return common::fail("temp folder: " + ec.message());
#ifdef _WIN32
  // The temporary folder of a Windows account is its own already.
  return tmp / kTempFolder;
#else
  // /tmp is shared: a folder of this user's alone, which nobody else may
  // have made for us in advance.
  const std::filesystem::path dir = tmp / (std::string(kTempFolder) + "-" + std::to_string(::getuid()));
  // A folder that already exists is no failure yet, since an earlier run may have made it. Whether
  // it may be used is decided by the check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::fail("mkdir " + common::pathToUtf8(dir) + ": " + std::generic_category().message(errno));
  }
  struct stat st {};
  // lstat doesn't follow a symbolic link, so a link under this name fails the directory test. The
  // mask 077 covers all rights of group and others: mode 0700 gives 0 and passes, 0755 gives 055
  // and is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return common::fail(common::sprintf(T("临时文件夹 %s 不属于当前用户"), common::pathToUtf8(dir)));
  }
  return dir;
#endif
}

// Tries the data folder, then the fallback folder. The user is told of the first failure even if
// the fallback works, because the program then runs on a different store. Null means both failed.
std::shared_ptr<store::Store> Lifecycle::openStore() {
  auto st = store::Store::Open(app_.dataDir());
  if (st) return *st;
  errorDialog(T("读取配置失败: ") + st.error().message());
  auto dir = fallbackDir();
  // A failure to open the fallback store is put into dir, so the last dialog reports whichever of
  // the two steps failed.
  if (dir) {
    if (auto fallback = store::Store::Open(*dir))
      return *fallback;
    else
      dir = common::fail(fallback.error());
  }
  errorDialog(T("读取配置失败: ") + dir.error().message());
  return nullptr;
}

void Lifecycle::startup() {
  auto st = openStore();
  if (!st) {
    // Nothing to work on: the program ends with an error.
    exitCode_ = 1;
    Quit();
    return;
  }
  app_.setStore(st);
  if (hooks_.afterUpdate) hooks_.afterUpdate();
  if (hooks_.guessRegion) {
    // The hook is copied into the function, which therefore doesn't depend on hooks_ later. A
    // country already in the profile wins over the guess.
    st->SetRegionFunc(
        [guess = hooks_.guessRegion](const store::Profile& p) { return p.country.empty() ? guess(p) : p.country; });
  }
  const store::Settings settings = st->Settings();
  // Set before the first log lines and dialogs below, so that they appear in the user's language.
  i18n::SetLang(settings.language);
  // A page that loaded before the store opened shows an empty library and
  // default settings until it hears of the real ones.
  app_.emitState();
  if (hooks_.applyLogFile) hooks_.applyLogFile(store::Settings{}, settings);
  if (hooks_.startTray) hooks_.startTray();
  if (hooks_.startHotkeys) hooks_.startHotkeys();
  app_.logs().setOnFlush([&app = app_](const LogBatch& batch) { app.emitValue("logs", batch); });

  // A proxy left pointing at our own listener by a crash goes.
  sys::SystemProxy& proxy = app_.systemProxy();
  // Clean-up after an earlier run is best effort: each failure is logged and the start goes on.
  if (auto cleared = proxy.ClearSystemProxy(proxyAddr(settings)); !cleared) app_.log(cleared.error().message());
  if (auto removed = proxy.SetProxyCleanup(""); !removed) app_.log(removed.error().message());
  if (hooks_.removeLeftovers) hooks_.removeLeftovers();

  app_.log("Corvane " + std::string(kVersion) + T(" 已启动"));
  std::error_code ec;
  // A missing core is only reported; the program stays usable without it.
  if (!std::filesystem::exists(app_.corePath(), ec)) {
    app_.log(T("未找到内核: ") + common::pathToUtf8(std::filesystem::absolute(app_.corePath(), ec)));
  }
  for (const auto& fn : hooks_.startTasks) tasks_.spawn(fn);
  if (hooks_.onSessionEnd) platform::OnSessionEnd(hooks_.onSessionEnd);

  switch (connectDecision(app_.autoStarted(), app_.reconnect(), st->Locked(), settings, st->SelectedID())) {
    case ConnectDecision::Locked: autoStartFailed(kAutoLocked, ""); break;
    case ConnectDecision::NoNode: autoStartFailed(kAutoNoNode, ""); break;
    case ConnectDecision::AutoConnect:
      // Recorded before the connect is tried, so the start leaves a trace even if the program ends
      // during the attempts. autoConnect later changes this same record to the outcome.
      recordAutoStart(kAutoStarted, "");
      tasks_.spawn([this](std::stop_token stop) { autoConnect(stop); });
      break;
    case ConnectDecision::StartedOnly: recordAutoStart(kAutoStarted, ""); break;
    case ConnectDecision::Connect: tasks_.spawn([this](std::stop_token stop) { autoConnect(stop); }); break;
    case ConnectDecision::None: break;
  }

  // Only a start by hand can find that the one at log-on was missed, and only such a start shows
  // the window.
  if (!app_.autoStarted()) {
    tasks_.spawn([this](std::stop_token stop) { checkMissedAutoStart(stop); });
    if (hooks_.showAnyway) {
      hooks_.showAnyway();
    } else if (auto* window = app_.find<WindowOps>()) {
      window->showAnyway();
    }
  }
}

// Connects at once and, for a log-on start only, tries again after 5 s and after a further 15 s:
// three attempts at most. A start by hand logs its failure and stops there. Only the final outcome
// of a log-on start is recorded.
void Lifecycle::autoConnect(std::stop_token stop) {
  Connection* conn = app_.find<Connection>();
  common::Status result = conn->Connect();
  if (!app_.autoStarted()) {
    if (!result) app_.log(T("自动连接失败: ") + result.error().message());
    return;
  }
  for (common::Duration wait : kAutoConnectRetries) {
    // A running connection counts as success even if this attempt failed, since it may have been
    // made elsewhere in the meantime.
    if (result || app_.isRunning()) {
      result = {};
      break;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    app_.log(common::sprintf(T("开机自启后自动连接失败，%d 秒后重试: %s"), seconds, result.error().message()));
    if (!sleepFor(app_.clock(), wait, stop)) return;  // the program ends
    // Checked again after the wait, so that a connection made during it isn't disturbed by another
    // Connect.
    if (app_.isRunning()) {
      result = {};
      break;
    }
    result = conn->Connect();
  }
  if (!result) {
    autoStartFailed(kAutoFailed, result.error().message());
  } else {
    recordAutoStart(kAutoConnected, "");
  }
}

// ---- Autostart records ----------------------------------------------------------------

std::filesystem::path Lifecycle::autoStartFile() const { return app_.dataDir() / kAutoStartFile; }

AutoStartLog Lifecycle::readAutoStartLog() const { return app::readAutoStartLog(autoStartFile()); }

// The lock spans reading, changing and writing the file, so two updates can't overwrite each
// other's records. The change runs under this lock and must not call back into this function.
void Lifecycle::updateAutoStartLog(const std::function<void(AutoStartLog&)>& change) {
  std::lock_guard lock(app_.autoLogMu());
  // A failed write leaves the old file; the next record writes it again.
  (void)app::updateAutoStartLog(autoStartFile(), change);
}

void Lifecycle::recordAutoStart(std::string_view result, std::string_view detail) {
  updateAutoStartLog([&](AutoStartLog& log) {
    // The first record fixes the time that identifies this run; later calls find their record by
    // it and change the result in place. So one log-on start goes from started to connected or
    // failed without adding lines.
    if (autoStartAt_.load() == 0) autoStartAt_ = common::unixSeconds(app_.clock().now());
    const std::int64_t at = autoStartAt_.load();
    // A record of a missed start is never taken for this run's own, even if both carry the same
    // second.
    auto mine = std::find_if(log.records.begin(), log.records.end(),
                             [&](const AutoStartRecord& r) { return r.at == at && r.result != kAutoMissed; });
    if (mine != log.records.end()) {
      mine->result = result;
      mine->detail = detail;
    } else {
      log.records.insert(log.records.begin(), AutoStartRecord{at, std::string(result), std::string(detail)});
    }
  });
}

void Lifecycle::autoStartEnabled() {
  updateAutoStartLog([&](AutoStartLog& log) { log.enabledAt = common::unixSeconds(app_.clock().now()); });
}

// Shows the window because a log-on start is otherwise hidden and the user would not learn of the
// failure.
void Lifecycle::autoStartFailed(std::string_view result, std::string_view detail) {
  recordAutoStart(result, detail);
  if (!detail.empty()) app_.log(T("开机自启后自动连接失败: ") + std::string(detail));
  app_.ShowWindow();
}

void Lifecycle::checkMissedAutoStart(std::stop_token stop) {
  auto st = app_.storeIfOpen();
  if (!st || !st->Settings().autoStart || app_.autoStarted()) return;
  const common::SysTime boot = app_.bootTime();
  if (boot == common::SysTime{}) return;  // unknown
  const common::SysTime due = boot + kMissedAfterBoot;
  // Gives the log-on start time to happen before calling it missed. Started 50 s after boot, this
  // waits the other 130 s; started later than 180 s, it goes on at once.
  if (const auto now = app_.clock().now(); now < due) {
    if (!sleepFor(app_.clock(), due - now, stop)) return;
  }
  // Both can have changed during the wait: the setting may be off by now, or a log-on start may
  // have reached this instance and been recorded.
  if (!st->Settings().autoStart || autoStartAt_.load() != 0) return;
  const std::int64_t bootAt = common::unixSeconds(boot);
  const std::int64_t slack = std::chrono::duration_cast<std::chrono::seconds>(kBootSlack).count();
  updateAutoStartLog([&](AutoStartLog& log) {
    // A boot from before autostart was turned on can't have missed it, and without a known time of
    // enabling nothing is claimed.
    if (log.enabledAt == 0 || bootAt < log.enabledAt) return;
    for (const auto& r : log.records) {
      // With a boot at 1000 the limit is 940, so a record at 950 still counts as this boot's. A
      // missed record is stored at bootAt itself, so later checks for the same boot find it and
      // add no second one.
      if (r.at >= bootAt - slack) return;
    }
    log.records.insert(log.records.begin(), AutoStartRecord{bootAt, std::string(kAutoMissed), ""});
  });
}

// ---- Window, second start, quitting --------------------------------------------------

bool Lifecycle::beforeClose() {
  // Once quitting has begun the window must not be hidden again, or the program could not end.
  // True is returned only after the window was hidden.
  if (app_.state().read()->quitting) return false;
  auto st = app_.storeIfOpen();
  if (!st) return false;
  // Without a working tray icon a hidden window could not be brought back from there, so the
  // setting alone isn't enough.
  if (st->Settings().closeToTray && hooks_.trayReady && hooks_.trayReady()) {
    app_.hideWindow();
    return true;
  }
  return false;
}

void Lifecycle::onSecondInstance(const std::vector<std::string>& args, std::string_view) {
  if (std::find(args.begin(), args.end(), kMinimizedFlag) != args.end()) {
    // This run already has a record of its log-on start, and a second one must not replace its
    // result.
    if (autoStartAt_.load() != 0) return;
    recordAutoStart(kAutoStarted, T("Corvane 已经在运行"));
    return;
  }
  app_.ShowWindow();
}

void Lifecycle::Quit() {
  // Set before the shell is asked to quit, because beforeClose reads it to let the window close.
  // The write access ends with this statement, so the shell call runs without it.
  app_.state().write()->quitting = true;
  if (hooks_.quitShell) {
    hooks_.quitShell();
  } else if (auto* window = app_.find<WindowOps>()) {
    window->quitShell();
  }
}

void Lifecycle::CloseWindow() {
  auto st = app_.storeIfOpen();
  if (st && st->Settings().closeToTray && hooks_.trayReady && hooks_.trayReady()) {
    app_.hideWindow();
    return;
  }
  Quit();
}

common::Status Lifecycle::RestartAsAdmin() {
  auto started = hooks_.restartAsAdmin ? hooks_.restartAsAdmin() : platform::RestartAsAdmin();
  // If the elevated copy didn't start, this one goes on running and the caller gets the error.
  if (!started) return started;
  tasks_.spawn([this](std::stop_token stop) {
    // Quitting from a task lets the operation return its answer first. If the wait is cut short
    // the program is ending already, so Quit is not called.
    if (sleepFor(app_.clock(), kQuitAfterElevated, stop)) Quit();
  });
  return {};
}

// The hooks hold a reference to life, which must stay alive as long as the shell may call them.
shell::Hooks shellHooks(Lifecycle& life) {
  shell::Hooks h;
  h.startup = [&life] { life.startup(); };
  h.beforeClose = [&life] { return life.beforeClose(); };
  h.shutdown = [&life] { life.shutdown(); };
  h.secondInstance = [&life](std::vector<std::string> args, std::string cwd) { life.onSecondInstance(args, cwd); };
  return h;
}

// ---- Shut-down ------------------------------------------------------------------------------

void Lifecycle::shutdown() {
  // A connect at start still waiting to retry must not connect after the
  // core was stopped below.
  tasks_.stopAll();
  // Held from here to the end, so no operation under the same lock can start between stopping the
  // connection and flushing the store. The tasks are stopped before it is taken, as one of them
  // might be waiting for it.
  std::lock_guard op(app_.opMu());
  std::function<void()> cancelTest;
  {
    auto s = app_.state().write();
    // Copied under the state lock and called after it is released, since the ending test needs
    // that lock to clear the slot.
    cancelTest = s->testCancel;  // the test clears the slot itself when it ends
  }
  if (cancelTest) cancelTest();
  if (Connection* conn = app_.find<Connection>()) conn->stopLocked();
  if (auto st = app_.storeIfOpen()) {
    // Flushed after the connection has stopped, so changes made while stopping are saved too. A
    // failure can only be logged, and the log file is closed last for that reason.
    if (auto flushed = st->Flush(); !flushed) app_.log(flushed.error().message());
  }
  if (hooks_.removeTray) hooks_.removeTray();
  if (hooks_.closeLogFile) hooks_.closeLogFile();
}

}  // namespace corvane::app
