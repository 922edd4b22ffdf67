/*
 * Tests Build from whole documents down to its line parser. The golden tests compare complete
 * output with stored JSON files, the behaviour tests inspect single rules, selectors and error
 * texts, and a random run looks for inputs that yield an inconsistent document. Most tests start
 * from baseInput, change a few settings, call fillDefaults once rules or scenes are set, and build
 * with a relay that opens no listener. The helpers also pass their result through lintConfig, so a
 * test that looks at one detail still checks the whole document.
 */
#include "config/build.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "config/expand.h"
#include "config/lint.h"
#include "config/test_support.h"
#include "ruleset/missing.h"
#include "store/upkeep.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"
#include "testing/testdata.h"

namespace corvane::config {
namespace {

using corvane::testing::Succeeded;

using common::json;
using Strings = std::vector<std::string>;
using namespace testsupport;

// The rule-set folder of these tests holds only some sets: geosite-cn,
// geoip-cn, geosite-geolocation-!cn, geosite-category-ads-all,
// geosite-category-ai-!cn and geosite-openai.
const std::string kRuleSetDir = std::string(corvane::testing::kTestdataDir) + "/rule-set";

// Rule-set paths name the fixture folder, which differs between machines.
json withPortablePaths(json doc) {
  // The document is a copy, so replacing paths here does not alter what the caller built.
  auto& sets = doc["route"]["rule_set"];
  for (auto& s : sets) {
    std::string path = s["path"];
    if (!path.starts_with(kRuleSetDir)) continue;
    std::string rest = path.substr(kRuleSetDir.size());
    // The Windows build joins with the Windows separator.
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // Only the folder part is replaced; the file name stays and is still compared with the golden
    // file.
    s["path"] = "<rule-set>" + rest;
  }
  return doc;
}

// Compares the document, as the core will read it, with testdata/golden/
// <name>.json. CORVANE_UPDATE_GOLDEN=1 rewrites the file instead; review
// the difference before committing it.
void expectGolden(const json& built, const std::string& name) {
  SCOPED_TRACE(name);
  // Written to text and parsed again before comparing, so the test sees the values as they appear
  // in the file and not the in-memory number types.
  auto text = common::toJson(withPortablePaths(built), true);
  ASSERT_TRUE(text);
  auto doc = common::parseJson(*text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(lintConfig(*doc), Strings{});

  const std::string file = "golden/" + name + ".json";
  // The stream is a temporary that closes at the end of this statement, so the read below already
  // sees the new content. In this mode the comparison therefore checks only that the file can be
  // written and read back.
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) {
    std::ofstream(corvane::testing::testdataPath(file), std::ios::binary) << *text << "\n";
  }
  auto want = common::parseJson(corvane::testing::testdataFile(file));
  ASSERT_TRUE(want) << file;
  EXPECT_EQ(*doc, *want) << "built:\n" << *text;
}

// Builds with a relay that opens nothing; every document built passes the
// lint.
json build(const Input& in) {
  auto doc = Build(in, fakeRelay());
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  // EXPECT does not stop the test, so a failed build returns null here instead of dereferencing an
  // error.
  if (!doc) return json();
  EXPECT_EQ(lintConfig(*doc), Strings{});
  return *doc;
}

// Address, secret and rule-set folder are fixed values, because they end up in the document and
// the golden files must not vary between runs.
Input baseInput(std::string mode) {
  Input in;
  in.Settings = settings(std::move(mode));
  in.ClashAPI = "127.0.0.1:9090";
  in.Secret = "0123456789abcdef0123456789abcdef";
  in.RuleSetDir = kRuleSetDir;
  return in;
}

// ---- Golden documents ------------------------------------------------------

TEST(BuildGolden, DirectWithoutNode) {
  Input in = baseInput("direct");
  in.Settings.blockAds = true;
  in.Settings.tunEnabled = true;
  in.Settings.tunFakeIp = true;  // no fake-IP without a proxied run
  // Covers each way a line can go: host bits cleared, bare addresses widened to a full-length
  // prefix, a repeat dropped, "junk" refused and a trailing comment cut off.
  in.Settings.tunExclude = "10.1.2.3/8\n192.168.1.1\n2001:db8::1\n192.168.1.1\njunk\n10.0.0.1 # office";
  // With a probe in direct mode, the first route rule sends the probe inbound to the direct
  // outbound.
  in.Probe = Probe{20999, "probe", "probe-pass"};
  expectGolden(build(in), "direct_no_node");
}

TEST(BuildGolden, GlobalWithOneNode) {
  Input in = baseInput("global");
  in.Settings.allowLan = true;
  in.Settings.logLevel = "warn";
  // The server name has capitals and a trailing dot, so the golden file also pins how such a name
  // is written out.
  in.Node = vless(1, 7, "香港 01", "HK1.Example.com.");
  // The key 7 is the group given to the node above, which is what ties this resolver to that node.
  in.GroupDNS[7].resolver = "https://dns.sub.example/dns-query";
  expectGolden(build(in), "global_one_node");
}

TEST(BuildGolden, RuleModeWithEverything) {
  Input in = baseInput("rule");
  store::Settings& s = in.Settings;
  s.blockAds = true;
  // Process lookup is switched off on purpose: the game.exe rule below has to turn it back on
  // through matchesProcess.
  s.findProcess = false;
  s.tunEnabled = true;
  s.tunFakeIp = true;
  s.enableIpv6 = true;
  s.tunExclude = "192.168.50.0/24";
  s.fakeIpExclude = ".Lan\n# note\n\nexample.internal";
  s.bypassResolve = "smart";
  s.finalTarget = "";
  s.dnsOverrides = {override({"corp.example"}, "tls://dns.corp.example", true),
                    fixed({"nas.home.example"}, {"192.168.1.10"})};
  s.scenes = {store::Scene{"cn", true, "direct"}, store::Scene{"ai", true, "node:2"},
              store::Scene{"media", false, "proxy"}, store::Scene{"games", false, "direct"}};
  // One step for each kind of target: direct, block, a policy group, and a node reference that
  // cannot be found. Scenes take their place in the list through their own steps, so their order
  // here, not the order in s.scenes, is what counts.
  s.rules = {
      store::stepRule("ads"),
      rule("cidr", {"10.0.0.0/8"}, "direct"),
      rule("suffix", {"corp.example"}, "policy:40"),
      rule("process", {"game.exe"}, "block"),
      rule("domain", {"tracker.example"}, "block"),
      rule("geosite", {"openai"}, "node:3"),  // node 3 is not loaded: proxy
      store::stepRule("scene", "ai"),
      store::stepRule("scene", "media"),
      store::stepRule("scene", "games"),
      store::stepRule("scene", "cn"),
  };
  // Called after the rules and scenes are assigned, so that it works on the final lists.
  s.fillDefaults();
  in.Node = vless(1, 7, "Main", "main.example");
  // Node 2 is loaded here and is also the member of policy 40, while the "ai" scene names it
  // directly. The same node is thus reached by two routes in one document.
  in.Nodes = {trojan(2, 7, "Second", "second.example")};
  in.Policies = {PolicyInput{policy(40, "Work", "select", 2), {trojan(2, 7, "Second", "second.example")}}};
  in.Probe = Probe{21000, "probe", "probe-pass"};
  expectGolden(build(in), "rule_mode");
}

TEST(BuildGolden, PolicyGroupsOfAllModes) {
  Input in = baseInput("global");
  in.Settings.sniff = false;
  std::vector<store::Profile> nodes;
  for (int i = 1; i <= 4; ++i)
    nodes.push_back(trojan(i, 7, "N" + std::to_string(i), "n" + std::to_string(i) + ".example"));
  // The figures differ so that the groups have something to choose by: node 2 has the lowest
  // positive latency, 80, and node 4 the highest speed, 900. Node 3 carries -1, and nodes 1 and 3
  // have no speed set.
  nodes[0].latency = 300;
  nodes[1].latency = 80;
  nodes[1].speed = 500;
  nodes[2].latency = -1;
  nodes[3].latency = 120;
  nodes[3].speed = 900;
  in.Node = nodes[0];
  in.Nodes = {nodes[1]};
  in.Policies = {
      PolicyInput{policy(50, "Pick", "select", 3), {nodes[0], nodes[2]}},
      PolicyInput{policy(51, "Auto", "auto"), {nodes[0], nodes[1], nodes[2], nodes[3]}},
      PolicyInput{policy(52, "Fast", "speed"), {nodes[1], nodes[3]}},
      PolicyInput{policy(53, "Main", "fallback"), {nodes[2], nodes[3], nodes[1]}},
      PolicyInput{policy(54, "Empty", "select"), {}},
  };
  // Names policy 52 as the main one although in.Node is set as well, so the golden file shows how
  // the two work together.
  in.Main = 52;
  expectGolden(build(in), "policy_groups");
}

TEST(BuildGolden, ChainViaShadowTLSWireGuardAndPlugin) {
  Input in = baseInput("global");
  store::Profile hop = trojan(2, 8, "Hop", "hop.example");
  store::Profile exit = withVia(shadowsocks(3, 9, "Exit", "exit.example"), "via.example");
  store::Profile chain;
  chain.id = 1;
  chain.groupId = 1;
  chain.name = "Chain";
  chain.type = "chain";
  // The chain holds only ids. Its hops are not in Nodes but are found through in.Member, set just
  // below.
  chain.chain = {2, 3};
  in.Node = chain;
  in.Member = lookup({hop, exit});
  // The broken chain is deliberate: it is not the selected node, so it must be dropped without
  // failing the build.
  in.Nodes = {withShadowTLS(vless(4, 9, "STLS", "stls.example")), wireguard(5, 9, "WG", "wg.example"),
              withGost(shadowsocks(6, 9, "Plugin", "plugin.example")), brokenChain(7, "Broken")};
  in.GroupDNS[9].resolver = "223.5.5.5";
  auto relay = std::make_shared<FakeRelay>();
  // Calls Build directly instead of the helper because the test needs to keep the relay and look
  // at it afterwards.
  auto doc = Build(in, starter(relay));
  ASSERT_THAT(doc, Succeeded());
  // Exactly one relay entry: of all the nodes here, only the one with the plugin may ask for a
  // local listener.
  EXPECT_EQ(relay->servers, (Strings{"plugin.example:8388"}));
  expectGolden(*doc, "chain_via_shadowtls_wireguard");
}

TEST(BuildGolden, MissingRuleSetsSkipped) {
  Input in = baseInput("rule");
  in.SkipMissingRuleSets = true;
  in.Settings.blockAds = true;
  in.Settings.adBlockSource = "anti-ad";  // not downloaded: the built-in set stands in
  in.Settings.scenes = {store::Scene{"media", true, "proxy"}};
  // The fixture folder has neither geoip-jp nor geosite-google. The first rule rests on a missing
  // set alone, the second pairs one with a suffix, and the third uses a set that is present, so
  // the golden file shows what each becomes.
  in.Settings.rules = {
      rule("geoip", {"jp"}, "direct"),
      setRule({{"geosite", {"google"}}, {"suffix", {"g.example"}}}, "proxy"),
      rule("geosite", {"cn"}, "direct"),
  };
  in.Settings.fillDefaults();
  in.Node = vless(1, 7, "Main", "main.example");
  expectGolden(build(in), "missing_rule_sets_skipped");
}

// ---- Behaviour -------------------------------------------------------------

TEST(Build, ProxiedModesNeedANode) {
  for (const char* mode : {"global", "rule"}) {
    auto doc = Build(baseInput(mode), fakeRelay());
    ASSERT_FALSE(doc) << mode;
    EXPECT_EQ(doc.error().message(), "请先选择一个节点");
  }
}

// The same input is built twice. The first time both absent sets must be named together in one
// error, so that they can be fetched in one go; the second time the skip flag must make the build
// succeed.
TEST(Build, MissingRuleSetsFailUnlessSkipped) {
  Input in = baseInput("rule");
  in.Settings.rules = {rule("geoip", {"jp"}, "direct"), rule("geosite", {"google"}, "proxy")};
  in.Settings.fillDefaults();
  in.Node = vless(1, 7, "Main", "main.example");
  auto doc = Build(in, fakeRelay());
  ASSERT_FALSE(doc);
  // Recovers the typed error from the general one, so the names are compared as a list and not
  // picked out of a message.
  auto missing = ruleset::MissingRuleSetsError::from(doc.error());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->names, (Strings{"geoip-jp", "geosite-google"}));
  // geosite-geolocation-!cn is present here, so it is not named.

