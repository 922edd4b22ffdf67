/*
 * Runs the notification-area icon and feeds two menus from the same application state. State
 * events go through a delayed refresh into a rebuild, which compares a signature of icon mode,
 * tooltip and entries before it touches the icon library, and then push a fresh JSON view to an
 * open pop-up. Native menu clicks arrive through one listener task per entry, pop-up clicks as
 * JSON messages; both end in named operations or in shared hooks. Nothing is drawn until the icon
 * library reports ready, and on shut-down the library's loop is told to quit before the tasks are
 * stopped.
 */
#include "app/tray.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/connection.h"
#include "app/hotkey_actions.h"
#include "app/lifecycle.h"
#include "app/node_tests.h"
#include "app/policies.h"
#include "common/format.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "common/version.h"
#include "geo/places.h"
#include "i18n/i18n.h"
#include "icon/icon.h"
#include "platform/desktop.h"
#include "store/document.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;
using namespace std::chrono_literals;

namespace {

// Counted from the last request, since each new one restarts the timer.
constexpr common::Duration kRefreshDelay = 250ms;
constexpr common::Duration kLiveEvery = 300ms;
constexpr common::Duration kTaskbarWait = 180s;
// Waited only when the first taskbar check failed, whether the taskbar then came up or the wait
// ran out.
constexpr common::Duration kAfterTaskbar = 2s;
constexpr common::Duration kWatchdog = 30s;
constexpr std::array<int, 5> kIconSizes = {16, 20, 24, 32, 48};

// The quoted keys are what the pop-up's page receives, so they stay fixed when a member is
// renamed; isAuto, for example, goes out as "auto".
constexpr auto kNodeFields = std::tuple{common::field("id", &TrayNode::id), common::field("name", &TrayNode::name),
                                        common::field("latency", &TrayNode::latency),
                                        common::field("country", &TrayNode::country, common::Omit::Empty)};
constexpr auto kGroupFields =
    std::tuple{common::field("id", &TrayGroup::id), common::field("name", &TrayGroup::name),
               common::field("count", &TrayGroup::count), common::field("nodes", &TrayGroup::nodes)};
constexpr auto kPolicyFields =
    std::tuple{common::field("id", &TrayPolicy::id), common::field("name", &TrayPolicy::name),
               common::field("auto", &TrayPolicy::isAuto), common::field("now", &TrayPolicy::now)};
// Used twice: as the "live" object inside the whole view, and alone for the figures sent after
// each traffic sample.
constexpr auto kLiveFields = std::tuple{
    common::field("up", &TrayLiveView::up), common::field("down", &TrayLiveView::down),
    common::field("sessionUp", &TrayLiveView::sessionUp), common::field("sessionDown", &TrayLiveView::sessionDown)};
constexpr auto kViewFields = std::tuple{
    common::field("theme", &TrayView::theme),
    common::field("dark", &TrayView::dark),
    common::field("accent", &TrayView::accent),
    common::field("accent2", &TrayView::accent2, common::Omit::Empty),
    common::field("parts", &TrayView::parts),
    common::field("running", &TrayView::running),
    common::field("testing", &TrayView::testing),
    common::field("since", &TrayView::since),
    common::field("mode", &TrayView::mode),
    common::field("sysProxy", &TrayView::sysProxy),
    common::field("tun", &TrayView::tun),
    common::field("current", &TrayView::current),
    common::field("via", &TrayView::via),
    common::field("latency", &TrayView::latency),
    common::field("version", &TrayView::version),
    common::field("groups", &TrayView::groups),
    common::field("folded", &TrayView::folded),
    common::field("policies", &TrayView::policies),
    common::field("l", &TrayView::l),
    common::field("groupId", &TrayView::groupId),
    common::field("policyId", &TrayView::policyId),
    common::field("selectedId", &TrayView::selectedId),
    common::field("live", &TrayView::live),
};

// A list that is empty goes out as null.
template <class T>
std::optional<std::vector<T>> nullIfEmpty(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// The default group's stored name is ignored; it shows a fixed text in the current language
// instead.
std::string groupName(const store::Group& g) { return g.isDefault ? T(store::kDefaultGroupName) : g.name; }

// The proxy mode's words in the tooltip.
std::string modeLabel(std::string_view mode) {
  if (mode == "system") return T("系统代理");
  if (mode == "tun") return T("TUN 模式");
  return T("仅端口");
}

}  // namespace

// Each text is both the key under which the label is sent and the source of its translation, so
// changing a word here also changes the key the page looks up. The size is repeated in the
// header's declaration and has to change with it.
const std::array<std::string_view, 29> kTrayLabelKeys = {"未连接",
                                                         "已连接",
                                                         "系统代理",
                                                         "设为系统代理",
                                                         "连接后让浏览器等遵循 Windows 代理设置的程序经过 Corvane",
                                                         "接管所有程序的流量",
                                                         "TUN 模式",
                                                         "全局",
                                                         "规则",
                                                         "直连",
                                                         "节点",
                                                         "分组代理",
                                                         "退出",
                                                         "实时速度",
                                                         "本次流量",
                                                         "重启 Corvane",
                                                         "收起",
                                                         "展开",
                                                         "{0} 个分组",
                                                         "返回",
                                                         "搜索节点",
                                                         "没有节点",
                                                         "自动选最快",
                                                         "手动选择",
                                                         "当前",
                                                         "没有找到",
                                                         "经",
                                                         "测延迟",
                                                         "停止"};

bool trayShows(const store::Settings& s, std::string_view part) {
  if (!s.trayItems) return true;
  return std::find(s.trayItems->begin(), s.trayItems->end(), part) != s.trayItems->end();
}

std::vector<store::Profile> trayProfiles(const std::vector<store::Profile>& nodes, std::int64_t selectedId) {
  // With 20 nodes or fewer the selected one is already in the list. With 25 nodes and the selected
  // one at index 22, the result is indexes 0 to 18 followed by 22. The search starts at index 20,
  // so a selected node among the first 20 keeps its place and the list is simply the first 20.
  if (nodes.size() <= kTrayMaxNodes) return nodes;
  std::vector<store::Profile> out(nodes.begin(), nodes.begin() + kTrayMaxNodes);
  auto sel = std::find_if(nodes.begin() + kTrayMaxNodes, nodes.end(),
                          [&](const store::Profile& p) { return p.id == selectedId; });
  if (sel != nodes.end()) out.back() = *sel;
  return out;
}

void writeJson(common::JsonWriter& w, const TrayNode& v) { common::writeFields(w, v, kNodeFields); }
void writeJson(common::JsonWriter& w, const TrayGroup& v) { common::writeFields(w, v, kGroupFields); }
void writeJson(common::JsonWriter& w, const TrayPolicy& v) { common::writeFields(w, v, kPolicyFields); }
void writeJson(common::JsonWriter& w, const TrayLiveView& v) { common::writeFields(w, v, kLiveFields); }
void writeJson(common::JsonWriter& w, const TrayView& v) { common::writeFields(w, v, kViewFields); }

// rebuildTray takes equal signatures as "nothing to draw", so any new visible property of an entry
// has to be added here or its change would not reach the menu. A checked route mode contributes
// label|false|true|true|false. Even a look without entries gives a non-empty string, because a NUL
// follows the mode.
std::string traySignature(const TrayLook& look) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string sig = look.mode;
  sig += '\0';
  sig += look.tooltip;
  for (const auto& it : look.items) {
    sig += '\0';
    sig += it.label + "|" + b(it.sep) + "|" + b(it.check) + "|" + b(it.checked) + "|" + b(it.disabled);
  }
  return sig;
}

