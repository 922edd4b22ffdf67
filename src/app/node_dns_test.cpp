// Node DNS: group DNS through the registry, the DNS trace of unsaved
// settings, and failed look-ups of node servers reported by the running
// stand-in core.
#include "app/node_dns.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/run_testing.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// Adds two helpers to the run fixture: args turns an argument list into the JSON text that an
// operation call takes, and kinds reduces a trace to its step kinds in order, so that traces of
// different nodes can be compared.
class NodeDnsTest : public testing::RunFixture {
 protected:
  std::string args(const json& list) { return list.dump(); }
  std::vector<std::string> kinds(const json& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s["kind"].get<std::string>());
    return out;
  }
};

TEST_F(NodeDnsTest, GroupDnsIsSetAndRemovedAndStateGoesOutEachTime) {
  makeApp();
  // The spaces around both values must be trimmed before they reach the store.
  ASSERT_TRUE(call("SetGroupDNS", args({groupId_, " https://dns.example/dns-query ", " 223.5.5.5 "})));
  auto dns = store_->Group(groupId_)->dns;
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->remote, "https://dns.example/dns-query");
  EXPECT_EQ(dns->resolver, "223.5.5.5");
  EXPECT_EQ(events_->payloads("state").size(), 1u);

  // A lone space counts as empty after trimming, so both fields are empty and the group's own DNS
  // goes.
  ASSERT_TRUE(call("SetGroupDNS", args({groupId_, " ", ""})));
  EXPECT_FALSE(store_->Group(groupId_)->dns);
  // Removal has to leave noSubDns set as well, not only clear dns.
  EXPECT_TRUE(store_->Group(groupId_)->noSubDns);
  EXPECT_EQ(events_->payloads("state").size(), 2u);

  // A refused change still tells the page.
  EXPECT_FALSE(call("SetGroupDNS", args({groupId_ + 999, "1.1.1.1", ""})));
  // The count rises from 2 to 3 because the state is sent before the stored result is looked at.
  EXPECT_EQ(events_->payloads("state").size(), 3u);
}

TEST_F(NodeDnsTest, DnsPathTracesThePlaceholderWithoutASelectionAndSkipsMissingRuleSets) {
  makeApp();
  // Clears the selection, which sends DNSPath straight to its placeholder node.
  ASSERT_TRUE(store_->SetSelected(0));
  store::Settings edited = store_->Settings();
  edited.routeMode = "rule";
  store::DNSOverride corp;
  corp.domains = {"corp.example"};
  corp.server = "https://10.0.0.53/dns-query";
  edited.dnsOverrides = {corp};
  store::Rule google;
  google.kind = "geosite";
  google.values = {"google"};  // its rule set was never downloaded
  google.target = "proxy";
  edited.rules = {google};

  // The operation takes a list of arguments, so the one settings object is wrapped in brackets.
  const json steps = result("DNSPath", "[" + *encodeResult(edited) + "]");
  ASSERT_TRUE(steps.is_array());
  const auto got = kinds(steps);
  EXPECT_NE(std::find(got.begin(), got.end(), "override"), got.end()) << steps.dump();
  EXPECT_NE(std::find(got.begin(), got.end(), "final"), got.end()) << steps.dump();
  // The same for the selected node; the unsaved settings count, not the stored.
  ASSERT_TRUE(store_->SetSelected(ids_[0]));
  // The kinds must match in number and order, so the selected node's trace takes the same steps as
  // the placeholder's.
  EXPECT_EQ(kinds(result("DNSPath", "[" + *encodeResult(edited) + "]")), got);
  // The stored settings hold no override, so the "override" step can only come from the settings
  // passed in.
  EXPECT_TRUE(store_->Settings().dnsOverrides.empty());
}

TEST_F(NodeDnsTest, OverrideHitsCountTheStoredNodesEachOverrideCatches) {
  makeApp({}, 0);
  std::vector<store::Profile> nodes;
  // Four servers lie under corp.example and one does not, which gives the count of 4 below.
  for (const char* server : {"a.corp.example", "b.corp.example", "c.corp.example", "d.corp.example", "other.example"}) {
    store::Profile p = testing::socksNode(server, 1080);
    // The outbound is shared and const, so a copy is changed and put in its place.
    auto o = *p.outbound.tree();
    o["server"] = server;
    p.outbound = std::make_shared<const json>(o);
    nodes.push_back(p);
  }
  ASSERT_TRUE(store_->AddProfiles(groupId_, nodes).ok());
  store::DNSOverride corp;
  corp.domains = {"corp.example"};
  corp.server = "https://10.0.0.53/dns-query";
  // The outer brackets are the argument list, the inner ones the list of overrides.
  const json hits = result("DNSOverrideHits", "[[" + *encodeResult(corp) + "]]");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["count"], 4);
  // The names stop at three although four nodes are caught; only count gives the full number.
  EXPECT_EQ(hits[0]["names"].size(), 3u);
}