  in.SkipMissingRuleSets = true;
  EXPECT_FALSE(build(in).is_null());
}

TEST(Build, ResolveFlagDropsWhenTheGeolocationSetIsMissing) {
  testing::TempDir dir;
  // Presence is all that is needed here, so one byte of content will do. The geolocation set is
  // the one left out.
  for (const char* tag : {"geoip-cn", "geosite-cn"}) std::ofstream(dir.file(std::string(tag) + ".srs")) << "x";
  Input in = baseInput("rule");
  in.RuleSetDir = dir.path().string();
  in.SkipMissingRuleSets = true;
  // A geoip step asks for resolving and so pulls in the geolocation set. As that set is missing
  // and may be skipped, Build must clear the resolve flag; otherwise a rule would refer to a tag
  // that is never declared.
  in.Settings.rules = {rule("geoip", {"cn"}, "direct")};
  in.Settings.fillDefaults();
  in.Node = vless(1, 7, "Main", "main.example");
  auto doc = build(in);
  for (const auto& r : doc["route"]["rules"]) EXPECT_NE(r.value("action", ""), "resolve") << common::canonicalJson(r);
  for (const auto& s : doc["route"]["rule_set"]) EXPECT_NE(s["tag"], "geosite-geolocation-!cn");
}

// A user rule on the set that the resolve rule also needs: the core refuses a
// rule-set tag declared twice, and a missing file is named once.
TEST(Build, TheGeolocationSetOfAUserRuleIsDeclaredOnce) {
  Input in = baseInput("rule");
  // The first rule uses the set as its own matcher, the second needs it for the resolve rule. Both
  // of Build's contains checks are exercised: this half covers the declaration, the half with the
  // temporary folder covers the missing list.
  in.Settings.rules = {rule("geosite", {"geolocation-!cn"}, "proxy"), rule("geoip", {"cn"}, "direct")};
  in.Settings.fillDefaults();
  in.Node = vless(1, 7, "Main", "main.example");
  auto doc = build(in);
  int declared = 0;
  // Adds a bool, so the total is the number of matching entries.
  for (const auto& s : doc["route"]["rule_set"]) declared += s["tag"] == "geosite-geolocation-!cn";
  EXPECT_EQ(declared, 1);
  int resolves = 0;
  for (const auto& r : doc["route"]["rules"]) resolves += r.value("action", "") == "resolve";
  EXPECT_EQ(resolves, 1);

  testing::TempDir dir;
  for (const char* tag : {"geoip-cn", "geosite-cn"}) std::ofstream(dir.file(std::string(tag) + ".srs")) << "x";
  // This folder lacks the geolocation set, and skipping is off. Without the check in Build the
  // name would appear twice in the error.
  in.RuleSetDir = dir.path().string();
  auto failed = Build(in, fakeRelay());
  ASSERT_FALSE(failed);
  auto missing = ruleset::MissingRuleSetsError::from(failed.error());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->names, (Strings{"geosite-geolocation-!cn"}));
}