common::Result<std::map<std::string, std::string>> trayIcons() {
  // The keys are the values TrayLook::mode is looked up with; the empty one stands for a proxy
  // that is not running and draws no dot.
  const std::array<std::pair<const char*, std::optional<icon::RGBA>>, 3> modes{{
      {"", std::nullopt},
      {"system", icon::RGBA{34, 197, 94, 255}},
      {"tun", icon::RGBA{239, 68, 68, 255}},
  }};
  std::map<std::string, std::string> out;
  for (const auto& [mode, dot] : modes) {
    auto ico = icon::ICO(kIconSizes, dot);
    // One icon that cannot be made fails the whole set, so the caller gets either all modes or
    // none.
    if (!ico) return common::fail(ico.error());
    out[mode] = std::move(*ico);
  }
  return out;
}

// ---- The component -----------------------------------------------------------------------

Tray::Tray(App& app) : app_(app) {
  // The other components are looked up once, here. One that find does not return at this moment
  // stays unconnected, and the matching hook stays unset, which is why the users of testGroup and
  // toggleTun test them first.
  if (auto* life = app.find<Lifecycle>()) {
    life->hooks().startTray = [this] { startTray(); };
    life->hooks().trayReady = [this] { return trayReady(); };
    life->hooks().removeTray = [this] { stopTray(); };
  }
  if (auto* conn = app.find<Connection>())
    conn->hooks().onTraffic = [this](std::int64_t, std::int64_t) { trayTraffic(); };
  if (auto* tests = app.find<NodeTests>()) {
    tests->hooks().trayLive = [this] { trayLive(); };
    hooks_.testGroup = [tests](std::int64_t id) { return tests->testGroup(id); };
  }
  if (auto* hotkeys = app.find<HotkeyActions>()) hooks_.toggleTun = [hotkeys] { hotkeys->toggleTun(); };
  app.addStateListener([this] { refreshTray(); });
}

