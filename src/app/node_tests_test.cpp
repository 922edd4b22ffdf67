// Latency and speed tests as the page starts them: through the registry,
// with the stand-in core as the temporary core and loopback servers as the
// nodes' servers and the test addresses, watching the events of each run.
#include "app/node_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/app_testing.h"
#include "common/format.h"
#include "i18n/i18n.h"
#include "store/store.h"
#include "testing/http_server.h"
#include "testing/tick_clock.h"
#include "unlock/unlock.h"

namespace corvane::app {
namespace {

using common::json;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using testing::ProgramFolder;

// Records every event and holds the sender of one event name until opened:
// a run stays in the slot for as long as a test needs it there.
class GateSink final : public EventSink {
 public:
  explicit GateSink(std::string gated) : gated_(std::move(gated)) {}
  void Emit(std::string_view name, std::string json) override {
    rec.Emit(name, std::move(json));
    if (name != gated_) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  RecordingSink rec;

 private:
  const std::string gated_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

json outbound(const std::string& type, int port, json extra = json::object()) {
  json o = {{"type", type}, {"server", "127.0.0.1"}, {"server_port", port}};
  o.update(extra);
  return o;
}

store::Profile node(const std::string& name, json o) {
  store::Profile p;
  p.name = name;
  p.type = o.value("type", "");
  p.outbound = std::make_shared<const json>(std::move(o));
  return p;
}

class NodeTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.writeCore();
    target_.on("/t", HttpReply::text("", 204));
    target_.on("/cdn-cgi/trace", HttpReply::text("ip=192.0.2.7\nloc=JP\n"));
  }

  // App over a store with one manual group of these nodes; events go to
  // sink (a plain recording sink when none is given).
  void makeApp(const std::vector<store::Profile>& nodes, std::shared_ptr<EventSink> sink = nullptr) {
    app_ = std::make_unique<App>(folder_.options());
    if (!sink) {
      auto rec = std::make_shared<RecordingSink>();
      rec_ = rec.get();
      sink = rec;
    }
    app_->setEvents(sink);
    auto st = store::Store::Open(app_->dataDir());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
      s.testUrl = target_.url("/t");
      s.testTimeout = 5000;
      s.testConcurrency = 4;
      return {};
    }));
    auto g = store_->AddGroup(store::Group{.name = "Lab"});
    ASSERT_TRUE(g.ok());
    group_ = g.value.id;
    auto added = store_->AddProfiles(group_, nodes);
    ASSERT_TRUE(added.ok());
    ids_.clear();
    for (std::int64_t id : added.value) ids_.push_back(id);
    // Exit look-ups ask the loopback server.
    geo::Endpoints& geo = app_->find<NodeTests>()->hooks().env.geo;
    geo.connectivity = geo.connectivityAlt = geo.traceHost = geo.traceAddr = geo.ipInfo = geo.asnFirst = geo.asnSecond =
        target_.origin();
    app_->setStore(store_);
  }

  Reply call(std::string_view op, const json& args) { return app_->ops().call(op, args); }

  // A chain "Broken" in the group whose second hop no longer exists.
  std::int64_t brokenChain(std::int64_t firstHop) {
    store::Profile chain;
    chain.groupId = group_;
    chain.name = "Broken";
    chain.type = "chain";
    chain.outbound = std::make_shared<const json>(json::object());
    chain.chain = {firstHop, 999};
    auto saved = store_->SaveProfile(chain);
    EXPECT_TRUE(saved.ok());
    return saved.value.id;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : rec_->events()) out.push_back(e.name);
    return out;
  }
  bool testing() { return app_->GetState().testing; }
  // Waits for the end of a run: its done event and the state sent after it.
  void waitEnd(std::string_view done) {
    rec_->waitFor(done);
    const auto events = rec_->events();
    auto it = std::find_if(events.begin(), events.end(), [&](const RecordedEvent& e) { return e.name == done; });
    rec_->waitForCount(static_cast<std::size_t>(it - events.begin()) + 2);
  }

  ProgramFolder folder_;
  HttpServer target_;  // the test address
  HttpServer server_;  // a server that accepts connections
  std::unique_ptr<App> app_;
  RecordingSink* rec_ = nullptr;
  std::shared_ptr<store::Store> store_;
  std::int64_t group_ = 0;
  std::vector<std::int64_t> ids_;
};