// Id 0 names nothing: a target that is no policy or node reference never
// maps to a record that happens to carry id 0 (such as a placeholder node).
TEST(Build, TargetsNeverMapToIdZero) {
  Input in = baseInput("rule");
  in.Settings.finalTarget = "";
  in.Settings.rules = {rule("suffix", {"a.example"}, "proxy")};
  in.Settings.fillDefaults();
  in.Node = vless(0, 7, "Placeholder", "main.example");
  // Both a policy and the selected node carry id 0. The target "proxy" also reads as id 0, so
  // without the test for zero in Targets the rule's selector would lead to the policy "Zero"
  // instead of "proxy".
  in.Policies = {PolicyInput{policy(0, "Zero", "select"), {*in.Node}}};
  auto doc = build(in);
  EXPECT_EQ(doc["route"]["final"], "proxy");
  Strings selectors;
  for (const auto& o : doc["outbounds"]) {
    // The tag prefix picks out the selectors made for user rules. Their single member is the
    // outbound the rule leads to.
    if (o["tag"].get<std::string>().starts_with("tvk-step:rule:")) selectors.push_back(o["outbounds"][0]);
  }
  EXPECT_EQ(selectors, (Strings{"proxy"}));
}

TEST(Build, ExpansionErrorsOfTheSelectedNodeFailOthersDrop) {
  Input in = baseInput("rule");
  // As the selected node, a chain that cannot be expanded has to stop the build, because there
  // would be nothing to proxy through.
  in.Node = brokenChain(1, "Broken");
  auto doc = Build(in, fakeRelay());
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().is(kChainErrorCode));

  // A rule naming a node that did not load, or a policy group left empty,
  // routes to proxy.
  in.Node = vless(2, 7, "Main", "main.example");
  // The same chain is now only pinned and a group member, so it is dropped. Node 1 then has no
  // entry in the node map and group 9 has no usable member, and both rules fall back to the proxy
  // selector.
  in.Pinned = {brokenChain(1, "Broken")};
  in.Policies = {PolicyInput{policy(9, "G", "select"), {brokenChain(1, "Broken")}}};
  in.Settings.rules = {rule("suffix", {"a.example"}, "node:1"), rule("suffix", {"b.example"}, "policy:9")};
  in.Settings.fillDefaults();
  auto ok = build(in);
  Strings selectors;
  for (const auto& o : ok["outbounds"]) {
    if (o["tag"].get<std::string>().starts_with("tvk-step:rule:")) selectors.push_back(o["outbounds"][0]);
  }
  EXPECT_EQ(selectors, (Strings{"proxy", "proxy"}));
}