Tray::~Tray() = default;

void Tray::stop() {
  // Quit has to come before the tasks are stopped: the tray task sits in the library's Run, which
  // is not given the stop token.
  stopTray();
  tasks_.stopAll();
  // The ready callback rebuilds the menu on a thread of the library's.
  if (systray_) systray_->joinReady();
  auto s = mu_.lock();
  // Dropping the timers cancels a pending refresh and the watchdog; the stop request then ends the
  // listener source of the last menu.
  s->timer.reset();
  s->watchdog.reset();
  s->cancel.request_stop();
}

bool Tray::trayReady() const { return mu_.lock()->ready; }

void Tray::setPopup(std::shared_ptr<TrayPopup> popup) { mu_.lock()->popup = std::move(popup); }

void Tray::startTray() {
  // A second call returns here, so icons_ and systray_ are never replaced under the running tray
  // thread.
  if (started_.exchange(true)) return;
  if (auto icons = trayIcons()) {
    icons_ = std::move(*icons);
  } else {
    // Not fatal: icons_ stays empty, and rebuildTray then sets no icon but still sets the tooltip
    // and the menu.
    app_.log(icons.error().message());
  }
  auto backend = hooks_.backend ? hooks_.backend() : tray::systemBackend();
  systray_ = std::make_unique<tray::Systray>(
      std::move(backend),
      tray::SystrayOptions{.clock = &app_.clock(),
                           .log = [this](std::string_view line) { app_.log(common::trimSpace(line)); },
                           .iconDir = hooks_.iconDir});
  // Spawned last, because the task reads icons_ and systray_ without a lock.
  tasks_.spawn([this](std::stop_token stop) { trayThread(stop); });
}

void Tray::trayThread(std::stop_token stop) {
  auto ready = hooks_.taskbarReady ? hooks_.taskbarReady : [] { return platform::TaskbarReady(); };
  // With the taskbar already up, the icon is started at once. Otherwise the worst case before the
  // main window is shown instead is 180 s of waiting, 2 s of pause and the 30 s watchdog, 212 s in
  // all.
  if (!ready()) {
    app_.log(T("等待任务栏就绪后再显示托盘图标"));
    if (!platform::WaitTaskbar(kTaskbarWait, app_.clock(), ready, stop)) {
      // A false result means either that the time ran out or that a stop was asked for; only the
      // first goes on to try the icon.
      if (stop.stop_requested()) return;
      app_.log(T("任务栏 3 分钟内没有就绪，仍然尝试显示托盘图标"));
    }
    if (!sleepFor(app_.clock(), kAfterTaskbar, stop)) return;
  }
  {
    // Started after the taskbar wait, so that wait does not use up its 30 s. It is not cancelled
    // when the icon comes up; the callback checks for that itself when it fires.
    auto timer = app_.clock().afterFunc(kWatchdog, [this] {
      if (trayReady()) return;
      app_.log(T("托盘图标创建失败，已显示主窗口"));
      app_.ShowWindow();
    });
    mu_.lock()->watchdog = std::move(timer);
  }
  // stopTray may have run during the wait. It calls Quit only once, so a loop entered now would
  // get no second one from it.
  if (stopped_.load()) return;
  systray_->Run([this] { onTrayReady(); }, [this] { onTrayExit(); });
}

