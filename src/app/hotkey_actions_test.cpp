// Hotkey actions with the Linux stand-in table of combinations: a press of a
// registered combination runs its action on a task of its own.
#include "app/hotkey_actions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/run_testing.h"
#include "app/service_ops.h"
#include "app/settings_apply.h"
#include "service/linux/service_testing.h"
#include "sys/linux/hotkeys_standin.h"

namespace corvane::app {
namespace {

using common::json;

class HotkeyActionsTest : public testing::RunFixture {
 protected:
  void start(const std::map<std::string, std::string>& hotkeys) {
    AppOptions o = folder_.options();
    o.service = &client_;
    openApp(
        std::move(o), [&](store::Settings& s) { s.hotkeys = hotkeys; }, 1);
    actions_ = app_->find<HotkeyActions>();
    ASSERT_NE(actions_, nullptr);
    actions_->startHotkeys();
  }
  // Presses the combination and waits for the n-th event of that name.
  json press(std::string_view combo, std::string_view event, std::size_t n) {
    auto c = sys::ParseCombo(combo);
    EXPECT_TRUE(c);
    EXPECT_TRUE(sys::standin::pressHotkey(*c)) << combo;
    return *common::parseJson(events_->waitFor(event, n).back());
  }

  std::shared_ptr<service::testing::FakeManager> manager_ = [] {
    auto m = std::make_shared<service::testing::FakeManager>(::getpid());
    m->q = {};  // not installed
    return m;
  }();
  // Never dialled: the service is not installed.
  service::Client client_{manager_, nullptr};
  HotkeyActions* actions_ = nullptr;
};

TEST_F(HotkeyActionsTest, RegisteredHotkeysRunTheirActions) {
  start({{"routeMode", "Ctrl+Alt+R"},
         {"showWindow", "Ctrl+Alt+W"},
         {"systemProxy", "Ctrl+Alt+P"},
         {"noSuchAction", "Ctrl+Alt+N"},
         {"testGroup", "Ctrl+Bad"},
         {"tun", ""}});
  // Unknown actions and texts that do not parse are left out; the rest work.
  EXPECT_FALSE(sys::standin::pressHotkey(*sys::ParseCombo("Ctrl+Alt+N")));

  EXPECT_EQ(press("Ctrl+Alt+R", "notice", 1), (json{{"text", "路由模式：全部直连"}, {"kind", "info"}}));
  EXPECT_EQ(store_->Settings().routeMode, "direct");  // from "global"
  EXPECT_EQ(press("Ctrl+Alt+R", "notice", 2)["text"], "路由模式：规则分流");
  EXPECT_EQ(press("Ctrl+Alt+P", "notice", 3)["text"], "系统代理已开启");
  EXPECT_TRUE(store_->Settings().systemProxy);
  EXPECT_EQ(press("Ctrl+Alt+W", "window-visible", 1), true);

  // A new map replaces the registrations.
  auto s = store_->Settings();
  s.hotkeys = {{"showWindow", "Ctrl+Shift+W"}};
  ASSERT_TRUE(app_->find<SettingsApply>()->SaveSettings(s));
  EXPECT_FALSE(sys::standin::pressHotkey(*sys::ParseCombo("Ctrl+Alt+W")));
  EXPECT_EQ(press("Ctrl+Shift+W", "window-visible", 2), true);
}

TEST_F(HotkeyActionsTest, TakenCombinationsAreLoggedAndTestedAsTaken) {
  sys::Hotkeys other([](int) {});
  ASSERT_TRUE(other.Set({{9, *sys::ParseCombo("Ctrl+Alt+T")}, {10, *sys::ParseCombo("Ctrl+Alt+Q")}}).empty());
  start({{"tun", "Ctrl+Alt+T"}, {"showWindow", "Ctrl+Alt+W"}});
  EXPECT_TRUE(logged("快捷键 Ctrl+Alt+T 已被其他程序占用，未生效"));
  EXPECT_FALSE(logged("Ctrl+Alt+W 已被"));

  struct Case {
    const char* combo;
    const char* error;
  };
  const Case cases[] = {
      {"Ctrl+Alt+W", nullptr},                       // ours, though the system would refuse it
      {"ctrl+alt+T", nullptr},                       // ours too, written otherwise
      {"Ctrl+Alt+Q", "这个组合键已被其他程序占用"},  // another program's
      {"Ctrl+Alt+F", nullptr},                       // free
      {"Ctrl+f", "无法识别的组合键"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    auto r = call("TestHotkey", json::array({c.combo}).dump());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST_F(HotkeyActionsTest, TunNeedsAUsableServiceOnlyToSwitchOn) {
  start({{"tun", "Ctrl+Alt+T"}, {"toggleProxy", "Ctrl+Alt+C"}});
  EXPECT_EQ(press("Ctrl+Alt+T", "error", 1), "TUN 模式需要管理员权限：请安装服务模式，或以管理员身份运行。");
  EXPECT_EQ(events_->payloads("window-visible").size(), 1u);
  EXPECT_FALSE(store_->Settings().tunEnabled);
  EXPECT_EQ(manager_->queries, 1);

  // Switching it off never asks the service.
  auto s = store_->Settings();
  s.tunEnabled = true;
  ASSERT_TRUE(app_->find<SettingsApply>()->SaveSettings(s));
  EXPECT_EQ(press("Ctrl+Alt+T", "notice", 1)["text"], "TUN 模式已关闭");
  EXPECT_FALSE(store_->Settings().tunEnabled);
  EXPECT_EQ(manager_->queries, 1);

  // A connect that fails shows the window and the error.
  auto error = press("Ctrl+Alt+C", "error", 2);
  EXPECT_NE(error.get<std::string>().find("找不到内核"), std::string::npos) << error;
  EXPECT_EQ(events_->payloads("window-visible").size(), 2u);
}

TEST(RouteModes, CycleAndNames) {
  EXPECT_EQ(nextRouteMode("rule"), "global");
  EXPECT_EQ(nextRouteMode("global"), "direct");
  EXPECT_EQ(nextRouteMode("direct"), "rule");
  EXPECT_EQ(nextRouteMode("smart"), "rule");
  EXPECT_EQ(routeModeName("global"), "全局代理");
  EXPECT_EQ(routeModeName("smart"), "");
}

}  // namespace
}  // namespace corvane::app
