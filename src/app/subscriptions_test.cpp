// Subscriptions fetched for real from a loopback server: adding one with and
// without a title, refreshing it, and the Clash extras it brings.
#include "app/subscriptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/ops_testing.h"
#include "common/base64.h"
#include "testing/http_server.h"

namespace corvane::app {
namespace {

using common::json;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using namespace std::chrono_literals;

// The name goes into the link's fragment, which the tests read back as the node's name. With the
// default host, links that differ in name alone still share one server.
std::string trojan(std::string_view name, std::string_view host = "t.example.com") {
  return "trojan://pw@" + std::string(host) + ":443?security=none&type=tcp#" + std::string(name);
}

std::string lines(const std::vector<std::string>& links) {
  std::string out;
  for (const auto& l : links) out += l + "\n";
  return out;
}

// The profile-title header is what lets AddSubscriptionAuto store the group at once; a reply
// without it makes that call ask for a name.
HttpReply titled(std::string body, std::string title) {
  HttpReply r = HttpReply::text(std::move(body));
  r.headers.push_back({"profile-title", std::move(title)});
  return r;
}

// Gives 2 nodes and, when its extras are imported, 1 group proxy and 1 rule set from the two rule
// lines. It has no dns section, hence the 0 DNS entries in the messages expected below.
const std::string kClashWithExtras = R"(proxies:
  - {name: A, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-256-gcm, password: pass}
  - {name: B, type: trojan, server: b.example.com, port: 443, password: secret, sni: b.example.com}
proxy-groups:
  - {name: Auto, type: url-test, proxies: [A, B], interval: 300}
rules:
  - DOMAIN-SUFFIX,example.org,Auto
  - MATCH,DIRECT
)";

class SubscriptionsTest : public testing::OpsFixture {
 protected:
  // A fatal failure inside openApp ends SetUp there, so setStore is not reached with an app that
  // did not open.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openApp());
    app_->setStore(store_);
  }
  // Some replies are objects, on which get<std::string>() would throw; dumping them instead makes
  // a mismatch show up as a readable comparison.
  std::string message(const json& reply) { return reply.is_string() ? reply.get<std::string>() : reply.dump(); }

  // Several handlers capture locals of the test body by reference, and the server outlives those
  // locals, so no request may arrive once the body has returned.
  HttpServer server_;
};

TEST_F(SubscriptionsTest, ATitledSubscriptionBecomesTheCurrentGroup) {
  // The links are wrapped twice, in base64 and then in gzip, and both layers have to come off
  // before the two nodes can be read.
  HttpReply r = titled(common::base64::encode(lines({trojan("A"), trojan("B", "b.example.com")})), "My Sub");
  r.gzip = true;
  r.headers.push_back({"subscription-userinfo", "upload=1; download=2; total=30; expire=1700000000"});
  server_.on("/sub", r);

  // The blanks around the address must be trimmed for this to succeed, and the empty title leaves
  // the name to the header. The handler is registered for the bare path, so the query does not
  // stop it from matching.
  json reply = ok("AddSubscriptionAuto", {" " + server_.url("/sub?token=secret") + " ", ""});
  EXPECT_EQ(reply, json({{"message", "“My Sub”更新完成：2 个节点"}}));

  const std::int64_t g = groupNamed("My Sub");
  ASSERT_NE(g, 0);
  EXPECT_EQ(store_->CurrentGroupID(), g);
  EXPECT_EQ(names(g), (std::vector<std::string>{"A", "B"}));
  auto group = store_->Group(g);
  ASSERT_TRUE(group->usage);
  EXPECT_EQ(group->usage->total, 30);
  // The clock moves only when a test advances it, so both times can be compared exactly.
  EXPECT_EQ(group->usageAt, common::unixSeconds(clock_.now()));
  EXPECT_EQ(group->updatedAt, common::unixSeconds(clock_.now()));
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"state", "state", "profiles"}));
  // The log names the server, never the token.
  EXPECT_TRUE(testing::logged(*app_, "正在读取订阅: http://127.0.0.1:"));
  EXPECT_FALSE(testing::logged(*app_, "secret"));
}