void Tray::onTrayReady() {
  systray_->SetOnTapped([this] { app_.ShowWindow(); });
  systray_->SetOnSecondaryTapped([this] { openTrayMenu(); });
  // Set before the first build: refreshTray drops requests while this is false, so an event that
  // arrives during the build below still schedules another one. The build itself makes up for the
  // requests dropped earlier.
  mu_.lock()->ready = true;
  rebuildTray();
}

void Tray::openTrayMenu() {
  std::shared_ptr<TrayPopup> popup;
  {
    auto s = mu_.lock();
    // Made on the first right click unless setPopup has already supplied one. When makePopup
    // returns null the pointer stays empty, so the next right click asks again.
    if (!s->popup && hooks_.makePopup) {
      s->popup = hooks_.makePopup(
          [this](std::string message) { trayAction(message); },
          [this](std::function<void()> fn) { tasks_.spawn([fn = std::move(fn)](std::stop_token) { fn(); }); });
    }
    // The copy keeps the pop-up alive for the task below after the lock is released.
    popup = s->popup;
  }
  if (!popup || popup->failed()) {
    if (auto st = systray_->ShowMenu(); !st) app_.log("systray error: " + st.error().message());
    return;
  }
  // The first opening waits for the pop-up's web view: not on the tray's thread.
  tasks_.spawn([this, popup](std::stop_token) {
    // Built inside the task because trayState asks the running core about every policy group,
    // which would hold up the tray's thread.
    auto view = encodeResult(trayState());
    if (!view) {
      app_.log(view.error().message());
      return;
    }
    if (auto shown = popup->Show(std::move(*view)); !shown) {
      // Without a hook the library shows the native menu by itself.
      systray_->SetOnSecondaryTapped(nullptr);
      app_.log(T("无法显示托盘菜单窗口，改用系统菜单"));
    }
  });
}

void Tray::onTrayExit() {
  // Null when the store never opened; the proxy is then cleared with default settings and there is
  // nothing to flush.
  auto st = app_.storeIfOpen();
  if (auto* conn = app_.find<Connection>()) {
    // Only a proxy this program set is cleared; a failure changes nothing here.
    (void)conn->applySystemProxy(false, st ? st->Settings() : store::Settings{});
  }
  if (st) {
    if (auto flushed = st->Flush(); !flushed) app_.log(flushed.error().message());
  }
  // Comes last, since a failed flush above still writes to the log.
  if (auto* life = app_.find<Lifecycle>(); life && life->hooks().closeLogFile) life->hooks().closeLogFile();
}

void Tray::stopTray() {
  // The flag is set before systray_ is looked at, so a tray thread still waiting for the taskbar
  // sees it and does not enter the loop.
  if (stopped_.exchange(true)) return;
  if (systray_) systray_->Quit();
}

void Tray::refreshTray() {
  auto s = mu_.lock();
  if (!s->ready) return;
  // Each call replaces the pending timer. Events at 0, 100 and 200 ms give one rebuild at 450 ms,
  // and events that keep coming less than 250 ms apart keep pushing it back.
  if (s->timer) s->timer->stop();
  s->timer = app_.clock().afterFunc(kRefreshDelay, [this] {
    rebuildTray();
    updateTrayMenu();
  });
}

// ---- The native menu ------------------------------------------------------------------------

std::optional<std::string> Tray::call(std::string_view op, const common::json& args) {
  Reply r = hooks_.call ? hooks_.call(op, args) : app_.ops().call(op, args);
  // The sense is reversed from Reply: an empty result is success and a value is the error text, so
  // callers write "if (auto err = call(...))".
  if (r) return std::nullopt;
  return r.error().message();
}

