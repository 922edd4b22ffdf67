/*
 * Checks how the program starts, connects at log-on, keeps its autostart records, closes its
 * window and shuts down. One test runs the connect decision through a table; the others drive a
 * real App inside a folder of their own, on a clock that tests can advance. A test usually fills
 * the store with prepareStore, builds the App with makeApp, calls startup and then looks at the
 * log, the sent events, the record file and the store. The order matters: the data must be on disk
 * before startup opens it, and hooks must be replaced before the step that uses them. There is no
 * window shell here, so the tests call its handlers themselves.
 */
#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_testing.h"
#include "app/connection.h"
#include "app/updates.h"
#include "common/files.h"
#include "common/json.h"
#include "core/process.h"
#include "store/store.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ProgramFolder;

// ---- The connect decision ---------------------------------------------------------

TEST(ConnectDecision, Table) {
  // The rows fill these fields by position, so a new field in the middle shifts the meaning of
  // each row.
  struct Case {
    bool minimized, reconnect, locked, autoStartConnect, connectOnStart;
    std::int64_t selected;
    ConnectDecision want;
  };
  using D = ConnectDecision;
  // Several rows set more than one condition to pin the precedence. In the second, a locked file
  // beats --reconnect and the lack of a node; in the fifth, --minimized without connect at log-on
  // gives StartedOnly although --reconnect and connectOnStart are both set. --reconnect alone
  // gives Connect even with a locked file or with selected 0, while connectOnStart needs a
  // selected node.
  const Case cases[] = {
      {true, false, true, true, true, 5, D::Locked},       {true, true, true, false, false, 0, D::Locked},
      {true, false, false, true, false, 0, D::NoNode},     {true, false, false, true, false, 5, D::AutoConnect},
      {true, true, false, false, true, 5, D::StartedOnly}, {false, true, false, false, false, 0, D::Connect},
      {false, true, true, false, false, 0, D::Connect},    {false, false, false, false, true, 5, D::Connect},
      {false, false, false, false, true, 0, D::None},      {false, false, false, true, false, 5, D::None},
      {false, false, false, false, false, 5, D::None},
  };
  for (const auto& c : cases) {
    store::Settings s;
    s.autoStartConnect = c.autoStartConnect;
    s.connectOnStart = c.connectOnStart;
    EXPECT_EQ(connectDecision(c.minimized, c.reconnect, c.locked, s, c.selected), c.want)
        << c.minimized << c.reconnect << c.locked << c.autoStartConnect << c.connectOnStart << c.selected;
  }
}

// ---- Start-up, autostart records, shut-down ---------------------------------------