TEST_F(SubscriptionsTest, AnUntitledSubscriptionWaitsForItsNameForFiveMinutes) {
  server_.on("/list", HttpReply::text(lines({trojan("A")})));
  const std::string url = server_.url("/list");
  // The two rows sit on either side of the limit. After 300 s the kept result is still used, so
  // the one fetch of the first call is all; after 301 s it has expired and naming the group
  // fetches again, which makes 2.
  struct Row {
    common::Duration wait;
    int fetches;  // after naming it
  };
  for (const Row& row : {Row{300s, 1}, Row{301s, 2}}) {
    // The server's counter runs on through both rows, so each row counts from its own start.
    const std::size_t before = server_.count("/list");
    // A title of blanks counts as none. The suggested name is the host of the address without its
    // port.
    json reply = ok("AddSubscriptionAuto", {url, "  "});
    EXPECT_EQ(reply, json({{"needName", true}, {"suggest", "127.0.0.1"}}));
    EXPECT_EQ(groupNamed("Named"), 0) << "nothing is stored before the name";

    clock_.advance(row.wait);
    EXPECT_EQ(message(ok("AddSubscription", {"Named", url})), "“Named”更新完成：1 个节点");
    EXPECT_EQ(server_.count("/list") - before, static_cast<std::size_t>(row.fetches));
    const std::int64_t g = groupNamed("Named");
    EXPECT_EQ(names(g), std::vector<std::string>{"A"});
    // Without this the second row would find the group of the first one and fail its check that
    // nothing is stored yet.
    ASSERT_TRUE(store_->DeleteGroup(g));
  }
}

TEST_F(SubscriptionsTest, NamingAnotherAddressEmptiesTheWaitingSlot) {
  server_.on("/a", HttpReply::text(lines({trojan("A")})));
  server_.on("/b", HttpReply::text(lines({trojan("B")})));
  ok("AddSubscriptionAuto", {server_.url("/a"), ""});
  // With an empty name AddSubscription falls back to a default one instead of refusing.
  EXPECT_EQ(message(ok("AddSubscription", {"", server_.url("/b")})), "“新订阅”更新完成：1 个节点");
  EXPECT_EQ(server_.count("/b"), 1u);
  // The kept result of /a went with that call.
  ok("AddSubscription", {"Late", server_.url("/a")});
  // One fetch came from AddSubscriptionAuto and one from the naming just above; a result still
  // kept would have left the count at 1.
  EXPECT_EQ(server_.count("/a"), 2u);
}

TEST_F(SubscriptionsTest, AddressesOtherThanWebAddressesAreRefused) {
  for (std::string url : {"ftp://h/x", "HTTP://h/x", "", "file:///etc/passwd", "127.0.0.1/x"}) {
    EXPECT_EQ(refused("AddSubscriptionAuto", {url, ""}), "订阅地址必须以 http:// 或 https:// 开头") << url;
    EXPECT_EQ(refused("AddSubscription", {"n", url}), "订阅地址必须以 http:// 或 https:// 开头") << url;
  }
  EXPECT_EQ(store_->Groups().size(), 1u);  // the default group alone
}

TEST_F(SubscriptionsTest, RefreshKeepsUnchangedNodesAndDropsRemovedOnes) {
  std::string body = lines({trojan("A"), trojan("B", "b.example.com"), trojan("C", "c.example.com")});
  // The handler reads body by reference, so assigning to it between two refreshes changes what the
  // server sends next.
  server_.on("/sub", [&](const auto&) { return HttpReply::text(body); });
  const std::int64_t g = addGroup("Sub", server_.url("/sub"));

  EXPECT_EQ(message(ok("UpdateSubscription", {g})), "“Sub”更新完成：3 个节点") << "no counts on the first fill";
  std::map<std::string, std::int64_t> ids;
  // Each node gets test results here so that the second refresh can show which records keep them
  // and which lose them.
  for (const auto& p : store_->Profiles(g)) {
    ids[p.name] = p.id;
    store_->SetLatency(p.id, 42, "", 1, "url");
    store_->SetCountry(p.id, "JP", "1.1.1.1", "exit", 1);
  }
  store_->AddTraffic(ids["B"], 5, 6);

  // A stays, B moves to another server, C goes, D comes twice.
  body =
      lines({trojan("A"), trojan("B", "b2.example.com"), trojan("D", "d.example.com"), trojan("D", "d.example.com")});
  // The moved B counts on both sides: added are the new B and D, removed are the old B and C. The
  // second D is the duplicate, which leaves A, B and D as the 3 nodes.
  EXPECT_EQ(message(ok("UpdateSubscription", {g})), "“Sub”更新完成：3 个节点，新增 2 · 移除 2（去掉了 1 个重复节点）");

  auto nodes = store_->Profiles(g);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, ids["A"]);
  EXPECT_EQ(nodes[0].latency, 42);
  EXPECT_EQ(nodes[0].country, "JP");
  EXPECT_EQ(nodes[1].id, ids["B"]) << "same type and name keep the id";
  EXPECT_EQ(nodes[1].latency, 0) << "another server loses the results";
  EXPECT_EQ(nodes[1].country, "");
  // Traffic stays with the record even when its server changes, unlike latency and country; 6 is
  // the download figure passed to AddTraffic above.
  EXPECT_EQ(nodes[1].download, 6);
  EXPECT_EQ(nodes[2].name, "D");
  EXPECT_FALSE(store_->Profile(ids["C"]));
}