void Tray::saveSettings(const std::function<void(store::Settings&)>& change) {
  // Does nothing while the store is not open. Otherwise the whole settings record is read,
  // changed, encoded and parsed back into JSON, because the operation takes JSON arguments, and
  // sent as the single argument of SaveSettings. change runs before this returns, so callers may
  // capture locals by reference.
  auto st = app_.storeIfOpen();
  if (!st) return;
  store::Settings s = st->Settings();
  change(s);
  auto text = encodeResult(s);
  auto args = text ? common::parseJson(*text) : common::Result<common::json>(common::fail(text.error()));
  if (!args) {
    app_.emitError(args.error().message());
    return;
  }
  if (auto err = call("SaveSettings", common::json::array({std::move(*args)}))) app_.emitError(*err);
}

std::vector<TrayItem> Tray::menuItems(const StateInfo& st, const store::Store& store) {
  const store::Settings& s = st.settings;
  std::vector<TrayItem> items;
  auto plain = [&](std::string label, std::function<void()> fn) {
    items.push_back(TrayItem{.label = std::move(label), .fn = std::move(fn)});
  };
  auto check = [&](std::string label, bool checked, std::function<void()> fn) {
    items.push_back(TrayItem{.label = std::move(label), .check = true, .checked = checked, .fn = std::move(fn)});
  };
  auto disabled = [&](std::string label) { items.push_back(TrayItem{.label = std::move(label), .disabled = true}); };
  auto sep = [&] { items.push_back(TrayItem{.sep = true}); };
  // Actions whose failure the user must see: the window first, then the message.
  auto loud = [this](std::string_view op) {
    // op is kept as a view until the entry is clicked, so loud must be given string literals or
    // other text that outlives the menu.
    return [this, op] {
      if (auto err = call(op)) {
        app_.ShowWindow();
        app_.emitError(*err);
      }
    };
  };

  disabled("Corvane " + std::string(kVersion));
  plain(T("显示主界面"), [this] { app_.ShowWindow(); });
  sep();
  if (st.running) {
    plain(T("关闭代理"), [this] { (void)call("Disconnect"); });  // it never fails
  } else {
    plain(T("启动代理"), loud("Connect"));
  }
  check(T("TUN 模式"), s.tunEnabled, [this] {
    if (hooks_.toggleTun) hooks_.toggleTun();
  });
  sep();
  disabled(T("路由模式"));
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kModes{
      {{"rule", "规则分流"}, {"global", "全局代理"}, {"direct", "全部直连"}}};
  for (auto [mode, label] : kModes) {
    // The action owns a copy of the mode, as it runs long after this loop has ended.
    check(T(label), s.routeMode == mode,
          [this, m = std::string(mode)] { saveSettings([&m](store::Settings& set) { set.routeMode = m; }); });
  }
  sep();

  // Group id 0 is not looked up: the heading then carries no group name and the nodes are asked
  // for with id 0. An id the store does not know gives an empty list and the "no nodes" entry
  // instead.
  const auto group = st.currentGroupId != 0 ? store.Group(st.currentGroupId) : std::nullopt;
  const bool groupExists = st.currentGroupId == 0 || group.has_value();
  disabled(group ? T("节点") + " · " + groupName(*group) : T("节点"));
  const std::vector<store::Profile> all =
      groupExists ? store.Profiles(st.currentGroupId) : std::vector<store::Profile>{};
  if (all.empty()) disabled(T("当前分组没有节点"));
  for (const auto& p : trayProfiles(all, st.selectedId)) {
    std::string label = p.name;
    // A latency of 0 or below leaves the bare name. The figure is part of the label and so of the
    // signature, which means a new measurement redraws the menu.
    if (p.latency > 0) label += common::sprintf("    %d ms", p.latency);
    check(std::move(label), p.id == st.selectedId, [this, id = p.id] {
      if (auto err = call("SelectProfile", common::json::array({id}))) app_.emitError(*err);
    });
  }
  // Counts the full list, not the shortened one: 25 nodes give 20 entries and a line naming 25,
  // while exactly 20 give no such line.
  if (all.size() > kTrayMaxNodes) {
    plain(common::sprintf(T("更多节点…（共 %d 个）"), all.size()), [this] {
      app_.ShowWindow();
      app_.emit("navigate", common::jsonQuote("nodes"));
    });
  }
  sep();
  if (trayShows(s, "restart")) plain(T("重启 Corvane"), loud("Restart"));
  plain(T("退出"), [this] { (void)call("Quit"); });
  return items;
}