// A node is selected, yet unmatched traffic goes direct. That sets finalDirect in Build, which
// must move the final DNS server to the direct one and keep fake-IP out of the DNS rules although
// TUN and fake-IP are both on.
TEST(Build, RuleModeWithFinalDirect) {
  Input in = baseInput("rule");
  in.Settings.finalTarget = "direct";
  in.Settings.tunEnabled = true;
  in.Settings.tunFakeIp = true;
  in.Node = vless(1, 7, "Main", "main.example");
  auto doc = build(in);
  EXPECT_EQ(doc["route"]["final"], "direct");
  EXPECT_EQ(doc["dns"]["final"], "dns-direct");
  for (const auto& r : doc["dns"]["rules"]) EXPECT_NE(r.value("server", ""), "dns-fakeip") << common::canonicalJson(r);
}

TEST(Build, BlockStepsRejectAndOthersGetOneSelectorEach) {
  Input in = baseInput("rule");
  in.Settings.blockAds = true;
  in.Settings.scenes = {store::Scene{"cn", false, "direct"}};
  // With the ad step these make four active steps, as the scene is disabled. The ad step and
  // x.example reject; y.example and the keyword rule each get a selector, hence two and two.
  in.Settings.rules = {rule("suffix", {"x.example"}, "block"), rule("suffix", {"y.example"}, "direct"),
                       rule("keyword", {"z"}, "proxy")};
  in.Settings.fillDefaults();
  in.Node = vless(1, 7, "Main", "main.example");
  auto doc = build(in);
  int selectors = 0;
  for (const auto& o : doc["outbounds"]) {
    std::string tag = o["tag"];
    if (!tag.starts_with("tvk-step:")) continue;
    ++selectors;
    // A selector with more than one member would let a step be switched away from its configured
    // target.
    EXPECT_EQ(o["outbounds"].size(), 1u);
  }
  EXPECT_EQ(selectors, 2);
  int rejects = 0;
  for (const auto& r : doc["route"]["rules"]) rejects += r.value("action", "") == "reject";
  EXPECT_EQ(rejects, 2);  // the ad step and the block rule
}