// A run's events: it opens with TestBegin and the state, reports every node
// once, and ends with latency-done (no payload) and the state.
TEST_F(NodeTestsTest, LatencyRunSendsBeginResultsAndDone) {
  makeApp({node("Up", outbound("socks", server_.port())), node("Down", outbound("socks", 1))});
  const std::int64_t up = ids_[0], down = ids_[1];

  ASSERT_TRUE(call("TestLatency", {{up, down}, "tcp", ""}));
  waitEnd("latency-done");
  const auto events = rec_->events();

  ASSERT_GE(events.size(), 8u);
  EXPECT_EQ(events[0].name, "latency-begin");
  EXPECT_EQ(events[0].json,
            common::sprintf(R"({"ids":[%d,%d],"mode":"tcp","names":{"%d":"Up","%d":"Down"},"group":"Lab"})", up, down,
                            up, down));
  EXPECT_EQ(events[1].name, "state");
  EXPECT_EQ(json::parse(events[1].json)["testing"], true);
  std::vector<std::string> middle;
  for (std::size_t i = 2; i + 2 < events.size(); ++i) middle.push_back(events[i].name);
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"latency", "latency", "latency-start", "latency-start"}));
  EXPECT_EQ(events[events.size() - 2], (RecordedEvent{"latency-done", ""}));
  EXPECT_EQ(events.back().name, "state");
  EXPECT_EQ(json::parse(events.back().json)["testing"], false);

  const std::int64_t now = common::unixSeconds(folder_.clock().now());
  auto a = store_->Profile(up);
  EXPECT_GE(a->latency, 0);
  EXPECT_EQ(a->latencyKind, "tcp");
  EXPECT_EQ(a->testedAt, now);
  auto b = store_->Profile(down);
  EXPECT_EQ(b->latency, -1);
  EXPECT_FALSE(b->latencyError.empty());
  // Written once at the end of the run.
  EXPECT_NE(testing::readText(app_->dataDir() / "profiles.json").find("\"latencyKind\": \"tcp\""), std::string::npos);
  // Nodes a plain connection measures need no temporary core.
  EXPECT_EQ(folder_.starts(), 0);
}

TEST_F(NodeTestsTest, NothingToTestLeavesTheSlotFree) {
  makeApp({node("剩余流量：10 GB", outbound("socks", 1))});
  Reply r = call("TestLatency", {{ids_[0], 999}, "url", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), i18n::T("没有要测试的节点"));
  EXPECT_TRUE(rec_->events().empty());
  EXPECT_FALSE(testing());
}

// Two calls at once: exactly one takes the slot; the other fails at once
// without an event. While a run holds the slot, a speed test is refused
// too; a stopped run frees the slot, does not sort, and still ends with
// latency-done and the state.
TEST_F(NodeTestsTest, OneRunAtATimeAndAStoppedRunEndsWithoutSorting) {
  auto gate = std::make_shared<GateSink>("latency-start");
  rec_ = &gate->rec;
  makeApp({node("A", outbound("socks", server_.port())), node("B", outbound("socks", server_.port()))}, gate);
  ASSERT_TRUE(store_->ReorderProfiles(group_, {ids_[1]}));

  std::barrier start(2);
  Reply replies[2];
  {
    std::jthread one([&] {
      start.arrive_and_wait();
      replies[0] = call("TestLatency", {ids_, "tcp", "default"});
    });
    std::jthread two([&] {
      start.arrive_and_wait();
      replies[1] = call("TestLatency", {ids_, "tcp", "default"});
    });
  }
  ASSERT_NE(static_cast<bool>(replies[0]), static_cast<bool>(replies[1]));
  const Reply& refused = replies[0] ? replies[1] : replies[0];
  EXPECT_EQ(refused.error().message(), i18n::T("正在测试，请稍候"));
  EXPECT_EQ(rec_->payloads("latency-begin").size(), 1u);

  rec_->waitFor("latency-start");
  EXPECT_TRUE(testing());
  Reply speed = call("TestSpeed", {ids_});
  ASSERT_FALSE(speed);
  EXPECT_EQ(speed.error().message(), i18n::T("正在测试，请稍候"));

  ASSERT_TRUE(call("StopTest", json::array()));
  gate->open();
  waitEnd("latency-done");
  EXPECT_TRUE(rec_->payloads("profiles").empty());  // no sort after a stop
  EXPECT_EQ(store_->Profiles(group_).front().id, ids_[1]);
  EXPECT_FALSE(testing());

  // The slot is free again.
  rec_->clear();
  ASSERT_TRUE(call("TestLatency", {{ids_[0]}, "tcp", ""}));
  waitEnd("latency-done");
}

