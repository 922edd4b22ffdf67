/*
 * Checks test configurations down to single JSON values, the errors that stop their building, and
 * the timed groups read from a run configuration. The first half calls BuildTest, mostly through a
 * helper with fixed addresses and a fake relay that also lints each result. The second half uses a
 * fixture that builds a real run configuration from four nodes and hands it, with the same input,
 * to AutoTestGroups.
 */
#include "config/test_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/build.h"
#include "config/expand.h"
#include "config/lint.h"
#include "config/test_support.h"
#include "testing/result_matchers.h"
#include "testing/test_paths.h"

namespace corvane::config {
namespace {

using corvane::testing::Succeeded;

using common::json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;
using namespace testsupport;

Strings tagsOf(const json& list) {
  Strings out;
  for (const auto& o : list) out.push_back(o["tag"]);
  return out;
}

// Lints whatever was built, so each successful case also checks the document as a whole; a failure
// is passed back for the caller to inspect.
common::Result<json> buildTest(const std::vector<store::Profile>& profiles, const MemberLookup& member = {},
                               const GroupDNSMap& groups = {}, store::Settings s = settings("global")) {
  auto doc = BuildTest(profiles, member, groups, "127.0.0.1:9191", "test-secret", s, 23456, fakeRelay());
  if (doc) {
    EXPECT_EQ(lintConfig(*doc), Strings{});
  }
  return doc;
}

TEST(TestTags, NodeAndUser) {
  store::Profile p;
  p.id = 42;
  EXPECT_EQ(TestTag(p), "node-42");
  EXPECT_EQ(TestUser(p), "n42");
}

TEST(BuildTest, TwoProfilesWithHopsAndDetours) {
  // Profile 5 belongs to group 1 and profile 9 to group 2. Since just group 2 has a resolver
  // below, one of the two must gain a DNS server and the other must not.
  store::Profile five = withVia(vless(5, 1, "Five", "five.example"), "via.example");
  store::Profile nine = withShadowTLS(trojan(9, 2, "Nine", "nine.example"));
  GroupDNSMap groups;
  groups[2].resolver = "223.5.5.5";
  auto doc = buildTest({five, nine}, {}, groups);
  ASSERT_THAT(doc, Succeeded());

  // Each profile's helper outbound comes before the profile's own, profiles keep their given
  // order, and "direct" closes the list. The checks by index below rely on this order.
  EXPECT_EQ(tagsOf((*doc)["outbounds"]), (Strings{"node-5 / 1", "node-5", "node-9 / shadowtls", "node-9", "direct"}));
  // The hop is reached through the detour, while the route rule names the plain "node-5".
  EXPECT_EQ((*doc)["outbounds"][1]["detour"], "node-5 / 1");
  EXPECT_EQ(
      (*doc)["outbounds"][4],
      (json{{"type", "direct"}, {"tag", "direct"}, {"tcp_keep_alive", "15s"}, {"tcp_keep_alive_interval", "30s"}}));
  EXPECT_EQ((*doc)["inbounds"], (json::array({{{"type", "mixed"},
                                               {"tag", "test-in"},
                                               {"listen", "127.0.0.1"},
                                               {"listen_port", 23456},
                                               {"users",
                                                {{{"username", "n5"}, {"password", "test-secret"}},
                                                 {{"username", "n9"}, {"password", "test-secret"}}}}}})));
  EXPECT_EQ((*doc)["route"],
            (json{{"rules",
                   {{{"auth_user", {"n5"}}, {"outbound", "node-5"}}, {{"auth_user", {"n9"}}, {"outbound", "node-9"}}}},
                  {"final", "direct"},
                  {"auto_detect_interface", true},
                  {"default_domain_resolver", "dns-direct"}}));
  EXPECT_EQ((*doc)["log"], (json{{"level", "error"}, {"timestamp", true}}));
  EXPECT_EQ((*doc)["experimental"],
            (json{{"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", "test-secret"}}}}));
  // Node DNS: the ShadowTLS detour and the node dial nine.example through
  // group 2's resolver.
  EXPECT_EQ(tagsOf((*doc)["dns"]["servers"]), (Strings{"dns-direct", "dns-sub-2"}));
  EXPECT_EQ((*doc)["outbounds"][3]["domain_resolver"], "dns-sub-2");
  // Node DNS is attached to the outbounds themselves, so the test configuration needs no DNS
  // rules.
  EXPECT_FALSE((*doc)["dns"].contains("rules"));
  EXPECT_FALSE((*doc)["dns"].contains("final"));
  EXPECT_FALSE((*doc)["route"].contains("rule_set"));
}