TEST(Build, OnlyOneResolveRuleBeforeTheFirstAddressStep) {
  Input in = baseInput("rule");
  in.Settings.bypassResolve = "remote";
  // Two address steps follow a suffix step. Only the first of them, the cidr rule, may bring the
  // resolve rule with it.
  in.Settings.rules = {rule("suffix", {"a.example"}, "proxy"), rule("cidr", {"10.0.0.0/8"}, "direct"),
                       rule("geoip", {"cn"}, "direct")};
  in.Settings.fillDefaults();
  in.Node = vless(1, 7, "Main", "main.example");
  auto doc = build(in);
  const json& rules = doc["route"]["rules"];
  std::vector<std::size_t> resolves;
  // Zero can stand for "not found": without a probe, index 0 holds the sniff or the DNS hijack
  // rule, never an address rule.
  std::size_t firstCidr = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].value("action", "") == "resolve") resolves.push_back(i);
    // The outbound prefix tells a user's cidr step from the rule for excluded ranges, which leads
    // straight to the direct outbound.
    if (rules[i].contains("ip_cidr") && rules[i].value("outbound", "").starts_with("tvk-step:") && firstCidr == 0) {
      firstCidr = i;
    }
  }
  ASSERT_EQ(resolves.size(), 1u);
  // Directly before, not just somewhere earlier: a resolve rule placed above the suffix step would
  // look up names that need no address.
  EXPECT_EQ(resolves[0] + 1, firstCidr);
  EXPECT_EQ(rules[resolves[0]]["server"], "dns-remote");
  EXPECT_EQ(rules[resolves[0]]["invert"], true);
}

TEST(Build, ResolveRuleServerFollowsBypassResolve) {
  struct Case {
    std::string bypass;
    std::string mode;
    std::string server;  // empty: none
  };
  // The rule is the same in all three cases, so only bypassResolve can change the server.
  const std::vector<Case> cases = {
      {"direct", "rule", "dns-direct"},
      {"remote", "rule", "dns-remote"},
      {"smart", "rule", ""},  // geoip-cn is used, so the smart rules decide
  };
  for (const auto& c : cases) {
    Input in = baseInput(c.mode);
    in.Settings.bypassResolve = c.bypass;
    in.Settings.rules = {rule("geoip", {"cn"}, "direct")};
    in.Settings.fillDefaults();
    in.Node = vless(1, 7, "Main", "main.example");
    auto doc = build(in);
    // Points into doc, which lives until the end of this loop round.
    const json* found = nullptr;
    for (const auto& r : doc["route"]["rules"]) {
      if (r.value("action", "") == "resolve") found = &r;
    }
    ASSERT_TRUE(found) << c.bypass;
    // An absent key reads as an empty string here, which is how the "smart" case expects to find
    // no server.
    EXPECT_EQ(found->value("server", ""), c.server) << c.bypass;
  }
}

