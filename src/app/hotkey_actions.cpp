/*
 * Binds key combinations to actions and carries them out. startHotkeys creates the listener and
 * applyHotkeys hands it combinations under numeric ids; a press comes back as an id, is turned
 * into an action name and runs through runHotkey on a task. Actions that switch a setting go
 * through saveSettings, which prefers SettingsApply so that the change takes effect as well as
 * being stored. The listener must exist before applyHotkeys can register anything.
 */
#include "app/hotkey_actions.h"

#include <map>

#include "app/connection.h"
#include "app/lifecycle.h"
#include "app/node_tests.h"
#include "app/service_ops.h"
#include "app/settings_apply.h"
#include "common/format.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

std::string routeModeName(std::string_view mode) {
  if (mode == "rule") return T("规则分流");
  if (mode == "global") return T("全局代理");
  if (mode == "direct") return T("全部直连");
  return "";
}

std::string nextRouteMode(std::string_view mode) {
  if (mode == "rule") return "global";
  if (mode == "global") return "direct";
  return "rule";
}

// Nothing is registered with the system here; that waits for the start-up hook. Lifecycle and
// SettingsApply must already be in the App, since a hook whose component is not found is simply
// not set.
HotkeyActions::HotkeyActions(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });
  app.ops().add("TestHotkey", {"combo"}, [this](const std::string& text) { return TestHotkey(text); });
  if (auto* life = app.find<Lifecycle>()) life->hooks().startHotkeys = [this] { startHotkeys(); };
  if (auto* apply = app.find<SettingsApply>()) {
    apply->hooks().applyHotkeys = [this](const store::Settings& s) { applyHotkeys(s); };
  }
}

HotkeyActions::~HotkeyActions() { stop(); }

void HotkeyActions::stop() {
  // The listener's thread goes first: no press starts a task after this.
  listener_.store(nullptr);
  tasks_.stopAll();
}

void HotkeyActions::startHotkeys() {
  auto queue = hooks_.queue ? hooks_.queue() : sys::systemHotkeyQueue();
  // The listener's thread only hands the action to a task of its own.
  listener_.store(std::make_shared<sys::Hotkeys>(
      [this](int id) {
        // Ids count from 1: id 1 is index 0, "toggleProxy", and id 6 is "testGroup". Any other id
        // would index outside the array.
        if (id < 1 || id > static_cast<int>(kHotkeyActions.size())) return;
        const std::string_view action = kHotkeyActions[static_cast<std::size_t>(id - 1)];
        // The view can be captured by value because it points into a constant array that outlives
        // the task.
        tasks_.spawn([this, action](std::stop_token) { runHotkey(action); });
      },
      std::move(queue)));
  if (auto st = app_.storeIfOpen()) applyHotkeys(st->Settings());
}

void HotkeyActions::applyHotkeys(const store::Settings& s) {
  // This copy of the pointer keeps the listener alive through Set even if stop clears the field
  // meanwhile.
  auto listener = listener_.load();
  if (!listener) return;
  std::map<int, sys::Combo> combos;
  std::map<int, std::string> texts;
  for (const auto& [action, text] : s.hotkeys) {
    int id = 0;
    for (std::size_t i = 0; i < kHotkeyActions.size(); ++i) {
      if (kHotkeyActions[i] == action) id = static_cast<int>(i) + 1;
    }
    // Id 0 means the name matched no action; an empty text means the action has no hotkey. "tun",
    // third in the array, gets id 3.
    if (id == 0 || text.empty()) continue;
    auto combo = sys::ParseCombo(text);
    if (!combo) continue;
    combos.emplace(id, *combo);
    texts.emplace(id, text);
  }
  // Called even when combos is empty, so that removing the last hotkey also ends its registration.
  for (const auto& [id, err] : listener->Set(combos)) {
    if (err.is(sys::kHotkeyTakenCode)) {
      app_.log(common::sprintf(T("快捷键 %s 已被其他程序占用，未生效"), texts[id]));
    } else {
      app_.log(texts[id] + ": " + err.message());
    }
  }
}

