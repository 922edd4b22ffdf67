/*
 * Checks the choice of starting members on its own, then whole sections built from small inputs.
 * The helpers make profiles and policies in memory, so a case is described by ids, latencies,
 * speeds and a stored pick. The section tests share sample(), whose four groups cover an automatic
 * group, a valid pick, a group with nothing loadable and a pick that is gone. Results are read
 * back by tag through find and tagsOf.
 */
#include "config/outbounds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "testing/result_matchers.h"

namespace corvane::config {
namespace {

using corvane::testing::Succeeded;

using common::json;
using Strings = std::vector<std::string>;

// The server name carries the id, as in "h4" for node 4, so a callback that sees only the outbound
// JSON can tell which profile it came from.
store::Profile node(std::int64_t id, std::string name, std::int64_t latency = 0, std::int64_t speed = 0) {
  store::Profile p;
  p.id = id;
  p.groupId = 1;
  p.name = std::move(name);
  p.type = "socks";
  p.outbound = std::make_shared<const json>(
      json{{"type", "socks"}, {"server", "h" + std::to_string(id)}, {"server_port", 1080}});
  p.latency = latency;
  p.speed = speed;
  return p;
}

// A chain of one node cannot be expanded, since a chain needs 2 to 8 nodes. This makes it a
// profile that gets a tag but no outbound.
store::Profile brokenChain(std::int64_t id, std::string name) {
  store::Profile p;
  p.id = id;
  p.groupId = 1;
  p.name = std::move(name);
  p.type = "chain";
  p.chain = {1};
  return p;
}

store::Policy policy(std::int64_t id, std::string name, std::string mode, std::int64_t selected = 0) {
  store::Policy p;
  p.id = id;
  p.name = std::move(name);
  p.mode = std::move(mode);
  p.selected = selected;
  return p;
}

std::vector<std::int64_t> ids(const std::vector<store::Profile>& list) {
  std::vector<std::int64_t> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

TEST(StartMembers, ByMode) {
  // The latencies cover each rank: measured (120, 80, 80), untested (0) and failed (-1). Nodes 4
  // and 5 tie at 80 to show that the sort is stable.
  const std::vector<store::Profile> members = {node(1, "a", 120, 0), node(2, "b", 0, 0), node(3, "c", -1, 0),
                                               node(4, "d", 80, 0), node(5, "e", 80, 0)};
  // The stored pick 2 has no effect in auto mode: the order is 80, 80, 120, untested, failed, and
  // start stays 0.
  auto autoGroup = startMembers(members, policy(1, "p", "auto", 2));
  EXPECT_EQ(ids(autoGroup.members), (std::vector<std::int64_t>{4, 5, 1, 2, 3}));
  EXPECT_EQ(autoGroup.start, 0);

  auto select = startMembers(members, policy(1, "p", "select", 3));
  EXPECT_EQ(ids(select.members), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(select.start, 3);

  // The stored pick 4 is ignored even though it is faster; node 1 comes first in the list and
  // answers.
  auto fallback = startMembers(members, policy(1, "p", "fallback", 4));
  EXPECT_EQ(fallback.start, 1);
  // With one member untested and the other failed, none counts as answering, so there is no start.
  EXPECT_EQ(startMembers({node(1, "a", 0), node(2, "b", -1)}, policy(1, "p", "fallback")).start, 0);

  // Node 3 has the highest speed but a failed latency, so it must lose to node 2 with 900.
  const std::vector<store::Profile> speedy = {node(1, "a", 50, 100), node(2, "b", 50, 900), node(3, "c", -1, 5000)};
  // A pick that is still a member stays, however fast the others are.
  EXPECT_EQ(startMembers(speedy, policy(1, "p", "speed", 1)).start, 1);
  // Otherwise the fastest member that answers.
  auto speed = startMembers(speedy, policy(1, "p", "speed", 42));
  EXPECT_EQ(speed.start, 2);
  // Speed mode picks a start without reordering the members.
  EXPECT_EQ(ids(speed.members), (std::vector<std::int64_t>{1, 2, 3}));
  // Without speeds the lowest latency.
  EXPECT_EQ(startMembers({node(1, "a", 90), node(2, "b", 30)}, policy(1, "p", "speed")).start, 2);
}

// The pointer refers into the given list, so it is valid only while that list lives unchanged;
// null means that no outbound has the tag.
const json* find(const std::vector<json>& outs, const std::string& tag) {
  for (const auto& o : outs) {
    if (o.value("tag", "") == tag) return &o;
  }
  return nullptr;
}

Strings tagsOf(const std::vector<json>& outs) {
  Strings out;
  for (const auto& o : outs) out.push_back(o["tag"].get<std::string>());
  return out;
}

TEST(BuildOutbounds, WithoutANodeOnlyDirect) {
  Input in;
  in.Settings.routeMode = "direct";
  in.Nodes = {node(2, "b")};
  auto got = buildOutbounds(in, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->outbounds.size(), 1u);
  EXPECT_EQ(got->outbounds[0],
            R"({"type": "direct", "tag": "direct", "tcp_keep_alive": "15s", "tcp_keep_alive_interval": "30s"})"_json);
  EXPECT_TRUE(got->builtNodes.empty());
  EXPECT_TRUE(got->builtPolicies.empty());
}

// Node 1 is selected and nodes 2 and 3 are listed beside it, with 3 unable to expand. Nodes 4 and
// 5 come in only through groups and node 6 only as pinned, so the tests can tell being built from
// being offered in the main selector.
Input sample() {
  Input in;
  in.Settings.routeMode = "rule";
  in.Settings.testUrl = "https://test.example/204";
  in.Node = node(1, "HK", 100);
  in.Nodes = {node(2, "JP", 50), brokenChain(3, "Broken")};
  // The members are given as 300, 50 and untested, so the URL test must list them as JP, US, SG.
  PolicyInput fast{policy(10, "Fast", "auto"), {node(4, "US", 300), node(2, "JP", 50), node(5, "SG", 0)}};
  PolicyInput picked{policy(11, "Picked", "select", 5), {node(5, "SG"), node(4, "US")}};
  PolicyInput empty{policy(12, "Empty", "select"), {brokenChain(3, "Broken")}};
  // Pick 77 belongs to no member, which forces the fall back to the first member, US.
  PolicyInput stale{policy(13, "Stale", "select", 77), {node(4, "US"), node(5, "SG")}};
  in.Policies = {fast, picked, empty, stale};
  in.Pinned = {node(6, "Pinned")};
  return in;
}

TEST(BuildOutbounds, TheSectionInOrder) {
  Input in = sample();
  std::vector<std::vector<std::int64_t>> applied;
  auto got = buildOutbounds(in, [&](std::vector<json>& outs, const std::vector<std::int64_t>& groups) {
    EXPECT_EQ(outs.size(), groups.size());
    std::vector<std::int64_t> seen;
    for (auto& o : outs) {
      o["domain_resolver"] = "dns-test";
      // Dropping the leading "h" from the server name gives back the profile id.
      seen.push_back(std::stoll(o["server"].get<std::string>().substr(1)));
    }
    applied.push_back(seen);
    return common::ok();
  });
  ASSERT_THAT(got, Succeeded());
  EXPECT_EQ(tagsOf(got->outbounds),
            (Strings{"proxy", "Fast", "Picked", "Stale", "HK", "JP", "US", "SG", "Pinned", "direct"}));
  // One call per expanded profile, each with a single outbound here. Id 3 is absent because its
  // expansion fails before the callback is reached, and nodes 2, 4 and 5 appear once although
  // several places name them.
  EXPECT_EQ(applied, (std::vector<std::vector<std::int64_t>>{{1}, {2}, {4}, {5}, {6}}));
  EXPECT_EQ(got->builtNodes, (TagMap{{1, "HK"}, {2, "JP"}, {4, "US"}, {5, "SG"}, {6, "Pinned"}}));
  EXPECT_EQ(got->builtPolicies, (TagMap{{10, "Fast"}, {11, "Picked"}, {13, "Stale"}}));

  // US, SG and Pinned have outbounds but are not direct choices of the main selector; US and SG
  // are reached through the groups. Built groups follow the nodes, and Empty is missing.
  EXPECT_EQ(*find(got->outbounds, "proxy"), R"({"type": "selector", "tag": "proxy",
      "outbounds": ["HK", "JP", "Fast", "Picked", "Stale"], "default": "HK"})"_json);
  EXPECT_EQ(*find(got->outbounds, "Fast"), R"({"type": "urltest", "tag": "Fast", "outbounds": ["JP", "US", "SG"],
      "url": "https://test.example/204", "interval": "24h", "tolerance": 50, "idle_timeout": "24h"})"_json);
  EXPECT_EQ(*find(got->outbounds, "Picked"), R"({"type": "selector", "tag": "Picked", "outbounds": ["SG", "US"],
      "default": "SG"})"_json);
  // A stored pick that is not loaded starts on the first member.
  EXPECT_EQ((*find(got->outbounds, "Stale"))["default"], "US");
  EXPECT_EQ((*find(got->outbounds, "HK"))["domain_resolver"], "dns-test");
  EXPECT_EQ(find(got->outbounds, "Broken"), nullptr);
}

TEST(BuildOutbounds, MainSelectsABuiltPolicyGroup) {
  Input in = sample();
  // Group 11 was built, so its tag replaces the selected node as the default.
  in.Main = 11;
  auto got = buildOutbounds(in, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*find(got->outbounds, "proxy"))["default"], "Picked");
  // A main group without loaded members keeps the selected node.
  in.Main = 12;
  got = buildOutbounds(in, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*find(got->outbounds, "proxy"))["default"], "HK");
}