TrayLook Tray::trayLook() {
  TrayLook look;
  const StateInfo st = app_.GetState();
  auto store = app_.storeIfOpen();
  // Empty whenever nothing runs, whatever mode the settings hold, so the icon loses its dot on
  // disconnect.
  look.mode = st.running ? st.proxyMode : "";
  if (!st.running) {
    look.tooltip = T("Corvane · 未连接");
  } else {
    look.tooltip = "Corvane · " + modeLabel(st.proxyMode);
    if (auto p = store ? store->Profile(st.selectedId) : std::nullopt) look.tooltip += " · " + p->name;
  }
  if (store) look.items = menuItems(st, *store);
  return look;
}

void Tray::rebuildTray() {
  // Held to the end, so two rebuilds cannot mix their ResetMenu and AddMenuItem calls. mu_ is
  // taken only for the signature and the stop source in between.
  std::lock_guard build(build_);
  // Returning before the signature is stored leaves the next refresh free to draw once the store
  // is open.
  if (!systray_ || !app_.storeIfOpen()) return;
  TrayLook look = trayLook();
  std::stop_token menu;
  {
    auto s = mu_.lock();
    std::string sig = traySignature(look);
    // The first rebuild always passes, as the stored signature starts empty and a built one never
    // is.
    if (sig == s->sig) return;
    s->sig = std::move(sig);
    s->cancel.request_stop();  // the listeners of the old menu end
    // A stop source cannot be reset once stopped, so the new menu needs its own; its token is
    // taken under the same lock.
    s->cancel = std::stop_source();
    menu = s->cancel.get_token();
  }
  auto icon = icons_.find(look.mode);
  if (icon != icons_.end()) systray_->SetIcon(icon->second);
  systray_->SetTooltip(look.tooltip);
  systray_->ResetMenu();
  for (auto& it : look.items) {
    if (it.sep) {
      systray_->AddSeparator();
      continue;
    }
    auto item =
        it.check ? systray_->AddMenuItemCheckbox(it.label, "", it.checked) : systray_->AddMenuItem(it.label, "");
    if (it.disabled) {
      // A disabled entry gets no listener task.
      item->Disable();
      continue;
    }
    if (it.fn) listen(std::move(item), std::move(it.fn), menu);
  }
}

void Tray::listen(std::shared_ptr<tray::MenuItem> item, std::function<void()> fn, std::stop_token menu) {
  // Each clickable entry has its own task, and fn runs on it: a slow action delays further clicks
  // on that entry but not on the others.
  tasks_.spawn([item = std::move(item), fn = std::move(fn), menu](std::stop_token stop) {
    // Ends with its menu, with its entry's queue, or with the program.
    std::stop_source both;
    // Both callbacks refer to "both", so it is declared first and destroyed last. If the menu was
    // already replaced before this task started, the callback fires at once and the wait finds the
    // stop requested.
    std::stop_callback onMenu(menu, [&] { both.request_stop(); });
    std::stop_callback onStop(stop, [&] { both.request_stop(); });
    while (item->ClickedCh().wait(both.get_token()) == tray::ClickQueue::Got::Click) fn();
  });
}

// ---- The pop-up's view ------------------------------------------------------------------------

TrayLiveView Tray::trayLiveState() const {
  auto s = app_.state().read();
  // Without a core process the figures are zeros, not the last ones seen. The others are read
  // under one lock and belong together.
  if (!s->proc) return {};
  return TrayLiveView{s->liveUp, s->liveDown, s->sessionUp, s->sessionDown};
}

