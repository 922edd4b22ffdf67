// Saving the settings: what each change sets in motion, against the
// stand-in core on loopback.
#include "app/settings_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/app_testing.h"
#include "app/connection.h"
#include "store/store.h"
#include "testing/forward_proxy.h"
#include "testing/result_matchers.h"

namespace corvane::app {
namespace {

using corvane::testing::Failed;
using corvane::testing::Succeeded;
using testing::ProgramFolder;

// Runs SaveSettings inside a real App with a store in a program folder. The autostart and hotkey
// hooks are replaced by recorders, so a test reads what a save set in motion from autoStarts_,
// hotkeys_, the recorded events and the folder's count of core starts.
class SettingsApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.writeCore();
    app_ = std::make_unique<App>(folder_.options());
    events_ = std::make_shared<RecordingSink>();
    app_->setEvents(events_);
    apply_ = app_->find<SettingsApply>();
    ASSERT_NE(apply_, nullptr);
    apply_->hooks().applyAutoStart = [this](const store::Settings& s) { autoStarts_.push_back(s.autoStart); };
    apply_->hooks().applyHotkeys = [this](const store::Settings&) { ++hotkeys_; };

    auto st = store::Store::Open(app_->dataDir());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    auto port = core::FreePort();
    ASSERT_TRUE(port);
    // Written straight to the store, not through SaveSettings, so preparing the settings calls no
    // hook and sends no state from there.
    ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
      s.listenAddress = "127.0.0.1";
      s.mixedPort = *port;
      s.routeMode = "global";
      s.systemProxy = true;
      return {};
    }));
    auto added = store_->AddProfiles(store_->Groups().front().id, {testing::socksNode("Node", node_.port())});
    ASSERT_TRUE(added.ok());
    ASSERT_TRUE(store_->SetSelected(added.value.front()));
    // Handed over last, so the app gets a store that already has its settings, a node and a
    // selection. The test keeps the same store and reads from it in save().
    app_->setStore(store_);
  }

  // Tests that count starts or state events rely on this baseline: exactly one start, and an event
  // list emptied of what connecting sent.
  void connect() {
    ASSERT_TRUE(app_->find<Connection>()->Connect());
    ASSERT_EQ(folder_.starts(), 1);
    events_->clear();
  }

  // Starts from the settings as stored now, so changes add up from one save to the next within a
  // test.
  common::Status save(const std::function<void(store::Settings&)>& change) {
    store::Settings s = store_->Settings();
    change(s);
    return apply_->SaveSettings(s);
  }

  // The folder and the proxy node stand before app_, so app_ is destroyed while both still exist.
  ProgramFolder folder_;
  corvane::testing::ForwardProxy node_;
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordingSink> events_;
  std::shared_ptr<store::Store> store_;
  SettingsApply* apply_ = nullptr;
  // The autoStart value handed to the hook, one entry for each call, so both the number and the
  // order of calls can be checked.
  std::vector<bool> autoStarts_;
  int hotkeys_ = 0;
};

// All cases run in turn against one running core. Each change is made to differ from the value in
// place, for instance by toggling the theme, because a save that changes nothing would pass as a
// case without a restart.
TEST_F(SettingsApplyTest, OnlyCoreSettingsRestartARunningCore) {
  struct Case {
    const char* name;
    std::function<void(store::Settings&)> change;
    bool restarts;
  };
  const Case cases[] = {
      {"unchanged", [](store::Settings&) {}, false},
      {"theme", [](store::Settings& s) { s.theme = s.theme == "dark" ? "light" : "dark"; }, false},
      {"accentColor", [](store::Settings& s) { s.accentColor = "#123456"; }, false},
      {"hotkeys", [](store::Settings& s) { s.hotkeys["toggle"] = "Ctrl+Alt+P"; }, false},
      {"logViewLimit", [](store::Settings& s) { s.logViewLimit += 100; }, false},
      {"routeMode", [](store::Settings& s) { s.routeMode = "direct"; }, true},
      {"mixedPort", [](store::Settings& s) { s.mixedPort = *core::FreePort(); }, true},
      {"themeStyle", [](store::Settings& s) { s.themeStyle = s.themeStyle == "duo" ? "" : "duo"; }, true},
      {"trayNodesFolded", [](store::Settings& s) { s.trayNodesFolded = !s.trayNodesFolded; }, true},
  };
  connect();
  // The start made by connect(). Five cases leave the count at 1 and the last four add one each,
  // so it ends at 5.
  int starts = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(save(c.change), Succeeded());
    if (c.restarts) ++starts;
    EXPECT_EQ(folder_.starts(), starts);
    EXPECT_TRUE(app_->isRunning());
    // The restart's connect sends its own.
    EXPECT_EQ(events_->payloads("state").size(), c.restarts ? 2u : 1u);
    events_->clear();
  }
}