TEST(BuildOutbounds, FallbackAndSpeedGroupsStartOnTheirChoice) {
  Input in;
  in.Node = node(1, "A", 0);
  // In member order A failed and B is untested, so the first answering member is C. Node 1 also
  // appears as the selected node with latency 0, but the choice reads the group's own copy.
  PolicyInput fb{policy(10, "FB", "fallback"), {node(1, "A", -1), node(2, "B", 0), node(3, "C", 40)}};
  // Nobody answers, so start is 0 and the selector takes the first listed member, B.
  PolicyInput none{policy(11, "None", "fallback"), {node(2, "B", 0), node(1, "A", -1)}};
  // Pick 99 is not a member and the latencies are equal, so the speeds decide: 20 for C beats 10
  // for A.
  PolicyInput sp{policy(12, "SP", "speed", 99), {node(1, "A", 40, 10), node(3, "C", 40, 20)}};
  in.Policies = {fb, none, sp};
  auto got = buildOutbounds(in, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*find(got->outbounds, "FB"))["default"], "C");
  EXPECT_EQ((*find(got->outbounds, "None"))["default"], "B");
  EXPECT_EQ((*find(got->outbounds, "SP"))["default"], "C");
  EXPECT_EQ((*find(got->outbounds, "SP"))["type"], "selector");
}