TrayView Tray::trayState() const {
  TrayView v;
  const StateInfo st = app_.GetState();
  const store::Settings& s = st.settings;
  auto stored = app_.storeIfOpen();
  const auto* policies = app_.find<PolicyGroups>();
  auto nowName = [&](std::int64_t id) { return policies ? policies->policyNowName(id) : std::string(); };

  v.theme = s.theme;
  // Only "dark" and "light" decide by themselves; any other theme value asks the system.
  if (s.theme == "dark") {
    v.dark = true;
  } else if (s.theme != "light") {
    v.dark = hooks_.systemDark ? hooks_.systemDark() : platform::SystemDark();
  }
  v.accent = s.accentColor;
  // For any other style it stays empty and is left out of the JSON.
  if (s.themeStyle == "duo") v.accent2 = s.accentColor2;
  for (auto part : kTrayParts) v.parts[std::string(part)] = trayShows(s, part);
  v.running = st.running;
  v.testing = st.testing;
  v.since = st.running ? st.startedAt : 0;
  v.mode = s.routeMode;
  v.sysProxy = s.systemProxy;
  v.tun = s.tunEnabled;
  v.version = std::string(kVersion);
  v.folded = s.trayNodesFolded;
  v.selectedId = st.selectedId;
  for (auto key : kTrayLabelKeys) v.l[std::string(key)] = T(key);
  v.live = trayLiveState();
  // Before the store opens the page still gets theme, switches and labels, with groups and
  // policies as null.
  if (!stored) return v;
  const store::Store& store = *stored;

  if (auto sel = store.Profile(st.selectedId)) {
    v.current = sel->name;
    v.latency = sel->latency;
    v.groupId = sel->groupId;
  }
  v.policyId = store.SelectedPolicy();
  // A selected policy group takes over the name set from the node above and adds the member in
  // use, while latency and groupId stay those of the node. If the store has no such policy, the
  // node's name remains.
  if (v.policyId != 0) {
    if (auto pol = store.Policy(v.policyId)) {
      v.current = pol->name;
      v.via = nowName(pol->id);
    }
  }
  std::vector<TrayGroup> groups;
  for (const auto& g : store.Groups()) {
    const auto& hidden = s.trayHiddenGroups;
    // Hidden groups are left out even when current. Of the rest, an empty group is kept only if it
    // is the current one, and its node list then goes out as null with count 0.
    if (std::find(hidden.begin(), hidden.end(), g.id) != hidden.end()) continue;
    const auto nodes = store.Profiles(g.id);
    if (nodes.empty() && g.id != st.currentGroupId) continue;
    std::vector<TrayNode> list;
    for (const auto& p : nodes) {
      TrayNode n{.id = p.id, .name = p.name, .latency = p.latency};
      // The stored country counts only when it came from the source the settings name now;
      // otherwise it is guessed from the node's name, which may leave it empty and out of the
      // JSON.
      n.country = !p.country.empty() && p.countrySource == s.countrySource ? p.country : geo::Guess(p.name);
      list.push_back(std::move(n));
    }
    groups.push_back(TrayGroup{.id = g.id,
                               .name = groupName(g),
                               .count = static_cast<std::int64_t>(nodes.size()),
                               .nodes = nullIfEmpty(std::move(list))});
  }
  v.groups = nullIfEmpty(std::move(groups));
  std::vector<TrayPolicy> pols;
  for (const auto& p : store.Policies()) {
    pols.push_back(TrayPolicy{.id = p.id, .name = p.name, .isAuto = p.Automatic(), .now = nowName(p.id)});
  }
  v.policies = nullIfEmpty(std::move(pols));
  return v;
}

void Tray::updateTrayMenu() {
  // The lock lasts only for this copy, so building the view and calling the pop-up happen without
  // it.
  std::shared_ptr<TrayPopup> popup = mu_.lock()->popup;
  // A hidden pop-up draws nothing: the view (one core request per policy
  // group) is built only while it is shown; opening it builds a fresh one.
  if (!popup || !popup->open()) return;
  auto text = encodeResult(trayState());
  if (!text) {
    app_.log(text.error().message());
    return;
  }
  popup->Update(std::move(*text));
}