// Sorting after a test puts each tested group in the asked order and tells
// the page before the run's end; a one-node group is never sorted.
TEST_F(NodeTestsTest, SortAfterTest) {
  makeApp({node("A", outbound("socks", 1)), node("B", outbound("socks", server_.port())),
           node("C", outbound("socks", server_.port()))});
  const std::int64_t a = ids_[0], b = ids_[1], c = ids_[2];
  auto order = [&] {
    std::vector<std::int64_t> out;
    for (const auto& p : store_->Profiles(group_)) out.push_back(p.id);
    return out;
  };

  ASSERT_TRUE(store_->ReorderProfiles(group_, {c, b, a}));
  ASSERT_TRUE(call("TestLatency", {{c, a}, "tcp", "default"}));
  waitEnd("latency-done");
  EXPECT_EQ(order(), (std::vector<std::int64_t>{a, b, c}));
  auto seen = names();
  auto profiles = std::find(seen.begin(), seen.end(), "profiles");
  ASSERT_NE(profiles, seen.end());
  EXPECT_LT(profiles - seen.begin(), std::find(seen.begin(), seen.end(), "latency-done") - seen.begin());
  EXPECT_EQ(rec_->payloads("profiles"), std::vector<std::string>{std::to_string(group_)});

  // By latency: the failed node goes last.
  rec_->clear();
  ASSERT_TRUE(call("TestLatency", {ids_, "tcp", "latency"}));
  waitEnd("latency-done");
  EXPECT_EQ(order().back(), a);

  // testGroup on a group of one node: the setting asks for a sort, none
  // happens.
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    s.testMode = "tcp";
    s.sortAfterTest = "latency";
    return {};
  }));
  auto single = store_->AddGroup(store::Group{.name = "One"});
  ASSERT_TRUE(single.ok());
  ASSERT_TRUE(store_->AddProfiles(single.value.id, {node("Solo", outbound("socks", server_.port()))}).ok());
  rec_->clear();
  ASSERT_TRUE(app_->find<NodeTests>()->testGroup(single.value.id));
  waitEnd("latency-done");
  EXPECT_TRUE(rec_->payloads("profiles").empty());
}

// In tcp mode only what a plain connection can measure goes by TCP; nodes
// that need the core (their transport, or a DNS of their own) go through
// the temporary core, and their results say so.
TEST_F(NodeTestsTest, TcpModeSendsCoreOnlyNodesThroughTheCore) {
  const int port = server_.port();
  struct Case {
    const char* name;
    json outbound;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"plain socks", outbound("socks", port), "tcp"},
      {"naive without quic", outbound("naive", port, {{"quic", false}}), "tcp"},
      {"naive over quic", outbound("naive", port, {{"quic", true}}), "url"},
      {"quic transport", outbound("vmess", port, {{"transport", {{"type", "quic"}}}}), "url"},
      {"tuic", outbound("tuic", port), "url"},
      {"name under a DNS override", {{"type", "socks"}, {"server", "node.lab.example"}, {"server_port", port}}, "url"},
  };
  std::vector<store::Profile> nodes;
  for (const auto& c : cases) nodes.push_back(node(c.name, c.outbound));
  makeApp(nodes);
  ASSERT_TRUE(store_->UpdateSettings([](store::Settings& s) -> common::Status {
    store::DNSOverride o;
    o.domains = {"node.lab.example"};
    o.ips = {"127.0.0.1"};
    s.dnsOverrides = {o};
    return {};
  }));

  ASSERT_TRUE(call("TestLatency", {ids_, "tcp", ""}));
  waitEnd("latency-done");
  std::map<std::int64_t, std::string> kinds;
  for (const auto& text : rec_->payloads("latency")) {
    json r = json::parse(text);
    kinds[r["id"].get<std::int64_t>()] = r.value("kind", "");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(kinds[ids_[i]], cases[i].kind) << cases[i].name;
  EXPECT_GE(folder_.starts(), 1);
}