class LifecycleTest : public ::testing::Test {
 protected:
  // Options for a start; the boot was 10 minutes before the clock's now.
  AppOptions options(bool minimized = false, bool reconnect = false) {
    // bootAgo_ is read here, so a test that wants another boot time must set it before calling
    // this.
    AppOptions o = folder_.options();
    o.autoStarted = minimized;
    o.reconnect = reconnect;
    // The boot is one instant: a start-up thread that asks later must get the same answer.
    const auto boot = folder_.clock().now() - std::chrono::seconds(bootAgo_);
    o.bootTime = [boot] { return boot; };
    return o;
  }
  void makeApp(AppOptions o) {
    // The event sink and the hooks go in before any test calls startup, so the events and dialogs
    // of start-up itself are caught too.
    app_ = std::make_unique<App>(std::move(o));
    events_ = std::make_shared<RecordingSink>();
    app_->setEvents(events_);
    life_ = app_->find<Lifecycle>();
    ASSERT_NE(life_, nullptr);
    // Title and text are joined, so tests can match an entry from its start, as in "Corvane: ...".
    life_->hooks().errorDialog = [this](std::string_view title, std::string_view text) {
      dialogs_.push_back(std::string(title) + ": " + std::string(text));
    };
    // Quitting is only counted. Nothing calls shutdown in response, which is why stop() and some
    // tests call it directly.
    life_->hooks().quitShell = [this] { ++quits_; };
    life_->hooks().tempDir = [this] { return folder_.path() / "tmp"; };
    // The background loop's release check stays on this machine.
    app_->find<Updates>()->hooks().apiBase = "http://127.0.0.1:9";
    std::filesystem::create_directories(folder_.path() / "tmp");
  }
  // Writes data before start-up opens the folder. The mixed port is a free
  // one: tests run side by side, and two cores on the default port would
  // make whichever starts second fail.
  void prepareStore(const std::function<void(store::Store&)>& fill) {
    auto st = store::Store::Open(folder_.path() / "config");
    ASSERT_TRUE(st) << st.error().message();
    auto port = core::FreePort();
    ASSERT_TRUE(port) << port.error().message();
    // The port is stored before fill runs, so fill can already read the final settings; the test
    // for a left-over proxy takes its address there.
    ASSERT_TRUE((*st)->UpdateSettings([&](store::Settings& s) -> common::Status {
      s.mixedPort = *port;
      return {};
    }));
    fill(**st);
  }
  // Connect at log-on wanted, a node selected (direct mode, so the node is
  // never dialled); optionally a password-protected node file.
  void prepareConnectAtLogOn(bool locked) {
    prepareStore([locked](store::Store& st) {
      ASSERT_TRUE(st.UpdateSettings([](store::Settings& s) -> common::Status {
        s.routeMode = "direct";
        s.autoStartConnect = true;
        return {};
      }));
      auto added = st.AddProfiles(st.Groups().front().id, {testing::socksNode("n", 9)});
      ASSERT_TRUE(added.ok());
      ASSERT_TRUE(st.SetSelected(added.value[0]));
      // The password is set last, once the node and its selection are stored; start-up then opens
      // the folder and finds the store locked.
      if (locked) {
        ASSERT_TRUE(st.SetEncryption("password", "secret"));
      }
    });
  }
  // Shuts down before destroying the App, because life_ points into it. A test that resets app_
  // itself makes this a no-op; one that only calls shutdown has it called a second time here.
  void stop() {
    if (!app_) return;
    life_->shutdown();
    app_.reset();
  }
  void TearDown() override { stop(); }

  bool logged(std::string_view text) { return testing::logged(*app_, text); }
  std::vector<AutoStartRecord> records() { return life_->readAutoStartLog().records; }
  std::int64_t now() { return common::unixSeconds(folder_.clock().now()); }

  // Declared first and so destroyed last: the App works with this folder's files and clock until
  // it is gone.
  ProgramFolder folder_;
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordingSink> events_;
  Lifecycle* life_ = nullptr;
  std::vector<std::string> dialogs_;
  // Like dialogs_, this is declared after app_ and would be destroyed before it, yet the hooks
  // refer to both. TearDown resets app_ while they still exist.
  std::atomic<int> quits_ = 0;
  int bootAgo_ = 600;
};

