/*
 * Saves the settings and then compares the copies read before and after the save to decide what
 * follows. SaveSettings first runs the steps that need no core, such as autostart, language and
 * hotkeys, and gives slow ones to tasks_. Only then does it choose between restarting a running
 * core, switching the system proxy alone and doing nothing. coreSettings draws that line by
 * blanking the fields that must not cause a restart.
 */
#include "app/settings_apply.h"

#include "app/connection.h"
#include "app/lifecycle.h"
#include "app/rule_set_files.h"
#include "common/format.h"
#include "config/rule_sets.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

// Works on its own copy. A field not listed here counts as a core setting, so changing it restarts
// a running core; a listed field that the core's configuration did read would leave the core on
// the old value.
store::Settings coreSettings(store::Settings s) {
  s.theme = {};
  s.accentColor = {};
  s.language = {};
  s.lightLevel = {};
  s.darkLevel = {};
  s.recentColors = {};
  s.autoStartConnect = {};
  s.testUrl = {};
  s.testTimeout = {};
  s.testConcurrency = {};
  s.testMode = {};
  s.sortAfterTest = {};
  s.subUserAgent = {};
  s.subUpdateByProxy = {};
  s.subAutoUpdate = {};
  s.subUpdateHours = {};
  s.autoCheckUpdate = {};
  s.countrySource = {};
  s.countryNoticeShown = {};
  s.ruleTipShown = {};
  s.connectOnStart = {};
  s.autoStart = {};
  s.closeToTray = {};
  s.systemProxy = {};
  s.logToFile = {};
  s.logFileMaxMb = {};
  s.logKeepDays = {};
  s.logViewLimit = {};
  s.speedTestUrl = {};
  s.speedTestSeconds = {};
  s.speedTestMb = {};
  s.hotkeys = {};
  s.trayItems = {};
  s.nodeView = {};
  s.mica = {};
  s.background = {};
  s.backgroundOpacity = {};
  s.backgroundBlur = {};
  return s;
}

SettingsApply::SettingsApply(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  app.ops().add("SaveSettings", {"settings"}, [this](store::Settings s) { return SaveSettings(std::move(s)); });
}

SettingsApply::~SettingsApply() { stop(); }

void SettingsApply::stop() { tasks_.stopAll(); }

common::Status SettingsApply::SaveSettings(store::Settings s) {
  auto stored = app_.waitStore();
  if (!stored) return common::fail(stored.error());
  const std::shared_ptr<store::Store> st = *stored;

  const store::Settings from = st->Settings();
  if (auto saved = st->SaveSettings(std::move(s)); !saved) return saved;
  const store::Settings to = st->Settings();

  // With autostart on before and after, a flip of tunEnabled alone still calls the hook; with it
  // off both times, the flip does not.
  if (from.autoStart != to.autoStart || (to.autoStart && from.tunEnabled != to.tunEnabled)) {
    if (hooks_.applyAutoStart) hooks_.applyAutoStart(to);
  }
  i18n::SetLang(to.language);
  if (auto* life = app_.find<Lifecycle>(); life && life->hooks().applyLogFile) life->hooks().applyLogFile(from, to);
  if (from.hotkeys != to.hotkeys && hooks_.applyHotkeys) hooks_.applyHotkeys(to);
  if (from.countrySource != to.countrySource && hooks_.locateServers) {
    tasks_.spawn([fn = hooks_.locateServers](std::stop_token) { fn(); });
  }
  if (config::RequiredRuleSets(from) != config::RequiredRuleSets(to)) {
    const bool adsChanged = from.adBlockSource != to.adBlockSource && !to.adBlockSource.empty();
    // The rule sets are ensured before the restart, and a failure there does not prevent it.
    tasks_.spawn([this, adsChanged](std::stop_token) {
      if (auto* files = app_.find<RuleSetFiles>()) (void)files->ensureRuleSets();
      if (adsChanged) {
        if (auto restarted = app_.restartIfRunning(); !restarted) app_.log(restarted.error().message());
      }
    });
  }

  // From here on "state" goes out whatever the answer.
  struct EmitOnReturn {
    App& app;
    // Runs once the return expression is evaluated, so the state goes out after the restart or
    // proxy change has returned.
    ~EmitOnReturn() { app.emitState(); }
  } emit{app_};

  if (!app_.isRunning()) return {};
  if (!sameJSON(coreSettings(from), coreSettings(to))) return app_.restartIfRunning();
  if (from.systemProxy != to.systemProxy) {
    auto* conn = app_.find<Connection>();
    if (!conn) return {};
    // tunEnabled is the same on both sides here, since a difference would have restarted the core
    // above. With TUN on, the proxy is applied as off even when its switch is on.
    return conn->applySystemProxy(to.systemProxy && !to.tunEnabled, to);
  }
  return {};
}

}  // namespace corvane::app