// A URL test finds the exit of a node without a recent exit country and
// stores it; it runs in a folder of its own inside the cache folder and
// removes only that: another run's files there stay.
TEST_F(NodeTestsTest, UrlRunFindsTheExitAndLeavesOtherRunsCacheFilesAlone) {
  makeApp({node("Trojan", outbound("trojan", 443, {{"password", "pw"}}))});
  const auto other = app_->cacheDir() / "chain-other" / "cache.db";
  std::filesystem::create_directories(other.parent_path());
  ASSERT_TRUE(common::writeFile(other, "in use"));

  ASSERT_TRUE(call("TestLatency", {ids_, "url", ""}));
  waitEnd("latency-done");
  json r = json::parse(rec_->payloads("latency").at(0));
  EXPECT_GE(r["latency"].get<int>(), 1) << r.dump();
  EXPECT_EQ(r["kind"], "url");
  EXPECT_EQ(r["exit"], json({{"ip", "192.0.2.7"}, {"country", "JP"}}));
  auto stored = store_->Profile(ids_[0]);
  EXPECT_EQ(stored->country, "JP");
  EXPECT_EQ(stored->countrySource, "exit");
  EXPECT_EQ(stored->countryAt, common::unixSeconds(folder_.clock().now()));
  EXPECT_TRUE(std::filesystem::exists(other));
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(app_->cacheDir())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::filesystem::path>{"chain-other"});
  EXPECT_TRUE(folder_.noCoreLeft());
}

// A speed run: speed-begin without a mode, each node's start, ticks and
// final result stamped with the time it was stored; a broken chain gets its
// error without being measured; GetSpeeds reports stored results.
TEST_F(NodeTestsTest, SpeedRunEventsAndStoredResults) {
  target_.on("/file", [](const corvane::testing::HttpRequestLog&) { return HttpReply::download(16, 65536, 's'); });
  makeApp({node("Trojan", outbound("trojan", 443, {{"password", "pw"}})), node("Hop", outbound("trojan", 443))});
  ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
    s.speedTestUrl = target_.url("/file");
    s.speedTestSeconds = 60;
    return {};
  }));
  const std::int64_t trojan = ids_[0], broken = brokenChain(ids_[1]);
  // The download's progress is timed by this clock: each reading moves it
  // on, so progress is reported however fast the loopback is.
  corvane::testing::TickClock ticks(std::chrono::milliseconds(100));
  app_->find<NodeTests>()->hooks().env.clock = &ticks;
  folder_.clock().advance(std::chrono::hours(1));
  const std::int64_t now = common::unixSeconds(folder_.clock().now());

  ASSERT_TRUE(call("TestSpeed", {{trojan, broken}}));
  waitEnd("speed-done");
  EXPECT_EQ(rec_->payloads("speed-begin"), std::vector<std::string>{common::sprintf(
                                               R"({"ids":[%d,%d],"names":{"%d":"Trojan","%d":"Broken"},"group":"Lab"})",
                                               trojan, broken, trojan, broken)});
  EXPECT_EQ(rec_->payloads("speed-start"), std::vector<std::string>{std::to_string(trojan)});
  EXPECT_FALSE(rec_->payloads("speed-tick").empty());
  std::map<std::int64_t, json> finals;
  for (const auto& text : rec_->payloads("speed")) {
    json r = json::parse(text);
    finals[r["id"].get<std::int64_t>()] = r;
  }
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[trojan]["bytes"], 16 * 65536);
  EXPECT_EQ(finals[trojan]["at"], now);
  EXPECT_EQ(finals[broken]["speed"], 0);
  EXPECT_NE(finals[broken]["error"].get<std::string>().find(i18n::T("节点已不存在")), std::string::npos);
  auto names = this->names();
  EXPECT_EQ(names[names.size() - 2], "speed-done");
  EXPECT_EQ(rec_->payloads("speed-done"), std::vector<std::string>{""});

  Reply speeds = call("GetSpeeds", json::array());
  ASSERT_TRUE(speeds);
  json list = json::parse(*speeds);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& r : list) {
    EXPECT_EQ(r["bytes"], 0);
    EXPECT_EQ(r["at"], now);
  }
  EXPECT_EQ(store_->Profile(trojan)->speedAt, now);
  EXPECT_TRUE(folder_.noCoreLeft());
}