TEST(Build, ListenAddressesAndTunAddresses) {
  Input in = baseInput("global");
  in.Node = vless(1, 7, "Main", "main.example");
  in.Settings.listenAddress = "127.0.0.2";
  in.Settings.tunEnabled = true;
  in.Settings.enableIpv6 = false;
  auto doc = build(in);
  // The mixed inbound is written first and the TUN inbound second, so the indexes 0 and 1 are
  // stable while there is no probe.
  EXPECT_EQ(doc["inbounds"][0]["listen"], "127.0.0.2");
  EXPECT_EQ(doc["inbounds"][1]["address"], json::array({"172.19.0.1/30"}));
  // No exclusions were given and no WireGuard node is in use, so both optional keys must be
  // absent, not empty.
  EXPECT_FALSE(doc["inbounds"][1].contains("route_exclude_address"));
  EXPECT_FALSE(doc.contains("endpoints"));
  in.Settings.allowLan = true;
  // The custom listen address is still set, which shows that allowLan wins over it.
  EXPECT_EQ(build(in)["inbounds"][0]["listen"], "::");
}

TEST(Build, TraceOnlyBuildStartsNoRelay) {
  Input in = baseInput("global");
  in.Node = withGost(shadowsocks(1, 7, "Plugin", "plugin.example"));
  std::vector<DNSStep> trace;
  // Filling this pointer is what makes the build a preview.
  in.DNSTrace = &trace;
  int starts = 0;
  // Counts its calls and hands out a working fake, so the second build below can succeed with the
  // same starter.
  gost::RelayStarter counting = [&]() -> common::Result<std::shared_ptr<gost::Relay>> {
    ++starts;
    return std::shared_ptr<gost::Relay>(std::make_shared<FakeRelay>());
  };
  auto preview = Build(in, counting);
  ASSERT_TRUE(preview);
  // The lint complaint is expected: the relay step is also what takes the plugin data out of the
  // outbound, and a preview skips it.
  EXPECT_EQ(lintConfig(*preview), Strings{"outbound \"Plugin\" still carries gost"});  // dropped by the preview
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(trace.empty());

  // The same input without a trace must start one relay and leave nothing for the lint to report,
  // which shows that the trace alone made the difference.
  in.DNSTrace = nullptr;
  auto doc = Build(in, counting);
  ASSERT_TRUE(doc);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(lintConfig(*doc), Strings{});
}

// An error from the starter has to reach the caller, with the fixed prefix in front and the cause
// left unchanged.
TEST(Build, RelayFailureFailsTheBuild) {
  Input in = baseInput("global");
  in.Node = withGost(shadowsocks(1, 7, "Plugin", "plugin.example"));
  gost::RelayStarter refusing = []() -> common::Result<std::shared_ptr<gost::Relay>> {
    return common::fail("no port");
  };
  auto doc = Build(in, refusing);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "gost-plugin 本机中转启动失败：no port");
}

TEST(Build, NodeDNSErrorsFailTheBuild) {
  Input in = baseInput("global");
  in.Node = vless(1, 7, "Main", "main.example");
  // The resolver belongs to group 7, the group of the selected node, so it is used and its unknown
  // scheme is noticed. The message names the subscription DNS as the place to correct.
  in.GroupDNS[7].resolver = "sctp://x.example";
  auto doc = Build(in, fakeRelay());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "订阅专属 DNS: 不支持的 DNS 协议 \"sctp\"");
}