// The outbound nested in node 1 becomes a hop of its own. Its natural tag "T / 1" is the name of
// node 2, so it gets an apostrophe, though node 2 is expanded later.
TEST(BuildOutbounds, HopTagsAvoidTakenTags) {
  Input in;
  json via = {{"type", "socks"}, {"server", "hop"}, {"server_port", 1}};
  json outer = {{"type", "socks"}, {"server", "h1"}, {"server_port", 1}, {"corvane_via", via}};
  in.Node = node(1, "T");
  in.Node->outbound = std::make_shared<const json>(outer);
  in.Nodes = {node(2, "T / 1")};
  auto got = buildOutbounds(in, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(tagsOf(got->outbounds), (Strings{"proxy", "T / 1'", "T", "T / 1", "direct"}));
}

TEST(BuildOutbounds, FailuresOfTheNodeAndOfNodeDNS) {
  Input in;
  // The same profile that is merely left out of sample() fails the whole section once it is the
  // selected node.
  in.Node = brokenChain(3, "Broken");
  auto got = buildOutbounds(in, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kChainErrorCode));
  EXPECT_EQ(got.error().message(), "链式代理“Broken”：需要 2 到 8 个节点");

  in.Node = node(1, "A");
  // An error from the callback must come back unchanged, even though the expansion itself
  // succeeded.
  got = buildOutbounds(in, [](std::vector<json>&, const std::vector<std::int64_t>&) -> common::Status {
    return common::fail("node dns failed");
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "node dns failed");
}

}  // namespace
}  // namespace corvane::config
