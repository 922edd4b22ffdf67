/*
 * Builds the application object from its options, with system defaults for what the caller leaves
 * out, and gives the components their shared services: folders, log, events, the store and a
 * snapshot of the state. The constructor loads the place table and hooks operation faults into the
 * log before it installs the components, so they start with a working App. What a host attaches is
 * copied out under its lock and called after that lock is released. Threads that need the store
 * sleep on a shared slot until setStore() fills it or a timer on App's clock ends the wait.
 */
#include "app/app.h"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/format.h"
#include "common/url.h"
#include "common/version.h"
#include "geo/places.h"
#include "i18n/i18n.h"
#include "logfile/os_file.h"
#include "platform/desktop.h"
#include "platform/shell_open.h"
#include "service/client.h"
#include "store/store.h"
#include "sys/proxy.h"

namespace corvane::app {

using i18n::T;

namespace {

#ifdef _WIN32
constexpr char kCoreExe[] = "sing-box.exe";
#else
constexpr char kCoreExe[] = "sing-box";
#endif

// Entries of an import that are logged one by one; the rest are counted.
constexpr std::size_t kSkipLogged = 20;
// Windows 11 builds above this one draw the Mica backdrop.
constexpr std::uint32_t kMicaBuild = 22620;

std::string fullPath(const std::filesystem::path& p) {
  // With an error code, a path that cannot be made absolute does not throw; it is then shown as
  // given.
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return common::pathToUtf8(ec ? p : abs);
}

// The place table behind country guesses (policy groups by country, node
// regions) is carried inside the program; one load serves every App.
void loadPlaces() {
  // The callable returns normally even when loading fails, so a failure is printed once and not
  // tried again by a later App.
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto s = geo::LoadPlaces(geo::EmbeddedPlaces()); !s) {
      std::fprintf(stderr, "places: %s\n", s.error().message().c_str());
    }
  });
}

}  // namespace

// logs_ is built from clock_ and timings_, so the class must keep declaring those two before it.
App::App(AppOptions opts)
    : baseDir_(opts.baseDir.empty() ? std::filesystem::path(".") : std::move(opts.baseDir)),
      clock_(opts.clock ? opts.clock : &common::systemClock()),
      timings_(opts.timings),
      opener_(opts.opener ? opts.opener : &platform::systemShellOpener()),
      isElevated_(std::move(opts.isElevated)),
      windowsBuild_(std::move(opts.windowsBuild)),
      systemProxy_(opts.systemProxy ? opts.systemProxy : &sys::systemProxy()),
      service_(opts.service ? opts.service : &service::defaultClient()),
      bootTime_(std::move(opts.bootTime)),
      autoStarted_(opts.autoStarted),
      reconnect_(opts.reconnect),
      logs_(kLogLines, *clock_, timings_.logBatch) {
  loadPlaces();
  // logs_ is declared before ops_ and so outlives the registry that holds this callback.
  ops_.setFaultFunc(
      [this](std::string_view op, std::string_view what) { log(common::sprintf(T("操作 %s 出错：%s"), op, what)); });
  installComponents();
}

// componentIndex_ is not updated while components are popped, so a component's destructor must not
// use find() for one installed after its own.
App::~App() {
  // Every component's tasks end before any component goes; then the last
  // installed goes first, so each outlives those built after it (which may
  // have found it when they were built).
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->stop();
  while (!components_.empty()) components_.pop_back();
}

// ---- Attachments ----------------------------------------------------------------

void App::setEvents(std::shared_ptr<EventSink> sink) { attached_.lock()->events = std::move(sink); }

void App::setWindow(std::shared_ptr<Window> window) { attached_.lock()->window = std::move(window); }

std::shared_ptr<EventSink> App::events() const { return attached_.lock()->events; }

void App::setStore(std::shared_ptr<store::Store> st) {
  {
    // The store is set under the mutex, so a waiter between its check and its sleep cannot miss
    // the notify that follows.
    std::lock_guard lock(store_->mu);
    store_->store = std::move(st);
  }
  // Several operations may be waiting, so all are woken; mu is free by now and they can take it.
  store_->cv.notify_all();
}