// Every error a build can end with is in the user's language: the fixed
// texts go through T when the error is made, the filled-in parts (names,
// quoted addresses, causes) stay as they are.
TEST(Build, ErrorTextsAreTranslatedWhenMade) {
  // Lives until the end of the test, and the texts expected below are the English ones. The same
  // failures give Chinese texts in the tests without it.
  English english;
  gost::RelayStarter refusing = []() -> common::Result<std::shared_ptr<gost::Relay>> {
    return common::fail("no port");
  };
  struct Case {
    const char* name;
    // Each case breaks a fresh, otherwise valid Input in one place, so the error can come only
    // from that change.
    std::function<void(Input&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no node", [](Input& in) { in.Node.reset(); }, "Select a node first"},
      {"chain size", [](Input& in) { in.Node = brokenChain(1, "C"); }, "Chain \"C\": needs 2 to 8 nodes"},
      {"chain member gone",
       [](Input& in) {
         // No in.Member is set, so the first hop already cannot be found and the message names hop
         // 1.
         in.Node = chainOf(1, 1, "C", {2, 3});
       },
       "Chain \"C\", hop 1: the node no longer exists"},
      {"chain in a chain",
       [](Input& in) {
         in.Node = chainOf(1, 1, "C", {2, 3});
         // Hop 1 resolves to a plain node and hop 2 to another chain. The error must name hop 2,
         // which shows that the hops are checked in order and counted from 1.
         in.Member = lookup({socks(2, 1, "S", "s.example"), chainOf(3, 1, "Inner", {2, 2})});
       },
       "Chain \"C\", hop 2: cannot be another chain"},
      {"direct DNS", [](Input& in) { in.Settings.directDns = "sctp://1.1.1.1"; },
       "Direct DNS: Unsupported DNS protocol \"sctp\""},
      {"remote DNS", [](Input& in) { in.Settings.remoteDns = "udp://"; }, "Remote DNS: Invalid DNS address \"udp://\""},
      {"group remote DNS", [](Input& in) { in.GroupDNS[7].remote = "tls://x.example:99999999999999999999"; },
       "Subscription DNS: Invalid DNS port \"99999999999999999999\""},
      {"override", [](Input& in) { in.Settings.dnsOverrides = {override({"other.example"}, "ftp://x")}; },
       "DNS override (other.example): Unsupported DNS protocol \"ftp\""},
      {"node server subscription", [](Input& in) { in.GroupDNS[7].resolver = "ftp://x"; },
       "Subscription DNS: Unsupported DNS protocol \"ftp\""},
  };
  for (const auto& c : cases) {
    Input in = baseInput("global");
    in.Node = vless(1, 7, "Main", "main.example");
    c.change(in);
    auto doc = Build(in, fakeRelay());
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.error) << c.name;
  }

  // Stands outside the table because it needs the refusing starter, while the table's cases build
  // with the fake relay.
  Input in = baseInput("global");
  in.Node = withGost(shadowsocks(1, 7, "Plugin", "plugin.example"));
  auto doc = Build(in, refusing);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "Could not start the local gost-plugin relay: no port");
}