void Tray::trayLive() {
  std::shared_ptr<TrayPopup> popup = mu_.lock()->popup;
  if (!popup || !popup->open()) return;
  {
    auto s = mu_.lock();
    const auto now = app_.clock().steadyNow();
    // Results at 0, 100 and 299 ms send one view, and one at 300 ms sends the next; a skipped
    // result is not queued but shows up in the following view. The test for the default time lets
    // the first result through on a clock that starts near zero.
    if (s->liveAt != common::SteadyTime{} && now - s->liveAt < kLiveEvery) return;
    s->liveAt = now;
  }
  updateTrayMenu();
}

void Tray::trayTraffic() {
  std::shared_ptr<TrayPopup> popup = mu_.lock()->popup;
  if (!popup || !popup->open()) return;
  // Sends only the four figures, with no store access and no request to the core, as this runs for
  // each traffic sample. A failed encoding is dropped without a log line.
  auto text = encodeResult(trayLiveState());
  if (text) popup->Live(std::move(*text));
}

// ---- The pop-up's actions ----------------------------------------------------------------------

void Tray::trayAction(std::string_view message) {
  // A message is an object such as {"a":"mode","v":"rule"} or {"a":"node","id":7}. A missing
  // field, or one of the wrong type, reads as empty text or 0, and an unknown action falls through
  // to the refresh at the end.
  auto msg = common::parseJson(message, 8);
  if (!msg || !msg->is_object()) return;  // nothing is refreshed either
  auto text = [&](const char* key) {
    auto it = msg->find(key);
    return it != msg->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::int64_t id = 0;
  if (auto it = msg->find("id"); it != msg->end() && it->is_number_integer()) id = it->get<std::int64_t>();
  const std::string a = text("a");
  auto report = [this](const std::optional<std::string>& err) {
    if (err) app_.emitError(*err);
  };
  // Failures the user must see behind the pop-up: the window first.
  auto loud = [this](std::string_view op) {
    if (auto err = call(op)) {
      app_.ShowWindow();
      app_.emitError(*err);
    }
  };
  auto hidePopup = [this] {
    // The lock ends with the initializer, so Hide runs without it.
    if (auto popup = mu_.lock()->popup) popup->Hide();
  };

  if (a == "toggle") {
    // Decided by the state now, not by what the page last drew. The sysProxy and fold actions
    // likewise flip the stored value, so sending one twice restores it.
    if (app_.isRunning()) {
      (void)call("Disconnect");  // its error is dropped, as in the native menu
    } else {
      loud("Connect");
    }
  } else if (a == "sysProxy") {
    saveSettings([](store::Settings& s) { s.systemProxy = !s.systemProxy; });
  } else if (a == "tun") {
    if (hooks_.toggleTun) hooks_.toggleTun();
  } else if (a == "mode") {
    const std::string v = text("v");
    // The page offers these three; anything else would store a mode no run knows.
    if (v == "global" || v == "rule" || v == "direct") {
      saveSettings([&v](store::Settings& s) { s.routeMode = v; });
    }
  } else if (a == "node") {
    report(call("SelectProfile", common::json::array({id})));
  } else if (a == "policy") {
    report(call("UsePolicy", common::json::array({id})));
  } else if (a == "testGroup") {
    // While a test runs, this action stops it whichever group id was sent.
    if (app_.GetState().testing) {
      (void)call("StopTest");
    } else if (hooks_.testGroup) {
      if (auto st = hooks_.testGroup(id); !st) app_.emitError(st.error().message());
    }
  } else if (a == "fold") {
    saveSettings([](store::Settings& s) { s.trayNodesFolded = !s.trayNodesFolded; });
  } else if (a == "restart") {
    // Hidden before the call, so the pop-up is out of the way if a failure brings up the main
    // window.
    hidePopup();
    loud("Restart");
  } else if (a == "quit") {
    hidePopup();
    (void)call("Quit");
  }
  // Also reached after a failed or refused action, so the page goes back to the real state, for
  // instance when a switch could not be saved.
  updateTrayMenu();
}

}  // namespace corvane::app