TEST_F(LifecycleTest, StartWithAnEmptyFolder) {
  makeApp(options());
  life_->startup();
  ASSERT_NE(app_->storeIfOpen(), nullptr);
  EXPECT_EQ(app_->storeIfOpen()->Dir(), folder_.path() / "config");
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_TRUE(logged("Corvane 2.6.4 已启动"));
  // writeCore was not called, so start-up reports the core as not found and still completes.
  EXPECT_TRUE(logged("未找到内核: " + common::pathToUtf8(folder_.path() / "core" / "sing-box")));
  // Nothing to connect, and no autostart record for a start by hand.
  EXPECT_FALSE(app_->isRunning());
  EXPECT_FALSE(std::filesystem::exists(life_->autoStartFile()));
  EXPECT_EQ(life_->exitCode(), 0);
  // The page hears of the opened library (its default group).
  auto states = events_->payloads("state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(common::parseJson(states.front())->at("groups").size(), 1u);
}

TEST_F(LifecycleTest, StartClearsAProxyLeftByACrash) {
  folder_.writeCore();
  std::string addr;
  prepareStore([&](store::Store& st) { addr = proxyAddr(st.Settings()); });
  sys::SystemProxy proxy(folder_.inet(), folder_.registry(),
                         [this]() -> common::Result<std::filesystem::path> { return folder_.path() / "corvane"; });
  ASSERT_TRUE(proxy.SetSystemProxy(addr));
  ASSERT_TRUE(proxy.SetProxyCleanup(addr));
  ASSERT_EQ(folder_.lanProxy(), addr);

  makeApp(options());
  life_->startup();
  EXPECT_EQ(folder_.lanProxy(), "");
  EXPECT_FALSE(logged("未找到内核"));
}

TEST_F(LifecycleTest, DamagedDataFolderFallsBackToTheTemporaryFolder) {
  std::filesystem::create_directories(folder_.path() / "config");
  ASSERT_TRUE(common::writeFile(folder_.path() / "config" / store::kProfilesFile, "{not json"));
  makeApp(options());
  life_->startup();
  ASSERT_EQ(dialogs_.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the message depends on the parse error.
  EXPECT_EQ(dialogs_[0].rfind("Corvane: 读取配置失败: ", 0), 0u) << dialogs_[0];
  auto st = app_->storeIfOpen();
  ASSERT_NE(st, nullptr);
  const auto fallback = folder_.path() / "tmp" / ("Corvane-" + std::to_string(::getuid()));
  EXPECT_EQ(st->Dir(), fallback);
  struct stat info {};
  ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The damaged file is left for the user to look at.
  EXPECT_EQ(testing::readText(folder_.path() / "config" / store::kProfilesFile), "{not json");
  EXPECT_EQ(life_->exitCode(), 0);
  // A store in the temporary folder is enough to go on: one dialog, exit code 0 and no quit.
  EXPECT_EQ(quits_, 0);
}

TEST_F(LifecycleTest, ForeignTemporaryFolderIsNotUsed) {
  std::filesystem::create_directories(folder_.path() / "config");
  ASSERT_TRUE(common::writeFile(folder_.path() / "config" / store::kProfilesFile, "{not json"));
  // Someone made the folder open to all before us.
  const auto fallback = folder_.path() / "tmp" / ("Corvane-" + std::to_string(::getuid()));
  std::filesystem::create_directories(fallback);
  // create_directories is subject to the umask, so chmod sets the mode exactly. The folder belongs
  // to the current user; its open mode alone must make start-up refuse it.
  ASSERT_EQ(::chmod(fallback.c_str(), 0777), 0);
  makeApp(options());
  life_->startup();
  // Both choices failed: two dialogs, no store, exit code 1.
  ASSERT_EQ(dialogs_.size(), 2u);
  EXPECT_EQ(app_->storeIfOpen(), nullptr);
  EXPECT_EQ(life_->exitCode(), 1);
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(life_->beforeClose());
}

TEST_F(LifecycleTest, AutostartRecordsMoveFromStartedToConnected) {
  folder_.writeCore();
  prepareConnectAtLogOn(false);
  makeApp(options(true));
  life_->startup();
  events_->waitFor("state");
  // The connect task records its outcome after the state event.
  ASSERT_TRUE(testing::waitUntil([&] { return !records().empty() && records()[0].result == kAutoConnected; }));
  auto r = records();
  // Two results were recorded, started and then connected, but the second replaced the first in
  // the same entry.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].at, now());
  EXPECT_TRUE(app_->isRunning());

  // A second start at log-on while this run has its record adds nothing.
  life_->onSecondInstance({"--minimized"}, "/");
  EXPECT_EQ(records().size(), 1u);

  std::string text = testing::readText(life_->autoStartFile());
  // An empty detail is left out of the JSON instead of being written as an empty string.
  EXPECT_EQ(text.find("detail"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(life_->autoStartFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LifecycleTest, AutostartConnectRetriesThenFails) {
  // No core executable: every connect fails.
  prepareConnectAtLogOn(false);
  makeApp(options(true));
  life_->startup();
  ASSERT_TRUE(testing::waitUntil([&] { return logged("开机自启后自动连接失败，5 秒后重试: 找不到内核"); }));
  EXPECT_EQ(records().at(0).result, kAutoStarted);
  // Taken after the first failure and before the clock is advanced, so the time measured from here
  // covers both pauses: 5 + 15 = 20 s.
  const auto started = folder_.clock().now();
  // Waits for the last failure itself: the tray's watchdog may show the
  // window first, since the clock runs on while a connect attempt works.
  ASSERT_TRUE(testing::advanceUntil(folder_.clock(), [&] { return logged("开机自启后自动连接失败: 找不到内核"); }));
  EXPECT_TRUE(testing::waitUntil([&] { return !events_->payloads("window-visible").empty(); }));
  // Two retries, 5 s and 15 s apart.
  EXPECT_GE(folder_.clock().now() - started, 20s);
  EXPECT_TRUE(logged("开机自启后自动连接失败，15 秒后重试: 找不到内核"));
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, kAutoFailed);
  EXPECT_EQ(r[0].detail.rfind("找不到内核", 0), 0u) << r[0].detail;
}

TEST_F(LifecycleTest, AutostartWithALockedStore) {
  folder_.writeCore();
  prepareConnectAtLogOn(true);
  makeApp(options(true));
  life_->startup();
  ASSERT_TRUE(app_->storeIfOpen()->Locked());
  // Read without waiting: for a locked store the record is made before startup returns, with no
  // connect task involved.
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, kAutoLocked);
  EXPECT_EQ(r[0].detail, "");
  EXPECT_EQ(events_->payloads("window-visible"), std::vector<std::string>{"true"});
  EXPECT_FALSE(app_->isRunning());
  // Not even one attempt to launch the core was made, although an executable is there.
  EXPECT_EQ(folder_.starts(), 0);
}

TEST_F(LifecycleTest, AutostartWithoutANode) {
  prepareStore([](store::Store& st) {
    ASSERT_TRUE(st.UpdateSettings([](store::Settings& s) -> common::Status {
      s.autoStartConnect = true;
      return {};
    }));
  });
  makeApp(options(true));
  life_->startup();
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, kAutoNoNode);
  EXPECT_EQ(events_->payloads("window-visible"), std::vector<std::string>{"true"});
  EXPECT_FALSE(app_->isRunning());
}

TEST_F(LifecycleTest, AutostartLogKeepsFiveNewestFirst) {
  makeApp(options());
  EXPECT_EQ(testing::readText(life_->autoStartFile()), "");
  life_->autoStartEnabled();
  // With no records yet the list is written as null, not as an empty array.
  EXPECT_EQ(testing::readText(life_->autoStartFile()),
            "{\n  \"enabledAt\": " + std::to_string(now()) + ",\n  \"records\": null\n}");
  // Inserts 0 to 6 at the front without trimming, so the limit has to come from the log code: 6,
  // 5, 4, 3 and 2 stay, 1 and 0 drop out.
  for (int i = 0; i < 7; ++i) {
    life_->updateAutoStartLog([&](AutoStartLog& log) {
      log.records.insert(log.records.begin(), AutoStartRecord{i, std::string(kAutoMissed), ""});
    });
  }
  auto r = records();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r.front().at, 6);
  EXPECT_EQ(r.back().at, 2);
  // This run's record goes first and then changes in place.
  life_->recordAutoStart(kAutoStarted, "");
  life_->recordAutoStart(kAutoFailed, "boom");
  r = records();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], (AutoStartRecord{now(), std::string(kAutoFailed), "boom"}));
  // A broken file reads as empty and is overwritten by the next record.
  ASSERT_TRUE(common::writeFile(life_->autoStartFile(), "[1,2"));
  EXPECT_TRUE(records().empty());
  life_->recordAutoStart(kAutoConnected, "");
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(LifecycleTest, SecondStartAtLogOnIsRecordedOnce) {
  makeApp(options());
  // A second start with --reconnect shows the window and adds no record; only --minimized counts
  // as a start at log-on.
  life_->onSecondInstance({"--reconnect"}, "/");
  EXPECT_EQ(events_->payloads("window-visible"), std::vector<std::string>{"true"});
  life_->onSecondInstance({"--minimized"}, "/");
  life_->onSecondInstance({"--minimized"}, "/");
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result, kAutoStarted);
  EXPECT_EQ(r[0].detail, "Corvane 已经在运行");
}