TEST(BuildTest, Table) {
  // Each row gives the profiles and the tags expected in both lists. In the WireGuard row, node 2
  // leaves "outbounds" for "endpoints", while its user and rule stay.
  struct Case {
    const char* name;
    std::vector<store::Profile> profiles;
    bool ipv6;
    Strings outbounds;  // "" = fails
    Strings endpoints;
    std::string strategy;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, {"direct"}, {}, "ipv4_only"},
      {"ipv6", {socks(1, 1, "S", "s.example")}, true, {"node-1", "direct"}, {}, "prefer_ipv4"},
      {"wireguard",
       {wireguard(2, 1, "W", "w.example"), socks(3, 1, "S", "s.example")},
       false,
       {"node-3", "direct"},
       {"node-2"},
       "ipv4_only"},
      {"repeated",
       {socks(1, 1, "S", "s.example"), socks(1, 1, "S", "s.example")},
       false,
       {"node-1", "direct"},
       {},
       "ipv4_only"},
  };
  for (const auto& c : cases) {
    store::Settings s = settings("global");
    s.enableIpv6 = c.ipv6;
    auto doc = buildTest(c.profiles, {}, {}, s);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(tagsOf((*doc)["outbounds"]), c.outbounds) << c.name;
    if (c.endpoints.empty()) {
      // Without WireGuard nodes the key must be absent, not an empty array.
      EXPECT_FALSE(doc->contains("endpoints")) << c.name;
    } else {
      EXPECT_EQ(tagsOf((*doc)["endpoints"]), c.endpoints) << c.name;
    }
    EXPECT_EQ((*doc)["dns"]["strategy"], c.strategy) << c.name;
    // Users and rules are added in pairs, so a repeated profile must not leave one without the
    // other.
    EXPECT_EQ((*doc)["inbounds"][0]["users"].size(), (*doc)["route"]["rules"].size()) << c.name;
  }
}

TEST(BuildTest, FirstErrorFailsTheWhole) {
  // A chain that cannot expand.
  auto chain = buildTest({socks(1, 1, "S", "s.example"), chainOf(2, 1, "Links", {1, 404})},
                         lookup({socks(1, 1, "S", "s.example")}));
  ASSERT_FALSE(chain);
  EXPECT_TRUE(chain.error().is(kChainErrorCode));
  EXPECT_EQ(chain.error().message(), "链式代理“Links”的第 2 跳：节点已不存在");

  // The direct DNS, unchanged (no prefix).
  store::Settings s = settings("global");
  // The scheme is refused while the direct DNS is parsed, before any profile is expanded.
  s.directDns = "sctp://1.1.1.1";
  auto dns = buildTest({socks(1, 1, "S", "s.example")}, {}, {}, s);
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().message(), "不支持的 DNS 协议 \"sctp\"");

  // Node DNS.
  GroupDNSMap groups;
  // The profile is in group 1, so this resolver is applied to it and refused. Unlike the direct
  // DNS error above, the message carries a prefix that tells the two sources apart.
  groups[1].resolver = "dhcp://eth0";
  auto node = buildTest({socks(1, 1, "S", "s.example")}, {}, groups);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "订阅专属 DNS: 不支持的 DNS 协议 \"dhcp\"");

  // The plugin relay.
  gost::RelayStarter refusing = []() -> common::Result<std::shared_ptr<gost::Relay>> { return common::fail("busy"); };
  // Calls BuildTest directly, because the helper would pass its own working relay in place of the
  // refusing one.
  auto relay =
      BuildTest({withGost(socks(1, 1, "S", "s.example"))}, {}, {}, "127.0.0.1:1", "x", settings("global"), 1, refusing);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(), "gost-plugin 本机中转启动失败：busy");
}

TEST(BuildTest, PluginOutboundsGoThroughTheRelay) {
  // Kept by the test and shared with the starter, so the servers registered during the build can
  // be read afterwards.
  auto relay = std::make_shared<FakeRelay>();
  auto doc = BuildTest({withGost(shadowsocks(4, 1, "P", "p.example"))}, {}, {}, "127.0.0.1:1", "x", settings("global"),
                       2, starter(relay));
  ASSERT_THAT(doc, Succeeded());
  EXPECT_EQ(relay->servers, (Strings{"p.example:8388"}));
  // The relay adds its own inbound after "test-in".
  EXPECT_EQ(tagsOf((*doc)["inbounds"]), (Strings{"test-in", "gost-in"}));
  EXPECT_EQ(lintConfig(*doc), Strings{});
}

// ---- AutoTestGroups --------------------------------------------------------

struct Groups : ::testing::Test {
  // Ids run from 1 to 4 while indexes start at 0, so nodes[2] is the WireGuard node with id 3. The
  // broken chain never loads and stands for a member that must be left out.
  std::vector<store::Profile> nodes = {trojan(1, 1, "A", "a.example"), trojan(2, 1, "B", "b.example"),
                                       wireguard(3, 1, "WG", "wg.example"), brokenChain(4, "Broken")};