// Several threads share one const Input, which shows that Build neither changes its input nor
// keeps state between calls.
TEST(Build, ConcurrentBuildsAgree) {
  Input in = baseInput("rule");
  in.Settings.rules = {rule("cidr", {"10.0.0.0/8"}, "direct"), rule("suffix", {"a.example"}, "node:2")};
  in.Settings.fillDefaults();
  in.Node = vless(1, 7, "Main", "main.example");
  in.Nodes = {trojan(2, 7, "Second", "second.example")};
  const std::string want = common::canonicalJson(build(in));
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> got(4);
  {
    // The inner block joins the threads: jthread joins in its destructor, so all results are
    // complete before they are compared.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          auto doc = Build(in, fakeRelay());
          if (!doc) return;
          // Canonical text makes the comparison independent of how the JSON value is held in
          // memory.
          got[t] = common::canonicalJson(*doc);
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(Build, NumbersSerialiseAsIntegers) {
  Input in = baseInput("global");
  store::Profile p = vless(1, 7, "Main", "main.example");
  // The node's tree is shared and const, so it is copied, changed and put back as a new object.
  json o = *p.outbound.tree();
  // A floating-point port, as a JSON source may deliver it. It must come out as 443, because the
  // core expects an integer there.
  o["server_port"] = 443.0;
  p.outbound = std::make_shared<const json>(o);
  in.Node = p;
  auto text = common::toJson(build(in));
  ASSERT_TRUE(text);
  // The comma is part of the search text: "443.0," would not match it, so a hit proves that the
  // number ends after 443.
  EXPECT_NE(text->find("\"server_port\":443,"), std::string::npos);
  EXPECT_EQ(text->find("443.0"), std::string::npos);
}

// ---- withEndpoints ---------------------------------------------------------

TEST(WithEndpoints, MovesWireGuardInOrder) {
  // The two kinds alternate, so a wrong order in either resulting list would show: the outbounds
  // must be proxy, direct and the endpoints w1, w2.
  json doc = {{"outbounds",
               {{{"type", "selector"}, {"tag", "proxy"}},
                {{"type", "wireguard"}, {"tag", "w1"}},
                {{"type", "direct"}, {"tag", "direct"}},
                {{"type", "wireguard"}, {"tag", "w2"}}}}};
  withEndpoints(doc);
  EXPECT_EQ(doc["outbounds"],
            (json{{{"type", "selector"}, {"tag", "proxy"}}, {{"type", "direct"}, {"tag", "direct"}}}));
  EXPECT_EQ(doc["endpoints"], (json{{{"type", "wireguard"}, {"tag", "w1"}}, {{"type", "wireguard"}, {"tag", "w2"}}}));

  // Two inputs that must stay as they are: a list without WireGuard, and a document with no
  // outbounds at all. Neither may gain an "endpoints" key.
  json plain = {{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
  const json before = plain;
  withEndpoints(plain);
  EXPECT_EQ(plain, before);
  json none = json::object();
  withEndpoints(none);
  EXPECT_EQ(none, json::object());
}

// ---- ParseCIDRs ------------------------------------------------------------

TEST(ParseCIDRs, Table) {
  struct Case {
    std::string text;
    Strings prefixes;
    std::vector<int> bad;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/8\n192.168.1.1\n2001:db8::1\n192.168.1.1\njunk\n10.0.0.1 # office",
       {"10.0.0.0/8", "192.168.1.1/32", "2001:db8::1/128", "10.0.0.1/32"},
       {5}},
      {"", {}, {}},
      {"\n\n  # only a comment\n", {}, {}},
      {"2001:DB8:0:0:1:0:0:1/64", {"2001:db8::/64"}, {}},
      {"2001:db8:0:0:1:0:0:1", {"2001:db8::1:0:0:1/128"}, {}},
      {"fe80::1%eth0", {"fe80::1/128"}, {}},     // the zone of a bare address is dropped
      {"fe80::1%eth0/64", {"fe80::1/128"}, {}},  // refused as a prefix, read as an address with zone "eth0/64"
      {"2001:db8::%1/64\n1.2.3.4%1", {"2001:db8::/128"}, {2}},
      {"010.1.1.1\n10.1.1.1/08", {}, {1, 2}},  // leading zeros
      {"1.2.3.4/33\n::/129\n1.2.3.4/", {}, {1, 2, 3}},
      {"10.0.0.0/8\r\n10.9.9.9/8\n", {"10.0.0.0/8"}, {}},  // CR trimmed; first place counts
      {"::ffff:1.2.3.4", {"::ffff:1.2.3.4/128"}, {}},
      {"0.0.0.0/0\n::/0", {"0.0.0.0/0", "::/0"}, {}},
      {" 192.168.0.1/16 #home\nx#y", {"192.168.0.0/16"}, {2}},
  };
  for (const auto& c : cases) {
    CIDRList got = ParseCIDRs(c.text);
    EXPECT_EQ(got.prefixes, c.prefixes) << c.text;
    EXPECT_EQ(got.bad, c.bad) << c.text;
  }
}

TEST(Build, ExclusionsReachTunAndTheDirectRule) {
  // The direct route rule does not depend on TUN: exclusions must also hold for traffic that
  // enters through the mixed inbound.
  for (bool tun : {true, false}) {
    Input in = baseInput("global");
    in.Node = vless(1, 7, "Main", "main.example");
    in.Settings.tunEnabled = tun;
    in.Settings.tunExclude = "10.1.2.3/8\n192.168.1.1\n2001:db8::1\n192.168.1.1\njunk\n10.0.0.1 # office";
    auto doc = build(in);
    // Six input lines give four entries, as the repeat and the unreadable line drop out. The order
    // is that of first appearance.
    const json want = json::array({"10.0.0.0/8", "192.168.1.1/32", "2001:db8::1/128", "10.0.0.1/32"});
    // Without TUN there is no second inbound to look at.
    if (tun) {
      EXPECT_EQ(doc["inbounds"][1]["route_exclude_address"], want);
    }
    bool direct = false;
    // The whole list must sit in one rule; the rule for private ranges has no ip_cidr key and
    // cannot be mistaken for it.
    for (const auto& r : doc["route"]["rules"]) direct = direct || (r.contains("ip_cidr") && r["ip_cidr"] == want);
    EXPECT_TRUE(direct) << tun;
  }
}

// ---- Random inputs ---------------------------------------------------------

TEST(BuildRandom, EveryBuiltDocumentPassesTheLint) {
  // A fixed seed gives the same generator output in each run, so the round number in a failure
  // message is enough to find the input again.
  std::mt19937_64 rng(20240611);
  int built = 0;
  for (int round = 0; round < 300; ++round) {
    Input in = randomInput(rng, kRuleSetDir);
    auto doc = Build(in, fakeRelay());
    if (!doc) continue;  // e.g. no node in a proxied mode, or a broken selected chain
    ++built;
    // As in expectGolden, the lint reads the parsed text, which is the form the core receives.
    auto text = common::toJson(*doc);
    ASSERT_TRUE(text);
    auto parsed = common::parseJson(*text);
    ASSERT_TRUE(parsed);
    auto found = lintConfig(*parsed);
    // ASSERT stops at the first bad document, so the output holds one full text and not hundreds.
    ASSERT_EQ(found, Strings{}) << "round " << round << "\n" << *text;
  }
  // Failed builds are skipped above, so this guards against a run that checks next to nothing:
  // more than half of the 300 rounds must produce a document.
  EXPECT_GT(built, 150);
}

}  // namespace
}  // namespace corvane::config