TEST_F(LifecycleTest, MissedAutostartIsRecordedOnceAfterBoot) {
  bootAgo_ = 30;  // booted 30 s ago
  prepareStore([](store::Store& st) {
    ASSERT_TRUE(st.UpdateSettings([](store::Settings& s) -> common::Status {
      s.autoStart = true;
      return {};
    }));
  });
  makeApp(options());
  const std::int64_t boot = now() - 30;
  life_->updateAutoStartLog([&](AutoStartLog& log) {
    // Autostart was switched on an hour before the boot, so this boot should have started the
    // program.
    log.enabledAt = boot - 3600;
    // A record 61 s older than the boot belongs to an earlier one and must not hide the miss.
    log.records = {AutoStartRecord{boot - 61, std::string(kAutoConnected), ""}};
  });
  life_->startup();
  const auto started = folder_.clock().now();
  ASSERT_TRUE(testing::advanceUntil(folder_.clock(), [&] { return records().size() == 2; }));
  // Not before 180 s after boot.
  EXPECT_GE(folder_.clock().now() - started, 150s);
  auto r = records();
  EXPECT_EQ(r[0], (AutoStartRecord{boot, std::string(kAutoMissed), ""}));
  // Another hour passes to show that the check does not repeat itself for the same boot.
  folder_.clock().advance(3600s);
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(LifecycleTest, CloseWindowHidesOnlyWithATray) {
  prepareStore([](store::Store& st) {
    ASSERT_TRUE(st.UpdateSettings([](store::Settings& s) -> common::Status {
      s.closeToTray = true;
      return {};
    }));
  });
  makeApp(options());
  bool trayUp = false;
  life_->hooks().trayReady = [&] { return trayUp; };
  // Before start-up the window simply closes.
  EXPECT_FALSE(life_->beforeClose());
  life_->startup();
  // Closing to the tray without a tray icon quits.
  ASSERT_TRUE(app_->ops().call("CloseWindow", json::array()));
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(life_->beforeClose());  // quitting
  // The CloseWindow call above set the quitting flag, which makes beforeClose let the window go.
  // Clearing it by hand lets the same App go through the case with a tray icon.
  app_->state().write()->quitting = false;
  trayUp = true;
  EXPECT_TRUE(life_->beforeClose());
  ASSERT_TRUE(app_->ops().call("CloseWindow", json::array()));
  EXPECT_EQ(quits_, 1);
  // One "false" comes from beforeClose and one from CloseWindow: both hid the window, and the quit
  // count stayed at 1.
  EXPECT_EQ(events_->payloads("window-visible"), (std::vector<std::string>{"false", "false"}));
}

TEST_F(LifecycleTest, RestartAsAdminQuitsAfterTheElevatedStart) {
  makeApp(options());
  life_->hooks().restartAsAdmin = [] { return common::Status(common::fail("cancelled")); };
  EXPECT_FALSE(app_->ops().call("RestartAsAdmin", json::array()));
  life_->hooks().restartAsAdmin = [] { return common::Status(); };
  ASSERT_TRUE(app_->ops().call("RestartAsAdmin", json::array()));
  // The operation returns before the quit begins; quitting is set only once the clock has moved
  // on. The cancelled attempt above has not set it either.
  EXPECT_FALSE(app_->state().read()->quitting);
  ASSERT_TRUE(testing::advanceUntil(folder_.clock(), [&] { return app_->state().read()->quitting; }));
}

TEST_F(LifecycleTest, StartConnectShutDownLeavesNothingBehind) {
  folder_.writeCore();
  prepareStore([](store::Store& st) {
    ASSERT_TRUE(st.UpdateSettings([](store::Settings& s) -> common::Status {
      s.routeMode = "direct";
      s.systemProxy = true;
      return {};
    }));
  });
  makeApp(options(false, true));  // --reconnect
  life_->startup();
  // The connect may send states before the core runs; the one that counts says it runs.
  ASSERT_TRUE(testing::waitUntil([&] {
    // Looks through all the state events sent so far, since the first ones may still say the core
    // is not running.
    for (const auto& s : events_->payloads("state")) {
      if (s.find("\"running\":true") != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_TRUE(app_->isRunning());
  EXPECT_NE(folder_.lanProxy(), "");
  life_->Quit();
  // Quit only reaches the counting hook, so the shell's part, calling shutdown, is done here. It
  // has to stop the core and clear the system proxy before it returns.
  life_->shutdown();
  EXPECT_FALSE(app_->isRunning());
  EXPECT_EQ(folder_.lanProxy(), "");
  EXPECT_TRUE(folder_.noCoreLeft());
  EXPECT_EQ(folder_.starts(), 1);
  app_.reset();
}

TEST_F(LifecycleTest, ShutDownWithoutAStore) {
  makeApp(options());
  // startup never ran, so there is no store, core or proxy to undo, and shutdown has to cope with
  // that. TearDown then calls it once more on the same App.
  life_->shutdown();
  EXPECT_FALSE(app_->isRunning());
}

}  // namespace
}  // namespace corvane::app