// The fixed addresses stored with the group are those of the fetched
// nodes' servers, read before the nodes become records.
TEST_F(SubscriptionsTest, RefreshStoresTheHostsOfItsNodesServers) {
  server_.on("/sub",
             HttpReply::text(kClashWithExtras + "hosts:\n  b.example.com: 10.0.0.2\n  other.example: 10.0.0.3\n"));
  const std::int64_t g = addGroup("Sub", server_.url("/sub"));
  EXPECT_EQ(message(ok("UpdateSubscription", {g})), "“Sub”更新完成：2 个节点");
  // Of the two hosts entries only b.example.com is the server of a node. The entry for
  // other.example is dropped, and node A has an IP address as its server, so it adds nothing.
  EXPECT_EQ(store_->Group(g)->nodeHosts, (store::HostMap{{"b.example.com", {"10.0.0.2"}}}));
}

TEST_F(SubscriptionsTest, ARefreshWithoutUsageKeepsTheLastOne) {
  bool usage = true;
  server_.on("/sub", [&](const auto&) {
    HttpReply r = HttpReply::text(lines({trojan("A")}));
    if (usage) r.headers.push_back({"subscription-userinfo", "upload=1; download=2; total=3"});
    return r;
  });
  const std::int64_t g = addGroup("Sub", server_.url("/sub"));
  ok("UpdateSubscription", {g});
  // Taken before the clock moves, since it is the time the usage must still carry after the second
  // refresh.
  const std::int64_t firstAt = common::unixSeconds(clock_.now());
  usage = false;
  clock_.advance(1h);
  ok("UpdateSubscription", {g});
  auto group = store_->Group(g);
  ASSERT_TRUE(group->usage);
  EXPECT_EQ(group->usage->total, 3);
  // The two times part here: usageAt stays with the reply that last brought usage, while updatedAt
  // moves on by the hour, 3600 s.
  EXPECT_EQ(group->usageAt, firstAt);
  EXPECT_EQ(group->updatedAt, firstAt + 3600);
}

TEST_F(SubscriptionsTest, AFailedFetchKeepsTheNodes) {
  std::string body = lines({trojan("A")});
  // An empty body stands for a subscription that is gone: the handler then answers 404, so
  // clearing the string is enough to make the next fetch fail.
  server_.on("/sub", [&](const auto&) { return body.empty() ? HttpReply::text("gone", 404) : HttpReply::text(body); });
  server_.on("/moved", HttpReply::redirect("/sub"));
  const std::int64_t g = addGroup("Sub", server_.url("/moved"));
  ok("UpdateSubscription", {g});
  EXPECT_EQ(server_.count("/sub"), 1u) << "the redirect is followed";

  body.clear();
  // Only the presence of an error text is checked, not its wording.
  EXPECT_NE(refused("UpdateSubscription", {g}), "");
  EXPECT_EQ(names(g), std::vector<std::string>{"A"});

  EXPECT_EQ(refused("UpdateSubscription", {9999}), "分组不存在");
  EXPECT_EQ(refused("UpdateSubscription", {addGroup("Manual")}), "这个分组不是订阅");
}

TEST_F(SubscriptionsTest, UpdateAllCountsSuccessesAndFailures) {
  // The default group exists already but has no address, so it does not count as a subscription.
  EXPECT_EQ(refused("UpdateAllSubscriptions", json::array()), "还没有添加订阅");
  server_.on("/ok", HttpReply::text(lines({trojan("A")})));
  addGroup("Good", server_.url("/ok"));
  addGroup("Bad", server_.url("/missing"));
  addGroup("Manual");
  // The call itself succeeds although one fetch failed. Manual has no address and appears in
  // neither number.
  EXPECT_EQ(message(ok("UpdateAllSubscriptions", json::array())), "已更新 1 个订阅，失败 1 个");
}