TEST_F(SettingsApplyTest, SystemProxySwitchChangesOnlyTheProxy) {
  connect();
  // SetUp turns the system proxy on, so connecting must have set it; without this check the first
  // switch-off below could pass without doing anything.
  ASSERT_NE(folder_.lanProxy(), "");

  ASSERT_THAT(save([](store::Settings& s) { s.systemProxy = false; }), Succeeded());
  EXPECT_EQ(folder_.lanProxy(), "");
  ASSERT_THAT(save([](store::Settings& s) { s.systemProxy = true; }), Succeeded());
  EXPECT_NE(folder_.lanProxy(), "");
  // Still the start from connect(): both switches went through the proxy step and not through a
  // restart.
  EXPECT_EQ(folder_.starts(), 1);
}

TEST_F(SettingsApplyTest, ARefusedSaveAppliesNothingAndSendsNoState) {
  // A folder in the settings file's place: the store cannot replace it.
  const auto file = app_->dataDir() / "settings.json";
  std::filesystem::remove(file);
  // The inner folder keeps the outer one from being empty, so it cannot be removed like an empty
  // folder either.
  std::filesystem::create_directories(file / "inside");

  // Flipping autoStart would call the hook if the save went through, which gives the empty list
  // below its meaning.
  EXPECT_THAT(save([](store::Settings& s) { s.autoStart = !s.autoStart; }), Failed());
  EXPECT_TRUE(autoStarts_.empty());
  EXPECT_TRUE(events_->payloads("state").empty());
}

TEST_F(SettingsApplyTest, AutostartEntryFollowsAutoStartAndTunWhileOn) {
  ASSERT_THAT(save([](store::Settings& s) { s.tunEnabled = !s.tunEnabled; }), Succeeded());
  EXPECT_TRUE(autoStarts_.empty());  // autostart off: TUN mode does not matter
  ASSERT_THAT(save([](store::Settings& s) { s.autoStart = true; }), Succeeded());
  ASSERT_THAT(save([](store::Settings& s) { s.tunEnabled = !s.tunEnabled; }), Succeeded());
  ASSERT_THAT(save([](store::Settings& s) { s.autoStart = false; }), Succeeded());
  ASSERT_THAT(save([](store::Settings& s) { s.autoStart = true; }), Succeeded());
  // Five saves give four calls: the first TUN flip gives none, then come switching on, the TUN
  // flip while on, switching off and switching on again.
  EXPECT_EQ(autoStarts_, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(hotkeys_, 0);
  // Without a core nothing restarts; state goes out for every save.
  EXPECT_EQ(events_->payloads("state").size(), 5u);
}

TEST(CoreSettings, ZeroesOnlyWhatNeverReachesTheCore) {
  store::Settings s = store::DefaultSettings();
  s.theme = "dark";
  s.hotkeys["toggle"] = "Ctrl+P";
  // An optional list: its zero value is unset, which is different from a list that is set but
  // empty.
  s.trayItems = std::vector<std::string>{"nodes"};
  s.logLevel = "debug";
  s.findProcess = true;
  const store::Settings core = coreSettings(s);
  EXPECT_EQ(core.theme, "");
  EXPECT_TRUE(core.hotkeys.empty());
  EXPECT_FALSE(core.trayItems.has_value());
  // The other half of the check: fields that reach the core must come through unchanged, or a
  // change to them would no longer restart it.
  EXPECT_EQ(core.logLevel, "debug");
  EXPECT_TRUE(core.findProcess);
  EXPECT_EQ(core.routeMode, s.routeMode);
}

}  // namespace
}  // namespace corvane::app
