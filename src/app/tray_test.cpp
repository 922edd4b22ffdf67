/*
 * Checks the tray's native menu, icon, tooltip, start-up waits and pop-up against a fake backend
 * and a test clock. SetUp fills the tray's hooks; start() then hands over the store and waits for
 * the first menu, so nodes and settings it must show are stored beforehand. Menu tests click rows
 * through the backend and poll for the effect, while pop-up tests mostly call the tray directly
 * and read what FakePopup recorded. Timed work moves only with the test clock, which refresh()
 * advances after announcing a change.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_testing.h"
#include "app/lifecycle.h"
#include "app/ops_testing.h"
#include "app/tray_popup.h"
#include "common/format.h"
#include "common/json.h"
#include "common/utf8.h"
#include "store/store.h"
#include "tray/fake_backend.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::logged;
using testing::loggedTimes;
using testing::waitUntil;

// Counts how often the window is shown; tests compare the count before and after an action, as a
// repeated click may show it more than once.
class CountingWindow final : public Window {
 public:
  void Show() override { ++shown; }
  void Hide() override {}
  std::atomic<int> shown{0};
};

// Records what the tray sends to a pop-up. isOpen is changed by the tests alone: neither Show nor
// Hide touches it, so a test that wants views delivered sets it itself. The fields are atomic or
// locked because the tray may call from its own threads while the test reads.
class FakePopup final : public TrayPopup {
 public:
  bool open() const override { return isOpen; }
  bool failed() const override { return isFailed; }
  common::Status Show(std::string view) override {
    if (failShow) {
      // The failure stays: failed() is true from here on, which is how the tray can tell on a
      // later click. The view of the failed call is not recorded.
      isFailed = true;
      return common::fail("tray popup unavailable");
    }
    shows.lock()->push_back(std::move(view));
    return {};
  }
  void Hide() override { ++hides; }
  void Update(std::string view) override { views.lock()->push_back(std::move(view)); }
  void Live(std::string live) override { lives.lock()->push_back(std::move(live)); }
  std::atomic<bool> isOpen{false}, isFailed{false}, failShow{false};
  std::atomic<int> hides{0};
  common::Locked<std::vector<std::string>> views, lives, shows;
};

class TrayTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    openApp();
    window_ = std::make_shared<CountingWindow>();
    app_->setWindow(window_);
    group_ = store_->Groups().front().id;
    // Fixes the route mode, so tests know which mode row is checked at the start.
    ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
      s.routeMode = "rule";
      return {};
    }));
    tray_ = app_->find<Tray>();
    ASSERT_NE(tray_, nullptr);
    auto& h = tray_->hooks();
    // The fixture keeps its own share of the backend, so a test can read the menu and icon the
    // tray puts there.
    h.backend = [this] { return fake_->handle(); };
    h.iconDir = dir_.path() / "icons";
    std::filesystem::create_directories(h.iconDir);
    h.taskbarReady = [this] { return taskbarUp_.load(); };
    // Makes the "auto" theme come out dark in ViewFollowsSettingsAndGroups.
    h.systemDark = [] { return true; };
    h.toggleTun = [this] { ++tunToggles_; };
    app_->find<Lifecycle>()->hooks().quitShell = [this] { ++quits_; };
  }
  void TearDown() override {
    // The hooks point at members of this class, and app_ belongs to a base that is destroyed after
    // them. Stopping the tray here ends its use of those members in time. The check covers a
    // set-up that ended before there was an app.
    if (app_) app_->find<Tray>()->stopTray();
  }

  // Nodes named prefix 1..n in the group.
  std::vector<std::int64_t> addNodes(std::int64_t group, int n, const std::string& prefix = "Node ") {
    std::vector<store::Profile> list;
    for (int i = 1; i <= n; ++i) list.push_back(testing::socksNode(prefix + std::to_string(i), 1080));
    auto added = store_->AddProfiles(group, list);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(added.ok());
    std::vector<std::int64_t> ids;
    for (std::int64_t id : added.value) ids.push_back(id);
    return ids;
  }

  // Hands the store over and starts the tray; returns once the first menu
  // is built.
  void start() {
    // An ASSERT in this helper leaves only the helper: on a failed wait the test is marked failed
    // but its next lines still run.
    app_->setStore(store_);
    tray_->startTray();
    // The first menu is built on a thread of its own; "退出" ends it.
    ASSERT_TRUE(waitUntil([&] {
      auto t = fake_->titles();
      return tray_->trayReady() && !t.empty() && t.back() == "退出";
    }));
  }
  // A state change reaches the tray 250 ms later.
  void refresh() {
    app_->emitState();
    clock_.advance(250ms);
  }
  // The row with this title now.
  tray::MenuRow find(std::string_view title) const {
    for (const auto& r : fake_->menu()) {
      if (r.title == title) return r;
    }
    // A missing title fails the test without stopping it, and the caller goes on with a default
    // row. Where titles repeat, the first one is returned.
    ADD_FAILURE() << "no row " << title;
    return {};
  }
  std::uint32_t row(std::string_view title) const { return find(title).id; }
  // Chooses the row until done holds: a click only reaches a listener
  // already waiting, and the listener may not be there yet.
  template <class Pred>
  bool choose(std::string_view title, Pred done) {
    // The id is taken once, so the row must be in the menu now. If the menu is rebuilt while this
    // loops, the id is out of date and further clicks miss.
    const std::uint32_t id = row(title);
    return waitUntil([&] {
      // Checked before each click, so a click whose effect came late is not repeated needlessly. A
      // second click is still possible, which is why the callers test for "more than 0" and not
      // for an exact count.
      if (done()) return true;
      fake_->command(id);
      fake_->waitIdle();
      std::this_thread::sleep_for(1ms);
      return done();
    });
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    // The payload is JSON text; parsing takes off the quotes and escapes, so tests can compare
    // plain messages.
    for (const auto& p : events_->payloads("error")) out.push_back(common::parseJson(p)->get<std::string>());
    return out;
  }

  std::shared_ptr<tray::FakeBackend> fake_ = std::make_shared<tray::FakeBackend>();
  std::shared_ptr<CountingWindow> window_;
  Tray* tray_ = nullptr;
  std::int64_t group_ = 0;
  std::atomic<bool> taskbarUp_{true};
  std::atomic<int> tunToggles_{0};
  std::atomic<int> quits_{0};
};

// Both ends are included: nodeTitles(1, 19) gives 19 titles, and a range with from above to gives
// none.
std::vector<std::string> nodeTitles(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("Node " + std::to_string(i));
  return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The rows above the node list, in order, as they read with no core running: the proxy row offers
// to start. Tests with another state cannot use this list unchanged.
const std::vector<std::string> kHead = {"Corvane 2.6.4", "显示主界面", "-",        "启动代理", "TUN 模式", "-",
                                        "路由模式",      "规则分流",   "全局代理", "全部直连", "-"};
// Holds only while the restart part is shown; table cases without it give their own tail.
const std::vector<std::string> kTail = {"-", "重启 Corvane", "退出"};

TEST_F(TrayTest, MenuListsTheFirst19AndTheSelectedNodeOfALargeGroup) {
  auto ids = addNodes(group_, 25);
  // ids counts from 0, so ids[22] is Node 23. It lies beyond the first 20 nodes and takes the
  // twentieth place, which pushes Node 20 out: the menu lists Node 1 to Node 19, then Node 23.
  ASSERT_TRUE(store_->SetSelected(ids[22]));
  store_->SetLatency(ids[0], 85, "", 1, "tcp");
  // A failed measurement is stored as -1 and adds nothing to the title: the row stays "Node 2",
  // while Node 1 gets its 85 ms.
  store_->SetLatency(ids[1], -1, "timeout", 1, "tcp");
  start();
  auto names = nodeTitles(1, 19);
  names[0] = "Node 1    85 ms";
  EXPECT_EQ(fake_->titles(), concat({kHead, {"节点 · 默认分组"}, names, {"Node 23", "更多节点…（共 25 个）"}, kTail}));
  EXPECT_TRUE(find("Node 23").checked);
  EXPECT_FALSE(find("Node 2").checked);
  EXPECT_TRUE(find("规则分流").checked);
  EXPECT_FALSE(find("全局代理").checked);
  EXPECT_FALSE(find("TUN 模式").checked);
  EXPECT_TRUE(find("Corvane 2.6.4").disabled);
  EXPECT_TRUE(find("路由模式").disabled);
  EXPECT_TRUE(find("节点 · 默认分组").disabled);
  EXPECT_EQ(fake_->icon().tooltip, common::toUtf16("Corvane · 未连接"));
}

// One row of the table. trayItems without a value means the setting was never made and every part
// is shown; an empty list means that no part is. middle holds the rows between kHead and tail.
struct MenuCase {
  const char* name;
  int nodes;
  std::optional<std::vector<std::string>> trayItems;
  std::vector<std::string> middle;
  std::vector<std::string> tail;
};

class TrayMenuTable : public TrayTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrayMenuTable, NodeListAndRestartEntryFollowTheTable) {
  const MenuCase& c = GetParam();
  addNodes(group_, c.nodes);
  ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
    s.trayItems = c.trayItems;
    return {};
  }));
  start();
  EXPECT_EQ(fake_->titles(), concat({kHead, c.middle, c.tail}));
  auto view = *common::parseJson(*encodeResult(tray_->trayState()));
  // The view for the pop-up must carry a flag for each known part, true where the setting is
  // absent or names that part. The native menu above is checked against the same setting.
  for (auto part : kTrayParts) {
    const bool want = !c.trayItems || std::count(c.trayItems->begin(), c.trayItems->end(), part);
    EXPECT_EQ(view["parts"][std::string(part)], want) << part;
  }
}

// The first case is the limit: 20 nodes all fit, so there is no row for more nodes. An empty group
// gets a text in place of its nodes. The last two cases show that the native menu drops only the
// restart row: even with an empty list the node rows stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayMenuTable,
    ::testing::Values(MenuCase{"exactly20", 20, std::nullopt, concat({{"节点 · 默认分组"}, nodeTitles(1, 20)}), kTail},
                      MenuCase{"emptyGroup", 0, std::nullopt, {"节点 · 默认分组", "当前分组没有节点"}, kTail},
                      MenuCase{"partsWithoutRestart",
                               1,
                               std::vector<std::string>{"quick", "nodes"},
                               {"节点 · 默认分组", "Node 1"},
                               {"-", "退出"}},
                      MenuCase{
                          "noPartsAtAll", 1, std::vector<std::string>{}, {"节点 · 默认分组", "Node 1"}, {"-", "退出"}}),
    [](const ::testing::TestParamInfo<MenuCase>& i) { return std::string(i.param.name); });

TEST_F(TrayTest, MenuClicksReachTheOperations) {
  auto ids = addNodes(group_, 25);
  start();
  ASSERT_TRUE(choose("全局代理", [&] { return store_->Settings().routeMode == "global"; }));
  ASSERT_TRUE(choose("Node 2", [&] { return store_->SelectedID() == ids[1]; }));
  ASSERT_TRUE(choose("显示主界面", [&] { return window_->shown > 0; }));
  ASSERT_TRUE(choose("TUN 模式", [&] { return tunToggles_ > 0; }));
  // Read here and not assumed to be 1, since the clicks on the show row may have been repeated
  // before the first took effect.
  const int shown = window_->shown;
  ASSERT_TRUE(choose("更多节点…（共 25 个）", [&] { return !events_->payloads("navigate").empty(); }));
  EXPECT_EQ(events_->payloads("navigate").front(), "\"nodes\"");
  EXPECT_GT(window_->shown, shown);
  // No core here: the connect fails, the window comes first, then the error.
  ASSERT_TRUE(choose("启动代理", [&] { return !errors().empty(); }));
  // At least two more than at the start of the count: one for the row with more nodes, one for the
  // failed connect.
  EXPECT_GT(window_->shown, shown + 1);
  ASSERT_TRUE(choose("退出", [&] { return quits_ > 0; }));
}

TEST_F(TrayTest, ReplacedMenuForgetsItsOldEntries) {
  auto ids = addNodes(group_, 3);
  start();
  const std::uint32_t old = row("Node 3");
  // Any visible change would do; it makes the tray build a new menu, in which the same titles get
  // other ids.
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.routeMode = "direct";
    return {};
  }));
  refresh();
  ASSERT_NE(row("Node 3"), old);
  // A click on an id from before the rebuild must be logged and dropped. If ids were used again,
  // it could select whichever node now holds the number.
  fake_->command(old);
  fake_->waitIdle();
  EXPECT_TRUE(logged(*app_, "systray error: no menu item with ID " + std::to_string(old)));
  EXPECT_NE(store_->SelectedID(), ids[2]);
}

TEST_F(TrayTest, BurstOfChangesCostsOneRebuildAfterTheLast) {
  addNodes(group_, 2);
  start();
  const int before = fake_->icon().modifies;
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.routeMode = "global";
    return {};
  }));
  app_->emitState();
  clock_.advance(100ms);
  // The second event starts the 250 ms wait again, so the rebuild is due at 350 ms and not at 250.
  // The check at 300 ms would fail if the wait still counted from the first event.
  app_->emitProfiles(group_);
  clock_.advance(200ms);  // 300 ms after the first, 200 after the second
  EXPECT_EQ(fake_->icon().modifies, before);
  clock_.advance(50ms);
  // One rebuild: the icon and the tooltip, once each.
  EXPECT_EQ(fake_->icon().modifies, before + 2);
  const auto rows = fake_->menu();
  EXPECT_TRUE(
      std::find_if(rows.begin(), rows.end(), [](const tray::MenuRow& r) { return r.title == "全局代理"; })->checked);
}

TEST_F(TrayTest, ChangeThatShowsNothingNewMakesNoCall) {
  addNodes(group_, 2);
  start();
  const auto icon = fake_->icon();
  const auto rows = fake_->menu();
  store_->SetLatency(store_->Profiles(group_)[0].id, -1, "timeout", 2, "tcp");  // shown bare, as before
  refresh();
  EXPECT_EQ(fake_->icon().modifies, icon.modifies);
  const auto after = fake_->menu();
  ASSERT_EQ(after.size(), rows.size());
  // A rebuild gives new ids, so equal ids show that the old menu was kept and not merely replaced
  // by one that looks the same.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(after[i].id, rows[i].id);
}

TEST_F(TrayTest, IconFilesOfTheThreeModesDiffer) {
  auto icons = trayIcons();
  ASSERT_TRUE(icons);
  ASSERT_EQ(icons->size(), 3u);
  EXPECT_NE(icons->at(""), icons->at("system"));
  EXPECT_NE(icons->at("system"), icons->at("tun"));
  start();
  // Not connected: the icon without a dot.
  auto shown = common::readFile(fake_->icon().file);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, icons->at(""));
}

TEST_F(TrayTest, WatchdogShowsTheWindowWhenTheIconNeverComes) {
  // start() is no use here, as it waits for trayReady, which never comes true once the backend
  // fails.
  fake_->failInit();
  app_->setStore(store_);
  tray_->startTray();
  ASSERT_TRUE(testing::advanceUntil(clock_, [&] { return window_->shown > 0; }));
  EXPECT_TRUE(logged(*app_, "托盘图标创建失败，已显示主窗口"));
  // The taskbar was ready from the start, so the message about waiting for it would point to the
  // wrong cause.
  EXPECT_FALSE(logged(*app_, "等待任务栏就绪后再显示托盘图标"));
  EXPECT_FALSE(tray_->trayReady());
  // Closing the window quits instead of hiding it in a tray that is not there.
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.closeToTray = true;
    return {};
  }));
  // closeToTray is on, so only the missing icon can account for the refusal to hide.
  EXPECT_FALSE(app_->find<Lifecycle>()->beforeClose());
}

TEST_F(TrayTest, SlowTaskbarIsAwaitedThreeMinutesThenTheIconIsTried) {
  // Stays false for the whole test, so the icon can come only from the time limit and not from a
  // taskbar that got ready late.
  taskbarUp_ = false;
  app_->setStore(store_);
  const auto begin = clock_.steadyNow();
  tray_->startTray();
  ASSERT_TRUE(testing::advanceUntil(clock_, [&] { return tray_->trayReady(); }));
  EXPECT_TRUE(logged(*app_, "等待任务栏就绪后再显示托盘图标"));
  EXPECT_TRUE(logged(*app_, "任务栏 3 分钟内没有就绪，仍然尝试显示托盘图标"));
  // Measured on the test clock, so no real time is spent. The bound is above the three minutes of
  // the message: 180 s alone would fail here.
  EXPECT_GE(clock_.steadyNow() - begin, 182s);
}

TEST_F(TrayTest, ViewFollowsSettingsAndGroups) {
  auto ids = addNodes(group_, 2);
  ASSERT_TRUE(store_->SetSelected(ids[1]));
  store_->SetLatency(ids[1], 120, "", 1, "tcp");
  // Three more groups, one for each rule: a hidden one is left out, an empty one is kept, and the
  // last has names and stored countries that disagree.
  auto hidden = addGroup("hidden");
  addNodes(hidden, 1, "Hidden ");
  auto empty = addGroup("empty");
  auto flagged = addGroup("flags");
  auto fl = addNodes(flagged, 2, "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK ");  // a flag of Hong Kong
  store_->SetCountry(fl[0], "SG", "1.2.3.4", "exit", 1);                   // another source than the setting
  store_->SetCountry(fl[1], "JP", "1.2.3.5", "server", 1);
  ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
    s.theme = "auto";
    s.themeStyle = "";
    // Stored now, but it must stay out of the view until the style is "duo", further down.
    s.accentColor2 = "#123456";
    s.trayHiddenGroups = {hidden};
    s.countrySource = "server";
    s.trayItems = std::nullopt;
    return {};
  }));
  // The current group is now the empty one, yet groupId is expected to name the group of the
  // selected node.
  ASSERT_TRUE(store_->SetCurrentGroup(empty));
  // trayState needs the store but not a running tray, so startTray is left out.
  app_->setStore(store_);
  auto v = *common::parseJson(*encodeResult(tray_->trayState()));
  EXPECT_EQ(v["dark"], true);
  EXPECT_FALSE(v.contains("accent2"));
  EXPECT_EQ(v["current"], "Node 2");
  EXPECT_EQ(v["latency"], 120);
  EXPECT_EQ(v["groupId"], group_);
  EXPECT_EQ(v["selectedId"], ids[1]);
  EXPECT_EQ(v["version"], "2.6.4");
  // With no policies the page gets null and not an empty array; the nodes of the empty group are
  // treated alike below.
  EXPECT_EQ(v["policies"], nullptr);
  EXPECT_EQ(v["live"], common::json::parse(R"({"up":0,"down":0,"sessionUp":0,"sessionDown":0})"));
  // The number of texts the view hands to the page; a text added or taken away changes it.
  EXPECT_EQ(v["l"].size(), 29u);
  std::vector<std::string> names;
  for (const auto& g : v["groups"]) names.push_back(g["name"]);
  // The hidden group is gone from the list, so index 1 is the empty group and index 2 the one with
  // flags.
  EXPECT_EQ(names, (std::vector<std::string>{"默认分组", "empty", "flags"}));
  EXPECT_EQ(v["groups"][1]["count"], 0);
  EXPECT_EQ(v["groups"][1]["nodes"], nullptr);
  EXPECT_EQ(v["groups"][2]["nodes"][0]["country"], "HK");  // guessed: its country came from elsewhere
  // Its stored country has the source named in the setting, so it wins over the flag in the name.
  EXPECT_EQ(v["groups"][2]["nodes"][1]["country"], "JP");
  // No flag in the name and no stored country: the key is left out, not sent empty.
  EXPECT_FALSE(v["groups"][0]["nodes"][0].contains("country"));

  ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
    s.theme = "light";
    s.themeStyle = "duo";
    return {};
  }));
  v = *common::parseJson(*encodeResult(tray_->trayState()));
  // A fixed theme decides by itself: the systemDark hook still answers true.
  EXPECT_EQ(v["dark"], false);
  EXPECT_EQ(v["accent2"], "#123456");
}

TEST_F(TrayTest, HiddenPopupGetsNoViews) {
  addNodes(group_, 1);
  start();
  auto popup = std::make_shared<FakePopup>();
  // Given directly, so no right click is needed to make the pop-up.
  tray_->setPopup(popup);
  refresh();
  tray_->trayLive();
  tray_->trayTraffic();
  EXPECT_TRUE(popup->views.lock()->empty());
  EXPECT_TRUE(popup->lives.lock()->empty());
  popup->isOpen = true;
  tray_->trayLive();
  tray_->trayLive();  // within 300 ms of the first: nothing of its own
  EXPECT_EQ(popup->views.lock()->size(), 1u);
  clock_.advance(300ms);
  tray_->trayLive();
  // Three calls while open, two views: the second call fell inside the 300 ms and added none.
  EXPECT_EQ(popup->views.lock()->size(), 2u);
  // Traffic goes out through Live as the four numbers alone, without building a whole view.
  tray_->trayTraffic();
  ASSERT_EQ(popup->lives.lock()->size(), 1u);
  EXPECT_EQ(popup->lives.lock()->front(), R"({"up":0,"down":0,"sessionUp":0,"sessionDown":0})");
}

TEST_F(TrayTest, PopupMessagesCallTheirOperations) {
  const auto ids = addNodes(group_, 1);
  app_->setStore(store_);
  // The base for every expected save. The call hook below only records and stores nothing, so each
  // case starts from these same settings, whatever the cases before it asked for.
  const store::Settings stored = store_->Settings();
  common::Locked<std::vector<std::string>> calls;
  auto& h = tray_->hooks();
  // Settings saves are told apart by the three keys the pop-up changes.
  h.call = [&](std::string_view op, const common::json& args) -> Reply {
    std::string line(op);
    if (op == "SaveSettings") {
      const auto& s = args.at(0);
      // Settings leave out what is false.
      line += common::sprintf(" %s %v %v", s.value("routeMode", std::string()), s.value("systemProxy", false),
                              s.value("trayNodesFolded", false));
    } else {
      line += " " + args.dump();
    }
    calls.lock()->push_back(line);
    // The JSON result of an operation that has nothing to return.
    return std::string("null");
  };
  h.testGroup = [&](std::int64_t id) -> common::Status {
    calls.lock()->push_back("testGroup " + std::to_string(id));
    return {};
  };
  h.toggleTun = [&] { calls.lock()->push_back("toggleTun"); };
  auto popup = std::make_shared<FakePopup>();
  // A closed pop-up gets no views, and the cases below count them.
  popup->isOpen = true;
  tray_->setPopup(popup);

  // Uses the same format as the recorder above, so the two lines can be compared as text.
  auto save = [&](std::string mode, bool proxy, bool folded) {
    return common::sprintf("SaveSettings %s %v %v", mode, proxy, folded);
  };
  const std::string node = std::to_string(ids[0]);
  struct Case {
    std::string message;
    std::vector<std::string> want;
    int views = 1;  // a new view follows every message that is JSON
  };
  // The switches expect the stored value turned round, and a mode must be a known one: "<b>" calls
  // nothing. Messages that do nothing still bring a new view as long as they are JSON objects; an
  // array is treated like text that is not JSON and brings none.
  const std::vector<Case> cases = {
      {R"({"a":"toggle"})", {"Connect []"}},
      {R"({"a":"sysProxy"})", {save(stored.routeMode, !stored.systemProxy, stored.trayNodesFolded)}},
      {R"({"a":"tun"})", {"toggleTun"}},
      {R"({"a":"mode","v":"global"})", {save("global", stored.systemProxy, stored.trayNodesFolded)}},
      {R"({"a":"mode","v":"direct"})", {save("direct", stored.systemProxy, stored.trayNodesFolded)}},
      {R"({"a":"mode","v":"<b>"})", {}},
      {R"({"a":"node","id":)" + node + "}", {"SelectProfile [" + node + "]"}},
      {R"({"a":"policy","id":42})", {"UsePolicy [42]"}},
      {R"({"a":"testGroup","id":)" + std::to_string(group_) + "}", {"testGroup " + std::to_string(group_)}},
      {R"({"a":"fold"})", {save(stored.routeMode, stored.systemProxy, !stored.trayNodesFolded)}},
      {R"({"a":"restart"})", {"Restart []"}},
      {R"({"a":"quit"})", {"Quit []"}},
      {R"({"a":"unknown","id":1})", {}},
      {R"({"id":1})", {}},
      {"not json", {}, 0},
      {"[]", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    calls.lock()->clear();
    // Views pile up over the cases, so the count is taken before each message and only the
    // difference matters.
    const std::size_t views = popup->views.lock()->size();
    // The calls are read straight after this without polling, so trayAction must have made them by
    // the time it returns.
    tray_->trayAction(c.message);
    EXPECT_EQ(*calls.lock(), c.want);
    EXPECT_EQ(popup->views.lock()->size(), views + c.views);
  }
  // Restart and quit close the pop-up first.
  EXPECT_EQ(popup->hides.load(), 2);
  EXPECT_TRUE(errors().empty());

  // A test running: the test button stops it.
  app_->state().write()->testCancel = [] {};
  calls.lock()->clear();
  tray_->trayAction(R"({"a":"testGroup","id":1})");
  EXPECT_EQ(*calls.lock(), std::vector<std::string>{"StopTest []"});
  app_->state().write()->testCancel = nullptr;

  // Failures reach the page as "error"; a failed connect shows the window first.
  h.call = [](std::string_view op, const common::json&) -> Reply { return common::fail(std::string(op) + " failed"); };
  tray_->trayAction(R"({"a":"toggle"})");
  EXPECT_EQ(window_->shown.load(), 1);
  tray_->trayAction(R"({"a":"node","id":1})");
  // Still 1: a node that cannot be selected is reported, but it does not bring the window up.
  EXPECT_EQ(window_->shown.load(), 1);
  EXPECT_EQ(errors(), (std::vector<std::string>{"Connect failed", "SelectProfile failed"}));
}

TEST_F(TrayTest, RightClickOpensThePopupWithAFreshView) {
  addNodes(group_, 2);
  auto popup = std::make_shared<FakePopup>();
  std::atomic<int> made{0};
  // Set before start(), so it is in place for the first right click. It returns the same fake that
  // the test reads.
  tray_->hooks().makePopup = [&](std::function<void(std::string)> onMessage,
                                 std::function<void(std::function<void()>)> spawn) {
    ++made;
    EXPECT_TRUE(onMessage && spawn);
    return popup;
  };
  start();
  for (int click = 1; click <= 2; ++click) {
    fake_->rightClick();
    // Waits for each click to be answered before the next, so the second finds a pop-up that is
    // already made.
    ASSERT_TRUE(waitUntil([&] { return popup->shows.lock()->size() == static_cast<std::size_t>(click); }));
  }
  // Two clicks but one pop-up: it is kept and shown again, each time with a newly built view.
  EXPECT_EQ(made.load(), 1);
  // tracked() counts showings of the native menu, which must stay out of the way while the pop-up
  // works.
  EXPECT_EQ(fake_->tracked(), 0);
  const auto view = common::parseJson(popup->shows.lock()->front());
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["groups"][0]["count"], 2);
  EXPECT_EQ((*view)["l"]["退出"], "退出");
}

TEST_F(TrayTest, ThePopupFailingLeavesTheNativeMenu) {
  auto popup = std::make_shared<FakePopup>();
  popup->failShow = true;
  tray_->hooks().makePopup = [&](std::function<void(std::string)>, std::function<void(std::function<void()>)>) {
    return popup;
  };
  start();
  // The click that finds the web view missing shows nothing.
  fake_->rightClick();
  ASSERT_TRUE(waitUntil([&] { return logged(*app_, "无法显示托盘菜单窗口，改用系统菜单"); }));
  // Lets the backend finish first; otherwise a count of 0 could mean only that the native menu was
  // late.
  fake_->waitIdle();
  EXPECT_EQ(fake_->tracked(), 0);
  // Every later one shows the native menu at once.
  fake_->rightClick();
  fake_->waitIdle();
  EXPECT_EQ(fake_->tracked(), 1);
  // The second click went straight to the native menu, so the change is logged once and not at
  // every click.
  EXPECT_EQ(loggedTimes(*app_, "无法显示托盘菜单窗口，改用系统菜单"), 1u);
}

TEST_F(TrayTest, AProgramWithoutTheMenuPageUsesTheNativeMenu) {
  // The front end's files without the menu page: the pop-up never starts.
  auto files = std::make_shared<shell::PopupFiles>();
  // Every file is reported missing, the menu page among them.
  files->read = [](std::string_view) { return std::optional<std::string_view>(); };
  std::atomic<int> surfaces{0};
  // Uses the real join and not FakePopup, so this covers the whole path: the missing page, the
  // failed start, the log line and the native menu.
  usePagePopup(*app_, {.surface =
                           [&] {
                             ++surfaces;
                             return std::unique_ptr<shell::PopupSurface>();
                           },
                       .files = files});
  start();
  fake_->rightClick();
  ASSERT_TRUE(waitUntil([&] { return logged(*app_, "无法显示托盘菜单窗口，改用系统菜单"); }));
  EXPECT_TRUE(logged(*app_, "[tray menu] the menu page is not built into this program"));
  // The page is looked for first, so no window is made for a page that does not exist.
  EXPECT_EQ(surfaces.load(), 0);
  fake_->rightClick();
  fake_->waitIdle();
  EXPECT_EQ(fake_->tracked(), 1);
}

TEST_F(TrayTest, AFailedPopupIsNotAskedAgain) {
  auto popup = std::make_shared<FakePopup>();
  // Failed before the first click, unlike the test with failShow, where the first click is the one
  // that finds out.
  popup->isFailed = true;
  tray_->setPopup(popup);
  start();
  fake_->rightClick();
  fake_->waitIdle();
  EXPECT_EQ(fake_->tracked(), 1);
  // The click led to the native menu without trying Show again.
  EXPECT_TRUE(popup->shows.lock()->empty());
}

TEST(TrayProfiles, KeepTheSelectedNodeInTheLastPlace) {
  std::vector<store::Profile> nodes;
  for (int i = 1; i <= 25; ++i) nodes.push_back(store::Profile{.id = i});
  auto ids = [](const std::vector<store::Profile>& l) {
    std::vector<std::int64_t> out;
    for (const auto& p : l) out.push_back(p.id);
    return out;
  };
  std::vector<std::int64_t> first20(20);
  // Fills in 1 to 20, the ids expected whenever the selected node needs no place of its own.
  std::iota(first20.begin(), first20.end(), 1);
  EXPECT_EQ(ids(trayProfiles(nodes, 5)), first20);
  // The edge: node 20 already has the last place, so nothing is replaced. An id of 0 in the next
  // check matches no node and changes nothing either.
  EXPECT_EQ(ids(trayProfiles(nodes, 20)), first20);
  EXPECT_EQ(ids(trayProfiles(nodes, 0)), first20);
  auto with23 = first20;
  // Node 23 takes the place of node 20, giving 1 to 19 and then 23; the length stays 20.
  with23.back() = 23;
  EXPECT_EQ(ids(trayProfiles(nodes, 23)), with23);
  // A list below the limit comes back whole, and its selected node is not added twice.
  nodes.resize(3);
  EXPECT_EQ(ids(trayProfiles(nodes, 3)), (std::vector<std::int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace corvane::app