  // Node 1 is the selected node in every input; the other nodes enter through the policies that
  // list them.
  Input input(std::vector<PolicyInput> policies) {
    Input in;
    in.Settings = settings("global");
    in.Node = nodes[0];
    in.Policies = std::move(policies);
    in.RuleSetDir = std::string(corvane::testing::kTestdataDir) + "/rule-set";
    return in;
  }
  // The same input goes to Build and to AutoTestGroups, which is needed for the recomputed tags to
  // match those in the document.
  std::vector<autotest::Group> groups(const Input& in) {
    auto doc = Build(in, fakeRelay());
    EXPECT_THAT(doc, Succeeded());
    EXPECT_EQ(lintConfig(*doc), Strings{});
    return AutoTestGroups(*doc, in);
  }
};

TEST_F(Groups, Table) {
  store::Policy daily = policy(14, "Daily", "speed", 2);
  daily.schedule = "daily";
  daily.times = {"09:30", "21:00"};
  // Both intervals lie outside what is accepted: 5000 minutes comes back as 1440 for this group,
  // and 10 minutes as 30 for the speed group below.
  store::Policy slow = policy(15, "Slow", "auto");
  slow.interval = 5000;
  store::Policy speed = policy(12, "Fast", "speed", 9);
  speed.interval = 10;
  // Five of the seven survive: "Pick" is not automatic and "Nobody" has no outbound. "Fall" lists
  // ids 4, 3 and 1, of which 4 cannot load, leaving the order 3, 1.
  std::vector<PolicyInput> list = {
      PolicyInput{policy(10, "Pick", "select", 1), {nodes[0], nodes[1]}},
      PolicyInput{policy(11, "Auto", "auto"), {nodes[0], nodes[1]}},
      PolicyInput{speed, {nodes[1], nodes[0]}},
      PolicyInput{policy(13, "Fall", "fallback", 3), {nodes[3], nodes[2], nodes[0]}},
      PolicyInput{daily, {nodes[1]}},
      PolicyInput{slow, {nodes[0]}},
      PolicyInput{policy(16, "Nobody", "fallback"), {nodes[3]}},  // no loaded member: no outbound
  };
  auto got = groups(input(list));

  // An auto group carries its tag, id and interval but no members, although two were listed.
  autotest::Group autoGroup{.Tag = "Auto", .Policy = 11, .Every = 10min, .Now = true};
  // Order follows the member list, 2 before 1, unlike the map. The selected id 9 is no member, so
  // there is no pick.
  autotest::Group fast{.Tag = "Fast",
                       .Policy = 12,
                       .Every = 30min,
                       .Speed = true,
                       .Members = {{1, "A"}, {2, "B"}},
                       .Now = true,
                       .Order = {2, 1},
                       .HasPick = false};
  // The WireGuard member sits among the endpoints and still counts.
  autotest::Group fall{.Tag = "Fall",
                       .Policy = 13,
                       .Every = 10min,
                       .Members = {{1, "A"}, {3, "WG"}},
                       .Now = true,
                       .Fallback = true,
                       .Order = {3, 1},
                       .HasPick = true};
  // Times are minutes after midnight: 09:30 is 9 * 60 + 30 = 570 and 21:00 is 21 * 60 = 1260. The
  // interval is filled in even with a daily schedule.
  autotest::Group dailyGroup{.Tag = "Daily",
                             .Policy = 14,
                             .Every = 30min,
                             .Times = {570, 1260},
                             .Speed = true,
                             .Members = {{2, "B"}},
                             .Now = true,
                             .Order = {2},
                             .HasPick = true};
  autotest::Group slowGroup{.Tag = "Slow", .Policy = 15, .Every = 1440min, .Now = true};
  // Stops on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], autoGroup);
  EXPECT_EQ(got[1], fast);
  EXPECT_EQ(got[2], fall);
  EXPECT_EQ(got[3], dailyGroup);
  EXPECT_EQ(got[4], slowGroup);
}

TEST_F(Groups, NothingWithoutOutboundsOrTimedGroups) {
  Input in = input({PolicyInput{policy(11, "Auto", "auto"), {nodes[0]}}});
  // Neither document offers a tag: the first has no lists at all, and in the second "outbounds" is
  // not an array.
  EXPECT_TRUE(AutoTestGroups(json::object(), in).empty());
  EXPECT_TRUE(AutoTestGroups(json{{"outbounds", "x"}}, in).empty());
  // This document is fully built and the group has a loaded member, but "select" groups are not
  // timed.
  EXPECT_TRUE(groups(input({PolicyInput{policy(10, "Pick", "select"), {nodes[0]}}})).empty());
}

TEST_F(Groups, APolicyGroupListedTwiceIsTimedOnce) {
  // The two listings share id 11 but differ in members; they still make one outbound and one timed
  // group.
  auto got = groups(input(
      {PolicyInput{policy(11, "Auto", "auto"), {nodes[0]}}, PolicyInput{policy(11, "Auto", "auto"), {nodes[1]}}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Tag, "Auto");
}

}  // namespace
}  // namespace corvane::config