TEST_F(NodeDnsTest, FailedLookupsOfTheRunsNodeMarkItAndWarnOncePerGroup) {
  // Names the host whose look-up the test core reports as failed. It must equal the server set in
  // the node's outbound below.
  makeApp({}, 0, {"STANDIN_FAIL_LOOKUP=node.example.com"});
  store::Group sub;
  sub.name = "Sub";
  // A group with a url is passed to the watch as a subscription.
  sub.url = "http://127.0.0.1:1/sub";
  auto group = store_->AddGroup(sub);
  ASSERT_TRUE(group.ok());
  store::Profile node = testing::socksNode("Node", 1080);
  auto o = *node.outbound.tree();
  o["server"] = "node.example.com";
  node.outbound = std::make_shared<const json>(o);
  auto added = store_->AddProfiles(group.value.id, {node});
  ASSERT_TRUE(added.ok());
  const std::int64_t id = added.value[0];
  // Must come before Connect, so that the run is made for this node and the watch knows its
  // server.
  ASSERT_TRUE(store_->SetSelected(id));

  // The core reports the failed look-up as it starts.
  ASSERT_TRUE(call("Connect"));
  // Waits for the event, as the report arrives with the core's output and not with the result of
  // Connect.
  auto latency = events_->waitFor("latency");
  EXPECT_EQ(json::parse(latency[0]),
            json::parse(R"({"id":)" + std::to_string(id) + R"(,"latency":-1,"error":"解析失败","kind":"url"})"));
  EXPECT_EQ(store_->Profile(id)->latency, -1);
  EXPECT_EQ(store_->Profile(id)->latencyError, "解析失败");
  EXPECT_TRUE(logged("lookup node.example.com"));

  auto* dns = app_->find<NodeDnsOps>();
  const std::string line =
      "ERROR connection: open connection to node.example.com:1080 using outbound/socks[Node]: dial tcp: lookup "
      "node.example.com: no such host";
  // A host no node uses changes nothing.
  dns->coreLog("ERROR dial tcp: lookup elsewhere.example: no such host");
  // The second failure within 180 s: no new mark, one warning.
  dns->coreLog(line);
  EXPECT_EQ(events_->payloads("latency").size(), 1u);
  ASSERT_EQ(events_->payloads("node-dns-failed").size(), 1u);
  EXPECT_EQ(json::parse(events_->payloads("node-dns-failed")[0]),
            (json{{"groupId", group.value.id}, {"host", "node.example.com"}}));
  // After 180 s the nodes are marked again; the group is not warned again.
  folder_.clock().advance(181s);
  // The first of these two lines marks the node and opens a new 180 s span; the second falls
  // inside it. That makes two latency events in all, not three.
  dns->coreLog(line);
  dns->coreLog(line);
  EXPECT_EQ(events_->payloads("latency").size(), 2u);
  EXPECT_EQ(events_->payloads("node-dns-failed").size(), 1u);
}

// Checks each way a node can get a DNS of its own, and two ways it does not.
TEST(OwnNodeDns, OverrideOrGroupResolverMeansTheCoreResolves) {
  store::Settings s;
  store::DNSOverride corp;
  corp.domains = {"corp.example"};
  corp.server = "https://10.0.0.53/dns-query";
  s.dnsOverrides = {corp};
  config::GroupDNSMap groups;
  // Only the resolver is set; the remote stays empty, and that is enough for the group to count.
  groups[7].resolver = "223.5.5.5";
  auto node = [](const char* server, std::int64_t group) {
    store::Profile p = testing::socksNode("n", 1080);
    auto o = *p.outbound.tree();
    o["server"] = server;
    p.outbound = std::make_shared<const json>(o);
    p.groupId = group;
    return p;
  };
  // Group 1 has no DNS entry, so the override alone decides here.
  EXPECT_TRUE(ownNodeDNS(groups, node("a.corp.example", 1), s));
  EXPECT_TRUE(ownNodeDNS(groups, node("x.example", 7), s));
  EXPECT_FALSE(ownNodeDNS(groups, node("x.example", 1), s));
  // Group 7 has a resolver, but an IP address needs no look-up.
  EXPECT_FALSE(ownNodeDNS(groups, node("192.0.2.1", 7), s));
}

}  // namespace
}  // namespace corvane::app