// ---- The store --------------------------------------------------------------------

std::shared_ptr<store::Store> App::storeIfOpen() const {
  std::lock_guard lock(store_->mu);
  return store_->store;
}

common::Result<std::shared_ptr<store::Store>> App::waitStore() const {
  std::unique_lock lock(store_->mu);
  if (store_->store) return store_->store;
  // The limit runs on App's clock: a timer wakes the wait when it is over.
  auto expired = std::make_shared<bool>(false);
  // The callback owns the slot and the flag through shared pointers and touches neither App nor
  // this stack frame, so it may still run after the call has returned.
  auto timer = clock_->afterFunc(timings_.storeWait, [slot = store_, expired] {
    {
      std::lock_guard l(slot->mu);
      *expired = true;
    }
    slot->cv.notify_all();
  });
  store_->cv.wait(lock, [&] { return store_->store != nullptr || *expired; });
  // The result is judged by the store and not by the flag: a store that arrives together with the
  // time limit still wins.
  auto st = store_->store;
  lock.unlock();
  timer.reset();  // stopped outside the slot's lock, which its callback takes
  if (st) return st;
  return common::fail(T("程序还在启动，请稍后再试"), std::string(kNotReadyCode));
}

common::SysTime App::bootTime() const { return bootTime_ ? bootTime_() : platform::BootTime(); }

// ---- Folders ----------------------------------------------------------------------

std::filesystem::path App::dataDir() const { return baseDir_ / "config"; }
std::filesystem::path App::runDir() const { return dataDir() / "run"; }
std::filesystem::path App::cacheDir() const { return dataDir() / "cache"; }
std::filesystem::path App::ruleSetDir() const { return dataDir() / "rule-set"; }
std::filesystem::path App::logDir() const { return dataDir() / "logs"; }
std::filesystem::path App::coreDir() const { return baseDir_ / "core"; }
std::filesystem::path App::corePath() const { return coreDir() / kCoreExe; }

// ---- Helpers ----------------------------------------------------------------------

void App::log(std::string_view text) {
  const std::tm tm = logfile::localTime(clock_->now());
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  // 8 characters of time and 7 of " [GUI] ", then the text.
  line.reserve(8 + 7 + text.size());
  line.append(stamp).append(" [GUI] ").append(text);
  logs_.Append(std::move(line));
}

void App::emit(std::string_view name, std::string json) {
  // The copied pointer keeps the sink alive through Emit() even if setEvents() replaces it
  // meanwhile.
  if (auto sink = events()) sink->Emit(name, std::move(json));
}

// Reports through the log, because an error event would go back through emitValue(), which calls
// this.
void App::logEncodeError(std::string_view name, const common::Error& e) {
  log(common::sprintf("event %s: %s", name, e.message()));
}

// The list has no lock and is walked unguarded, so it must stay fixed once App is built.
void App::addStateListener(std::function<void()> fn) { stateListeners_.push_back(std::move(fn)); }

// GetState() takes the state lock and the listeners run other components' code, so the caller must
// not hold mu.
void App::emitState() {
  emitValue("state", GetState());
  for (const auto& fn : stateListeners_) fn();
}

void App::emitProfiles(std::int64_t groupId) {
  emitValue("profiles", groupId);
  for (const auto& fn : stateListeners_) fn();
}

void App::emitError(std::string_view text) { emitValue("error", std::string(text)); }

void App::notice(std::string_view text, std::string_view kind) {
  common::JsonWriter w;
  w.beginObject();
  w.field("text", text);
  w.field("kind", kind);
  w.endObject();
  if (auto out = std::move(w).result()) emit("notice", std::move(*out));
}

// The answer may be out of date once the read lock is gone; code that acts on it has to check
// again under opMu.
bool App::isRunning() const { return state_.read()->proc != nullptr; }

void App::setRestart(std::function<common::Status()> fn) { attached_.lock()->restart = std::move(fn); }

common::Status App::restartIfRunning() {
  if (!isRunning()) return {};
  // Copied out so that no leaf lock is held while restart() takes opMu.
  const std::function<common::Status()> restart = attached_.lock()->restart;
  if (!restart) return {};
  return restart();
}