TEST_F(SubscriptionsTest, AStalledServerEndsWithTheProgram) {
  std::promise<void> stalled;
  HttpReply r;
  r.stallBeforeHead = true;
  // A promise can be set only once, so this handler relies on a single request reaching the stall.
  r.onStall = [&] { stalled.set_value(); };
  server_.on("/slow", r);
  const std::int64_t g = addGroup("Slow", server_.url("/slow"));

  // The refresh blocks until its fetch ends, so it needs a thread of its own while the test goes
  // on to stop the component.
  auto refresh = std::async(std::launch::async, [&] { return call("UpdateSubscription", {g}); });
  // Waiting until the server holds the request makes sure that stop() meets a fetch under way and
  // not one that has yet to begin.
  stalled.get_future().wait();
  app_->find<Subscriptions>()->stop();
  // The call has to come back as a failure. If stop() did not end the fetch, get() would block
  // here.
  EXPECT_FALSE(refresh.get());
  EXPECT_TRUE(store_->Group(g));
}

// An edit of the group while its fetch runs is not undone by the refresh.
TEST_F(SubscriptionsTest, AnEditDuringTheFetchStays) {
  // The handler needs the group's id, but the group needs the server's address first. The
  // reference closes the circle, as no fetch runs before addGroup has set g.
  std::int64_t g = 0;
  server_.on("/sub", [&](const auto&) {
    auto group = store_->Group(g);
    group->name = "Renamed";
    group->clash = store::ClashImport{.rules = true};
    EXPECT_TRUE(store_->UpdateGroup(*group));
    return HttpReply::text(lines({trojan("A")}));
  });
  g = addGroup("Sub", server_.url("/sub"));
  // The message carries the new name, so the group must be read again after the fetch rather than
  // kept from before it.
  EXPECT_EQ(message(ok("UpdateSubscription", {g})), "“Renamed”更新完成：1 个节点");
  auto group = store_->Group(g);
  EXPECT_EQ(group->name, "Renamed");
  EXPECT_TRUE(group->clash);
  EXPECT_EQ(group->updatedAt, common::unixSeconds(clock_.now()));
}

// A Clash subscription's extras wait in memory until the user picks what to
// import; from then on every refresh imports them.
TEST_F(SubscriptionsTest, ClashExtrasArePreviewedThenApplied) {
  HttpReply r = titled(kClashWithExtras, "Clash");
  r.gzip = true;
  server_.on("/clash", r);
  ok("AddSubscriptionAuto", {server_.url("/clash"), ""});
  const std::int64_t g = groupNamed("Clash");
  ASSERT_NE(g, 0);
  EXPECT_EQ(names(g), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(store_->Policies().empty()) << "a new group imports nothing";

  // The false forbids a fetch, so the preview can come only from what the add left in memory.
  json preview = ok("ClashPreview", {g, false});
  EXPECT_EQ(preview["nodes"], 2);
  EXPECT_EQ(preview["preview"]["groups"], json({"Auto"}));
  EXPECT_TRUE(preview["current"].is_null());
  EXPECT_EQ(server_.count("/clash"), 1u) << "the preview uses the kept extras";

  EXPECT_EQ(message(ok("ApplyClash", {g, {{"groups", true}, {"rules", true}}})),
            "Clash 订阅：1 个分组代理、1 个规则集、0 条 DNS 复写");
  ASSERT_EQ(store_->Policies().size(), 1u);
  EXPECT_EQ(store_->Policies()[0].name, "Auto");
  EXPECT_TRUE(store_->Group(g)->clash->groups);

  // With the choice stored in the group, a plain refresh imports the extras too and appends their
  // summary to its own message.
  EXPECT_EQ(message(ok("UpdateSubscription", {g})),
            "“Clash”更新完成：2 个节点；Clash 订阅：1 个分组代理、1 个规则集、0 条 DNS 复写");
  EXPECT_EQ(store_->Policies().size(), 1u) << "the refresh replaces what the last import wrote";
}

TEST_F(SubscriptionsTest, ExtrasAreFetchedAgainOnlyWhenAllowed) {
  server_.on("/clash", HttpReply::text(kClashWithExtras));
  const std::int64_t g = addGroup("Clash", server_.url("/clash"));
  // Nothing has been fetched for this group yet and fetching is not allowed, so the answer is null
  // rather than an error.
  EXPECT_TRUE(ok("ClashPreview", {g, false}).is_null());
  EXPECT_EQ(server_.count("/clash"), 0u);
  EXPECT_EQ(ok("ClashPreview", {g, true})["nodes"], 0) << "the refetched nodes are not stored";
  EXPECT_EQ(server_.count("/clash"), 1u);
  EXPECT_EQ(refused("ClashPreview", {9999, true}), "分组不存在");
}

}  // namespace
}  // namespace corvane::app