TEST_F(NodeTestsTest, TestChainMeasuresAnUnsavedChainAndStoresNothing) {
  makeApp({node("First", outbound("trojan", 443, {{"password", "pw"}})),
           node("Second", outbound("trojan", 443, {{"password", "pw"}}))});

  const struct {
    json hops;
    std::string error;
  } refused[] = {
      {json{ids_[0]}, "链式代理需要 2 到 8 个节点"},
      {json{ids_[0], ids_[1], ids_[0]}, "“First”在链路里出现了两次"},
      {json{ids_[0], 999}, "第 2 跳的节点已不存在，请替换"},
  };
  for (const auto& c : refused) {
    Reply r = call("TestChain", json::array({c.hops}));
    ASSERT_FALSE(r) << c.hops.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(folder_.starts(), 0);

  Reply r = call("TestChain", {{ids_[0], ids_[1]}});
  ASSERT_TRUE(r) << r.error().message();
  json result = json::parse(*r);
  EXPECT_EQ(result["id"], std::int64_t{1} << 40);
  EXPECT_GE(result["latency"].get<int>(), 1) << result.dump();
  EXPECT_EQ(result["exit"]["country"], "JP");
  EXPECT_TRUE(rec_->events().empty());
  EXPECT_EQ(store_->Profile(ids_[0])->latency, 0);
  EXPECT_TRUE(std::filesystem::is_empty(app_->cacheDir()));
}

// ---- Availability checks ------------------------------------------------------------

TEST_F(NodeTestsTest, UnlockServicesListTheSixInResultOrder) {
  makeApp({});
  Reply r = call("UnlockServices", json::array());
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& s : json::parse(*r)) {
    EXPECT_FALSE(s["name"].get<std::string>().empty());
    ids.push_back(s["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"netflix", "disney", "youtube", "chatgpt", "gemini", "tiktok"}));
}

// A check opens with unlock-begin (no mode) and the state, reports a broken
// chain without checking it, stores each checked node's results in memory
// and writes them once at its end: unlock-done, then the state.
TEST_F(NodeTestsTest, AvailabilityCheckStoresResultsAndReportsABrokenChain) {
  HttpServer film, site;
  film.on("/title/81280792", HttpReply::text(R"("countryCode":"JP")"));
  site.on("/explore", HttpReply::text(R"("region":"JP")"));
  makeApp({node("A", outbound("trojan", 443, {{"password", "pw"}})),
           node("B", outbound("trojan", 443, {{"password", "pw"}}))});
  unlock::Hosts& hosts = app_->find<NodeTests>()->hooks().env.unlock;
  for (std::string* h :
       {&hosts.netflix, &hosts.disney, &hosts.youtube, &hosts.chatgpt, &hosts.chatgptApi, &hosts.gemini}) {
    *h = film.origin();
  }
  hosts.tiktok = site.origin();
  const std::int64_t a = ids_[0], b = ids_[1], broken = brokenChain(ids_[1]);

  ASSERT_TRUE(call("CheckUnlock", {{broken, a, b}}));
  waitEnd("unlock-done");
  const auto events = rec_->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].name, "unlock-begin");
  EXPECT_EQ(json::parse(events[0].json),
            json({{"ids", {broken, a, b}},
                  {"names", {{std::to_string(broken), "Broken"}, {std::to_string(a), "A"}, {std::to_string(b), "B"}}},
                  {"group", "Lab"}}));
  EXPECT_EQ(events[1].name, "state");
  EXPECT_EQ(events[events.size() - 2], (RecordedEvent{"unlock-done", ""}));
  EXPECT_EQ(json::parse(events.back().json)["testing"], false);

  auto started = rec_->payloads("unlock-start");
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{std::to_string(a), std::to_string(b)}));
  std::map<std::int64_t, json> results;
  for (const auto& text : rec_->payloads("unlock")) {
    json r = json::parse(text);
    results[r["id"].get<std::int64_t>()] = r;
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[broken]["error"].get<std::string>().find(i18n::T("节点已不存在")), std::string::npos);
  EXPECT_FALSE(results[broken].contains("results"));
  EXPECT_EQ(results[broken]["at"], 0);
  for (std::int64_t id : {a, b}) {
    ASSERT_EQ(results[id]["results"].size(), 6u) << results[id].dump();
    EXPECT_EQ(results[id]["results"][0], json({{"service", "netflix"}, {"status", "yes"}, {"region", "JP"}}));
    auto stored = store_->Profile(id);
    EXPECT_EQ(stored->unlock.size(), 6u);
    EXPECT_EQ(stored->unlockAt, results[id]["at"].get<std::int64_t>());
  }
  EXPECT_TRUE(store_->Profile(broken)->unlock.empty());
  EXPECT_NE(testing::readText(app_->dataDir() / "profiles.json").find("\"unlockAt\""), std::string::npos);
  EXPECT_TRUE(folder_.noCoreLeft());
  EXPECT_TRUE(std::filesystem::is_empty(app_->cacheDir()));
}