common::Status HotkeyActions::TestHotkey(std::string_view text) {
  auto combo = sys::ParseCombo(text);
  if (!combo) return common::fail(combo.error());
  // Our own hotkeys are checked first because the system would report them as taken. Parsed
  // combinations are compared, so "ctrl+alt+T" matches "Ctrl+Alt+T". A match passes whichever
  // action it belongs to.
  if (auto st = app_.storeIfOpen()) {
    for (const auto& [action, own] : st->Settings().hotkeys) {
      auto ours = sys::ParseCombo(own);
      if (ours && *ours == *combo) return {};
    }
  }
  auto listener = listener_.load();
  if (!listener) return {};
  return listener->Test(*combo);
}

bool HotkeyActions::saveSettings(const std::function<void(store::Settings&)>& change, store::Settings& saved) {
  auto st = app_.waitStore();
  if (!st) {
    app_.emitError(st.error().message());
    return false;
  }
  // change works on a copy. If saving then fails, saved already holds the changed values, so
  // callers may use it only after true.
  saved = (*st)->Settings();
  change(saved);
  // Without the settings apply (a reduced App) the store still saves them.
  auto* apply = app_.find<SettingsApply>();
  if (auto s = apply ? apply->SaveSettings(saved) : (*st)->SaveSettings(saved); !s) {
    app_.emitError(s.error().message());
    return false;
  }
  return true;
}

void HotkeyActions::toggleTun() {
  auto st = app_.storeIfOpen();
  if (!st) return;
  // Rights matter only for switching on; switching off skips the service query.
  if (!st->Settings().tunEnabled && !app_.elevated()) {
    auto* service = app_.find<ServiceOps>();
    if (!service || !service->GetServiceInfo().usable) {
      app_.ShowWindow();
      app_.emitError(T("TUN 模式需要管理员权限：请安装服务模式，或以管理员身份运行。"));
      return;
    }
  }
  store::Settings saved;
  if (!saveSettings([](store::Settings& s) { s.tunEnabled = !s.tunEnabled; }, saved)) return;
  // saved holds the state after the switch, so true means TUN was just turned on.
  app_.notice(saved.tunEnabled ? T("TUN 模式已开启") : T("TUN 模式已关闭"), "info");
}

void HotkeyActions::runHotkey(std::string_view action) {
  if (action == "tun") {
    toggleTun();
  } else if (action == "routeMode") {
    store::Settings saved;
    // No message on failure here, as saveSettings has already sent the error.
    if (!saveSettings([](store::Settings& s) { s.routeMode = nextRouteMode(s.routeMode); }, saved)) return;
    app_.notice(T("路由模式：") + routeModeName(saved.routeMode), "info");
  } else if (action == "testGroup") {
    auto st = app_.storeIfOpen();
    auto* tests = app_.find<NodeTests>();
    if (!st || !tests) return;
    if (auto s = tests->testGroup(st->CurrentGroupID()); !s) app_.emitError(s.error().message());
  } else if (action == "showWindow") {
    app_.ShowWindow();
  } else if (action == "systemProxy") {
    store::Settings saved;
    if (!saveSettings([](store::Settings& s) { s.systemProxy = !s.systemProxy; }, saved)) return;
    app_.notice(saved.systemProxy ? T("系统代理已开启") : T("系统代理已关闭"), "info");
  } else if (action == "toggleProxy") {
    auto* conn = app_.find<Connection>();
    if (!conn) return;
    if (app_.isRunning()) {
      if (auto s = conn->Disconnect(); !s) {
        app_.emitError(s.error().message());
        return;
      }
      app_.notice(T("已断开"), "info");
      return;
    }
    if (auto s = conn->Connect(); !s) {
      // A failed connect brings up the window, while a failed disconnect above only sends the
      // error.
      app_.ShowWindow();
      app_.emitError(s.error().message());
      return;
    }
    app_.notice(T("已连接"), "success");
  }
}

}  // namespace corvane::app