std::string App::skipNote(const std::vector<std::string>& skipped) {
  if (skipped.empty()) return {};
  // 25 entries give 20 single lines, one line counting the other 5, and a suffix naming 25 and the
  // first entry. Exactly 20 give no counting line.
  for (std::size_t i = 0; i < skipped.size() && i < kSkipLogged; ++i) log(T("已跳过 ") + skipped[i]);
  if (skipped.size() > kSkipLogged) log(common::sprintf(T("……另有 %d 条被跳过"), skipped.size() - kSkipLogged));
  return common::sprintf(T("，跳过 %d 条（%s）"), skipped.size(), skipped.front());
}

// The event goes out before Show() here and after Hide() in hideWindow(), so the page counts as
// visible for as long as the window may be on screen.
void App::ShowWindow() {
  emitValue("window-visible", true);
  const std::shared_ptr<Window> w = attached_.lock()->window;
  if (w) w->Show();
}

void App::hideWindow() {
  const std::shared_ptr<Window> w = attached_.lock()->window;
  if (w) w->Hide();
  emitValue("window-visible", false);
}

// ---- Exported operations --------------------------------------------------------------

StateInfo App::GetState() const {
  StateInfo info;
  {
    // The scope frees the state lock before the file checks and store calls below.
    auto s = state_.read();
    info.running = s->proc != nullptr;
    info.runningId = s->runningID;
    info.testing = static_cast<bool>(s->testCancel);
    // Start time and proxy mode may be left from an earlier run, so they are reported just while a
    // core runs. TUN wins when both modes are set; with neither, the mode stays empty.
    if (info.running) {
      info.startedAt = common::unixMillis(s->startedAt);
      if (s->tunActive) {
        info.proxyMode = "tun";
      } else if (!s->sysProxyAddr.empty()) {
        info.proxyMode = "system";
      }
    }
  }
  info.version = std::string(kVersion);
  info.elevated = elevated();
  info.serviceReady = serviceOK_.load();
  std::error_code ec;
  // A failed look-up counts as no core.
  info.coreFound = std::filesystem::is_regular_file(corePath(), ec);
  info.corePath = fullPath(corePath());
  info.dataDir = fullPath(dataDir());
  // Build 22620 gives false and 22621 true; an unset function or a build of 0 gives false.
  info.micaSupported = windowsBuild_ && windowsBuild_() > kMicaBuild;
  if (auto st = storeIfOpen()) {
    info.selectedId = st->SelectedID();
    info.selectedPolicy = st->SelectedPolicy();
    info.currentGroupId = st->CurrentGroupID();
    info.settings = st->Settings();
    info.groups = st->Groups();
    info.locked = st->Locked();
    info.encryption = st->Encryption();
  } else {
    info.settings = store::DefaultSettings();
  }
  return info;
}

// baseDir_ may be relative, "." by default, so the opener gets an absolute path.
common::Status App::OpenDataDir() { return opener_->OpenFolder(std::filesystem::absolute(dataDir())); }

common::Status App::OpenCoreDir() {
  // The folder may be missing before the core is installed; a failure to
  // make it shows when the file manager cannot open it.
  (void)logfile::createFolders(coreDir());
  return opener_->OpenFolder(std::filesystem::absolute(coreDir()));
}

common::Status App::OpenURL(std::string_view url) {
  auto u = common::parseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty()) {
    return common::fail(T("只能打开 http 或 https 网址"));
  }
  // The caller's own text is passed on, not the parsed form.
  return opener_->OpenURL(url);
}

// ---- Free helpers --------------------------------------------------------------------

std::string proxyAddr(const store::Settings& s) {
  std::string host = s.listenAddress;
  if (host.empty() || host == "0.0.0.0" || host == "::" || s.allowLan) host = "127.0.0.1";
  // A colon marks an IPv6 address: "::1" with port 2030 becomes "[::1]:2030". host cannot be empty
  // here, so front() is valid.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(s.mixedPort);
}

}  // namespace corvane::app