TEST_F(NodeTestsTest, AvailabilityCheckRefusesWithoutNodesOrWhileATestRuns) {
  makeApp({node("剩余流量：10 GB", outbound("socks", 1)), node("A", outbound("socks", 1))});
  for (const json& ids : {json::array(), json{999}, json{ids_[0]}}) {
    Reply r = call("CheckUnlock", json::array({ids}));
    ASSERT_FALSE(r) << ids.dump();
    EXPECT_EQ(r.error().message(), i18n::T("没有要测试的节点"));
  }
  EXPECT_TRUE(rec_->events().empty());

  auto slot = app_->find<NodeTests>()->takeSlot();
  ASSERT_TRUE(slot);
  Reply busy = call("CheckUnlock", {{ids_[1]}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), i18n::T("正在测试，请稍候"));
  EXPECT_TRUE(rec_->events().empty());
  app_->find<NodeTests>()->freeSlot(*slot);
}

// When the test core cannot start, every node gets the same error and the
// log one line; nothing is stored.
TEST_F(NodeTestsTest, AvailabilityCheckWhoseCoreFailsReportsEveryNode) {
  folder_.writeCore({"STANDIN_EXIT_CODE=3"});
  makeApp({node("A", outbound("trojan", 443, {{"password", "pw"}})),
           node("B", outbound("trojan", 443, {{"password", "pw"}}))});
  ASSERT_TRUE(call("CheckUnlock", {ids_}));
  waitEnd("unlock-done");
  const auto payloads = rec_->payloads("unlock");
  ASSERT_EQ(payloads.size(), 2u);
  std::set<std::int64_t> ids;
  std::set<std::string> errors;
  for (const auto& text : payloads) {
    json r = json::parse(text);
    ids.insert(r["id"].get<std::int64_t>());
    errors.insert(r["error"].get<std::string>());
    EXPECT_FALSE(r.contains("results"));
  }
  EXPECT_EQ(ids, (std::set<std::int64_t>(ids_.begin(), ids_.end())));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors.begin()->empty());
  EXPECT_EQ(testing::loggedTimes(*app_, i18n::T("解锁检测失败: ")), 1u);
  EXPECT_TRUE(rec_->payloads("unlock-start").empty());
  EXPECT_EQ(store_->Profile(ids_[0])->unlockAt, 0);
}

}  // namespace
}  // namespace corvane::app
