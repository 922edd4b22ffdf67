/*
 * Exercises App through its operation registry and public methods, with a temporary folder, a fake
 * clock, an opener that records requests and a sink that records events. A fixture test first
 * calls makeApp(), since app_ is empty until then, and hands over a store afterwards if it needs
 * stored data, so the state before and after start-up can both be checked. Store waits run out
 * when a test advances the clock, which lets their limit be checked to the millisecond. The table
 * test of proxyAddr() and the test of sameJSON() need no App.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "geo/places.h"
#include "platform/shell_open.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// Keeps what would have been opened, in call order, and reports success, so a test sees which
// requests passed App's own checks without a file manager or browser starting.
class RecordingOpener final : public platform::ShellOpener {
 public:
  common::Status OpenFolder(const std::filesystem::path& dir) override {
    folders.push_back(dir);
    return {};
  }
  common::Status OpenURL(std::string_view url) override {
    urls.emplace_back(url);
    return {};
  }
  std::vector<std::filesystem::path> folders;
  std::vector<std::string> urls;
};

class AppTest : public ::testing::Test {
 protected:
  AppOptions options() {
    AppOptions o;
    o.baseDir = dir_.path();
    o.clock = &clock_;
    o.opener = &opener_;
    return o;
  }
  // The sink is attached after construction, so events sent while the components are built are not
  // recorded.
  void makeApp(AppOptions o) {
    app_ = std::make_unique<App>(std::move(o));
    events_ = std::make_shared<RecordingSink>();
    app_->setEvents(events_);
  }
  // Needs makeApp() first for the data folder. The store is opened but not attached; the test
  // decides when setStore() hands it over.
  std::shared_ptr<store::Store> openStore() {
    auto st = store::Store::Open(app_->dataDir());
    EXPECT_TRUE(st) << st.error().message();
    return *st;
  }
  // Goes through JSON text both ways. A failed operation marks the test as failed and gives null,
  // so the checks after it still run.
  json call(std::string_view op, std::string_view args = "[]") {
    Reply r = app_->ops().callText(op, args);
    EXPECT_TRUE(r) << op << ": " << r.error().message();
    return r ? *common::parseJson(*r) : json();
  }

  // These stand before app_ so that App, which keeps plain pointers to the clock and the opener,
  // is destroyed before them.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  RecordingOpener opener_;
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordingSink> events_;
};

TEST_F(AppTest, GetStateBeforeTheStoreOpens) {
  makeApp(options());
  json s = call("GetState");
  EXPECT_EQ(s["version"], "2.6.4");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["startedAt"], 0);
  EXPECT_EQ(s["proxyMode"], "");
  EXPECT_EQ(s["selectedId"], 0);
  EXPECT_EQ(s["groups"], json::array());
  EXPECT_EQ(s["locked"], false);
  EXPECT_EQ(s["settings"]["mixedPort"], 2030);
  EXPECT_EQ(s["coreFound"], false);
  EXPECT_EQ(s["dataDir"], common::pathToUtf8(dir_.path() / "config"));
  // Keys in the record's order.
  std::vector<std::string> keys;
  // The order is checked on the reply text, because a parsed json object sorts its keys.
  auto text = app_->ops().call("GetState", json::array()).value();
  for (const char* k : {"\"version\"", "\"running\"", "\"runningId\"", "\"selectedId\"", "\"selectedPolicy\"",
                        "\"currentGroupId\"", "\"startedAt\"", "\"testing\"", "\"proxyMode\"", "\"elevated\"",
                        "\"serviceReady\"", "\"coreFound\"", "\"corePath\"", "\"dataDir\"", "\"settings\"",
                        "\"groups\"", "\"locked\"", "\"encryption\"", "\"micaSupported\""}) {
    keys.push_back(k);
  }
  // Each search starts where the last key was found, so the keys have to appear in the listed
  // order.
  std::size_t at = 0;
  for (const auto& k : keys) {
    std::size_t found = text.find(k, at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
}

TEST_F(AppTest, GetStateAfterTheStoreOpens) {
  AppOptions o = options();
  o.isElevated = [] { return true; };
  // The first build above the Mica limit of 22620.
  o.windowsBuild = [] { return 22621u; };
  makeApp(std::move(o));
  std::filesystem::create_directories(app_->coreDir());
  // The content does not matter: coreFound asks just for a regular file at that path.
  ASSERT_TRUE(common::writeFile(app_->corePath(), "core"));
  app_->setStore(openStore());
  app_->setServiceOK(true);
  json s = call("GetState");
  // A newly opened store already has one group, and that group is the current one.
  ASSERT_EQ(s["groups"].size(), 1u);
  EXPECT_EQ(s["currentGroupId"], s["groups"][0]["id"]);
  EXPECT_EQ(s["coreFound"], true);
  EXPECT_EQ(s["elevated"], true);
  EXPECT_EQ(s["serviceReady"], true);
  EXPECT_EQ(s["micaSupported"], true);
  EXPECT_EQ(s["encryption"], "");
}

TEST_F(AppTest, RunStateShowsOnlyWhileACoreRuns) {
  makeApp(options());
  {
    // Fills the state as a run would but leaves proc null, which is what counts as not running.
    // The scope must end before GetState, which takes the same lock to read.
    auto st = app_->state().write();
    st->tunActive = true;
    st->sysProxyAddr = "127.0.0.1:2030";
    st->runningID = 9;
    st->startedAt = common::fromUnixSeconds(100);
    st->testCancel = [] {};
  }
  json s = call("GetState");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["startedAt"], 0);
  EXPECT_EQ(s["proxyMode"], "");
  // The node id and the test flag do not depend on a running core, so they show through.
  EXPECT_EQ(s["runningId"], 9);
  EXPECT_EQ(s["testing"], true);
}

TEST_F(AppTest, StoreWaitEndsWithNotReadyOnTheClock) {
  makeApp(options());
  // waitStore() blocks its caller, so it runs on a thread of its own while this one moves the
  // clock.
  auto pending = std::async(std::launch::async, [&] { return app_->waitStore(); });
  // The wait arms its limit on the fake clock; nothing ends it but time.
  while (clock_.pendingTimers() == 0) std::this_thread::yield();
  clock_.advance(app_->timings().storeWait - 1ms);
  // One millisecond before the limit the wait still holds; asking with 0s looks at the future
  // without sleeping.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  // The last millisecond reaches the limit exactly, which is enough to fire the timer.
  clock_.advance(1ms);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kNotReadyCode));
  EXPECT_EQ(got.error().message(), "程序还在启动，请稍后再试");
}

TEST_F(AppTest, StoreWaitGoesOnWhenStartUpOpensIt) {
  makeApp(options());
  auto pending = std::async(std::launch::async, [&] { return app_->waitStore(); });
  while (clock_.pendingTimers() == 0) std::this_thread::yield();
  auto st = openStore();
  app_->setStore(st);
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), st.get());
  // The wait drops its timer before it returns, so none is left on the clock once the result is
  // there.
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(AppTest, EventsLeaveInOrder) {
  makeApp(options());
  app_->setStore(openStore());
  app_->emitProfiles(5);
  app_->emitError("坏了 <x>");
  app_->notice("好", "success");
  app_->emitState();
  app_->hideWindow();
  app_->ShowWindow();
  auto got = events_->events();
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e.name);
  // One "window-visible" comes from hideWindow() and one from ShowWindow(); the payloads below
  // tell them apart.
  EXPECT_EQ(names,
            (std::vector<std::string>{"profiles", "error", "notice", "state", "window-visible", "window-visible"}));
  EXPECT_EQ(got[0].json, "5");
  EXPECT_EQ(got[1].json, "\"坏了 \\u003cx\\u003e\"");
  EXPECT_EQ(got[2].json, R"({"text":"好","kind":"success"})");
  EXPECT_EQ(got[4].json, "false");
  EXPECT_EQ(got[5].json, "true");
}

TEST_F(AppTest, LogLinesCarryTheLocalTime) {
  makeApp(options());
  app_->log("你好");
  auto snap = app_->logs().Snapshot();
  ASSERT_EQ(snap.lines.size(), 1u);
  const std::string& line = snap.lines[0];
  // Just the length and the colons of the stamp are checked, since the hour depends on the time
  // zone of the machine.
  ASSERT_EQ(line.size(), 8 + std::string(" [GUI] 你好").size());
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line.substr(8), " [GUI] 你好");
}

TEST_F(AppTest, SkipNoteLogsTwentyAndCountsTheRest) {
  makeApp(options());
  std::vector<std::string> skipped;
  for (int i = 1; i <= 25; ++i) skipped.push_back("节点" + std::to_string(i) + "：不支持");
  EXPECT_EQ(app_->skipNote(skipped), "，跳过 25 条（节点1：不支持）");
  auto lines = app_->logs().Snapshot().lines;
  // 20 entries logged one by one and one line for the other 5.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0].substr(8), " [GUI] 已跳过 节点1：不支持");
  EXPECT_EQ(lines[19].substr(8), " [GUI] 已跳过 节点20：不支持");
  EXPECT_EQ(lines[20].substr(8), " [GUI] ……另有 5 条被跳过");
  EXPECT_EQ(app_->skipNote({}), "");
  // An empty list adds no line, so the count is still 21.
  EXPECT_EQ(app_->logs().Snapshot().lines.size(), 21u);
}

TEST(ProxyAddrTest, Table) {
  struct Case {
    std::string listen;
    bool lan;
    std::string want;
  };
  // The fourth row shows LAN access overriding a specific listen address; the last two show
  // brackets being added to a bare IPv6 address and not doubled on one that has them.
  for (const Case& c : std::vector<Case>{{"", false, "127.0.0.1:2030"},
                                         {"0.0.0.0", false, "127.0.0.1:2030"},
                                         {"::", false, "127.0.0.1:2030"},
                                         {"192.168.1.2", true, "127.0.0.1:2030"},
                                         {"192.168.1.2", false, "192.168.1.2:2030"},
                                         {"::1", false, "[::1]:2030"},
                                         {"[::1]", false, "[::1]:2030"}}) {
    store::Settings s = store::DefaultSettings();
    s.listenAddress = c.listen;
    s.allowLan = c.lan;
    EXPECT_EQ(proxyAddr(s), c.want) << c.listen;
  }
}

TEST(SameJsonTest, ComparesEncodings) {
  store::Settings a = store::DefaultSettings();
  store::Settings b = a;
  EXPECT_TRUE(sameJSON(a, b));
  b.mixedPort = 7890;
  EXPECT_FALSE(sameJSON(a, b));
  // Free JSON objects are written with sorted keys, so the order in the source text makes no
  // difference.
  EXPECT_TRUE(sameJSON(json::parse(R"({"b":1,"a":2})"), json::parse(R"({"a":2,"b":1})")));
}

TEST_F(AppTest, OpenURLTakesOnlyWebAddresses) {
  makeApp(options());
  // Wrong schemes, a right scheme without a host, a text with no scheme and an empty text all get
  // the same error.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ms-settings:", "https://", "notaurl", ""}) {
    Reply r = app_->ops().call("OpenURL", json::array({bad}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "只能打开 http 或 https 网址");
  }
  // The refusals happen before the opener is reached.
  EXPECT_TRUE(opener_.urls.empty());
  call("OpenURL", R"(["https://example.com/a?b=c"])");
  // A scheme in capitals is accepted, and the address reaches the opener with its capitals kept.
  call("OpenURL", R"(["HTTP://example.com"])");
  EXPECT_EQ(opener_.urls, (std::vector<std::string>{"https://example.com/a?b=c", "HTTP://example.com"}));
}

// Country guesses (policy groups by country) need the carried place table
// from the start, not only once a test loads it.
TEST_F(AppTest, StartUpLoadsThePlaceTable) {
  // Building App is enough: no store is set and the test does not load the table itself.
  makeApp(options());
  EXPECT_EQ(geo::Guess("香港 IPLC 01"), "HK");
  EXPECT_EQ(geo::Guess("Tokyo premium"), "JP");
}

TEST_F(AppTest, OpenCoreDirMakesTheFolder) {
  makeApp(options());
  ASSERT_FALSE(std::filesystem::exists(app_->coreDir()));
  // An operation that returns just a status answers null when it succeeds.
  EXPECT_EQ(call("OpenCoreDir"), json());
  EXPECT_TRUE(std::filesystem::is_directory(app_->coreDir()));
  call("OpenDataDir");
  EXPECT_EQ(opener_.folders, (std::vector<std::filesystem::path>{dir_.path() / "core", dir_.path() / "config"}));
}

TEST_F(AppTest, ThrowingOperationIsLogged) {
  makeApp(options());
  // The exception does not leave call(): it becomes a failed reply, and the fault function set in
  // App's constructor writes the log line.
  app_->ops().add("Boom", [] { throw std::runtime_error("炸了"); });
  EXPECT_FALSE(app_->ops().call("Boom", json::array()));
  auto lines = app_->logs().Snapshot().lines;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(8), " [GUI] 操作 Boom 出错：炸了");
}

TEST_F(AppTest, NodeViewsCarryTheHopsOfChains) {
  makeApp(options());
  auto st = openStore();
  app_->setStore(st);
  auto g = st->AddGroup(store::Group{.name = "g"});
  ASSERT_TRUE(g.ok());
  // Saves a socks node in the new group and returns the stored record, whose id the chain below
  // refers to.
  auto node = [&](std::string name) {
    store::Profile p{.groupId = g.value.id, .name = std::move(name), .type = "socks"};
    p.outbound = std::make_shared<const json>(json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1080}});
    auto saved = st->SaveProfile(p);
    EXPECT_TRUE(saved.ok());
    return saved.value;
  };
  const auto a = node("a");
  const auto b = node("b");
  store::Profile chain{.groupId = g.value.id, .name = "via", .type = "chain", .chain = {a.id, b.id}};
  auto c = st->SaveProfile(chain);
  ASSERT_TRUE(c.ok());
  // Deleted after the chain was saved, so the chain keeps an id that no node has any more.
  ASSERT_TRUE(st->DeleteProfiles({b.id}));

  // Group 0 asks for the nodes of all groups: "a" and the chain are left.
  json all = call("GetProfiles", "[0]");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "a");
  EXPECT_FALSE(all[0].contains("members"));
  EXPECT_EQ(all[1]["type"], "chain");
  EXPECT_EQ(all[1]["chain"], json::array({a.id, b.id}));  // the node's own keys stay at the top
  // The deleted hop keeps its place and id in the list, with empty fields and a "missing" mark, so
  // members still line up with chain.
  EXPECT_EQ(
      all[1]["members"],
      json::parse(common::sprintf(
          R"([{"id":%d,"name":"a","type":"socks","groupId":%d},{"id":%d,"name":"","type":"","groupId":0,"missing":true}])",
          a.id, g.value.id, b.id)));
  EXPECT_EQ(call("GetProfiles", common::sprintf("[%d]", g.value.id)), all);
  // An unknown group gives an empty list, while an unknown node id below is an error.
  EXPECT_EQ(call("GetProfiles", "[999]"), json::array());

  EXPECT_EQ(call("GetProfile", common::sprintf("[%d]", c.value.id)), all[1]);
  Reply missing = app_->ops().callText("GetProfile", "[999]");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "节点不存在");
}

TEST_F(AppTest, LogOperationsReadAndDropTheKeptLines) {
  makeApp(options());
  // Appended straight to the buffer, so the lines carry no time stamp and can be compared whole.
  app_->logs().Append("one");
  app_->logs().Append("two");
  json batch = call("GetLogs");
  EXPECT_EQ(batch["lines"], json::array({"one", "two"}));
  EXPECT_EQ(batch["next"], 2);
  call("ClearLogs");
  batch = call("GetLogs");
  EXPECT_EQ(batch["lines"], json::array());
  EXPECT_EQ(batch["next"], 2);  // the running count stays
}

}  // namespace
}  // namespace corvane::app
