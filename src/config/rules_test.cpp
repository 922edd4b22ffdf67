/*
 * Covers the rule compiler from the order of steps down to the contents of each matcher. A table
 * of settings is compared with expected steps reduced to Shape, which leaves the matchers out;
 * separate tests then look into the matchers. The rest check what is derived from compiled steps:
 * name resolution, removal of rule sets, and the ids of nodes and policy groups in use. Nearly all
 * of the settings come from ruleMode, which switches ad blocking off unless told otherwise.
 */
#include "config/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ads.h"
#include "config/test_support.h"
#include "ruleset/tags.h"
#include "store/defaults.h"
#include "store/settings.h"
#include "store/upkeep.h"

namespace corvane::config {
namespace {

using Strings = std::vector<std::string>;

// The default target "proxy" names neither a node nor a policy group, so a rule made without a
// target adds nothing to the used ids.
store::Rule rule(std::string kind, Strings values, std::string target = "proxy", bool disabled = false) {
  return testsupport::rule(std::move(kind), std::move(values), std::move(target), disabled);
}

store::Rule setRule(std::vector<store::RuleItem> items, std::string target = "proxy") {
  store::Rule r;
  r.kind = "set";
  r.items = std::move(items);
  r.target = std::move(target);
  return r;
}

store::Scene scene(std::string id, bool on, std::string target = "proxy") {
  return {std::move(id), on, std::move(target)};
}

// Rule mode is fixed here because the other modes ignore rules and scenes; tests of those modes
// change routeMode afterwards.
store::Settings ruleMode(std::vector<store::Rule> rules, std::vector<store::Scene> scenes = {}, bool ads = false) {
  store::Settings s;
  s.routeMode = "rule";
  s.blockAds = ads;
  s.rules = std::move(rules);
  s.scenes = std::move(scenes);
  return s;
}

// A compact picture of the steps: source, index, scene and target.
struct Shape {
  std::string source;
  std::int64_t index;
  std::string scene;
  std::string target;
  // Defaulted comparison covers all four fields, so a step with the right target but the wrong
  // index still fails a case.
  friend bool operator==(const Shape&, const Shape&) = default;
  // Lets the test framework print readable steps when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Shape& s) {
    return os << "{" << s.source << " " << s.index << " " << s.scene << " " << s.target << "}";
  }
};

std::vector<Shape> shapes(const std::vector<Entry>& entries) {
  std::vector<Shape> out;
  for (const auto& e : entries) out.push_back({e.source, e.index, e.scene, e.target});
  return out;
}

// Each case gives settings and the exact steps expected from them, so a missing, extra or
// misplaced step fails it.
TEST(Entries, Table) {
  struct Case {
    std::string name;
    store::Settings settings;
    std::vector<Shape> want;
  };
  // The rules include a domain rule and an ad step, and a scene is enabled, so the expected lone
  // ad entry with index -1 proves that the rule list is not walked at all outside rule mode.
  store::Settings global;
  global.routeMode = "global";
  global.blockAds = true;
  global.rules = {rule("domain", {"a.com"}), store::stepRule("ads")};
  global.scenes = {scene("cn", true)};
  store::Settings globalOff = global;
  globalOff.blockAds = false;
  store::Settings direct = global;
  direct.routeMode = "direct";

  // An index in the expected shapes is the position in the rule list, counting skipped rules: in
  // the last case five rules yield nothing and the process rule still reports 5. An index of -1
  // marks an ad step put in front or a scene appended at the end.
  const Case cases[] = {
      {"global with ads: the ad entry alone", global, {{"ads", -1, "", "block"}}},
      {"global without ads: nothing", globalOff, {}},
      {"direct with ads: the ad entry alone", direct, {{"ads", -1, "", "block"}}},
      {"no ads step: the ad entry first",
       ruleMode({rule("domain", {"a.com"}), rule("cidr", {"10.0.0.0/8"}, "direct")}, {}, true),
       {{"ads", -1, "", "block"}, {"rule", 0, "", "proxy"}, {"rule", 1, "", "direct"}}},
      {"ads step at position 4",
       ruleMode({rule("domain", {"a"}), rule("domain", {"b"}), rule("domain", {"c"}), rule("domain", {"d"}),
                 store::stepRule("ads"), rule("domain", {"e"}, "block")},
                {}, true),
       {{"rule", 0, "", "proxy"},
        {"rule", 1, "", "proxy"},
        {"rule", 2, "", "proxy"},
        {"rule", 3, "", "proxy"},
        {"ads", 4, "", "block"},
        {"rule", 5, "", "block"}}},
      {"disabled ads step still places the ad entry",
       ruleMode({rule("domain", {"a"}), rule("ads", {}, "", true)}, {}, true),
       {{"rule", 0, "", "proxy"}, {"ads", 1, "", "block"}}},
      {"a second ads step adds nothing",
       ruleMode({store::stepRule("ads"), rule("domain", {"a"}), store::stepRule("ads")}, {}, true),
       {{"ads", 0, "", "block"}, {"rule", 1, "", "proxy"}}},
      {"ads step with ads off: nothing, nothing in front",
       ruleMode({rule("domain", {"a"}), store::stepRule("ads")}, {}, false),
       {{"rule", 0, "", "proxy"}}},
      {"scene step of a switched-off scene: nothing, not appended",
       ruleMode({rule("domain", {"a"}), store::stepRule("ads"), store::stepRule("scene", "media")},
                {scene("media", false)}),
       {{"rule", 0, "", "proxy"}}},
      {"enabled scenes without steps: appended in table order",
       ruleMode({rule("domain", {"a"})}, {scene("cn", true, "proxy"), scene("media", false), scene("ai", true)}),
       {{"rule", 0, "", "proxy"}, {"scene", -1, "ai", "proxy"}, {"scene", -1, "cn", "direct"}}},
      {"cn forced direct at its step; empty target goes direct",
       ruleMode({store::stepRule("scene", "cn"), store::stepRule("scene", "ai")},
                {scene("cn", true, "node:4"), scene("ai", true, "")}),
       {{"scene", 0, "cn", "direct"}, {"scene", 1, "ai", "direct"}}},
      {"scene target kept for other scenes; disabled flag of a scene step ignored",
       ruleMode({rule("scene", {"games"}, "", true)}, {scene("games", true, "policy:2")}),
       {{"scene", 0, "games", "policy:2"}}},
      {"a second step of one scene adds nothing; the scene is not appended",
       ruleMode({store::stepRule("scene", "ai"), rule("domain", {"a"}), store::stepRule("scene", "ai")},
                {scene("ai", true)}),
       {{"scene", 0, "ai", "proxy"}, {"rule", 1, "", "proxy"}}},
      {"a scene step without values or of an unknown scene adds nothing",
       ruleMode({rule("scene", {}, ""), store::stepRule("scene", "weather")}, {scene("weather", true)}),
       {}},
      {"disabled, empty and package rules give nothing",
       ruleMode({rule("domain", {"a"}, "proxy", true), rule("package", {"com.app"}), rule("domain", {}),
                 rule("unknown", {"x"}), setRule({}), rule("process", {"app.exe"}, "direct")}),
       {{"rule", 5, "", "direct"}}},
  };
  for (const auto& c : cases) {
    // The case name goes into the failure message, because all cases share this one line.
    EXPECT_EQ(shapes(Entries(c.settings)), c.want) << c.name;
  }
}

TEST(Entries, AdEntryUsesTheChosenList) {
  // No rules and no scenes, so the ad step is the only entry and its matcher can be checked alone.
  auto s = ruleMode({}, {}, true);
  auto e = Entries(s);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].matcher.sets, Strings{"geosite-category-ads-all"});
  // Choosing a source by name swaps the built-in set for one given by address; the step keeps a
  // single tag.
  s.adBlockSource = "adrules";
  e = Entries(s);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].matcher.sets, Strings{AdBlockTag(s)});
  EXPECT_TRUE(ruleset::IsURLRuleSet(e[0].matcher.sets[0]));
}

TEST(Entries, SceneRowsAreCopied) {
  // The scenes are given as games, media, cn but must come out as media, games, cn, the order of
  // the scene table.
  auto e = Entries(ruleMode({}, {scene("games", true, "direct"), scene("media", true), scene("cn", true)}));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].scene, "media");
  EXPECT_EQ(e[0].matcher.sets.size(), 7u);
  EXPECT_EQ(e[1].scene, "games");
  EXPECT_EQ(e[1].matcher.sets, Strings{"geosite-category-games@cn"});
  // The games scene is the row that also fills the suffix list, so it shows that more than the
  // sets is copied.
  EXPECT_EQ(e[1].matcher.suffix, Strings(store::kSteamDownloadSuffixes.begin(), store::kSteamDownloadSuffixes.end()));
  EXPECT_EQ(e[2].matcher.sets, (Strings{"geosite-cn", "geoip-cn"}));
  EXPECT_TRUE(e[2].matcher.cidr.empty());
}

TEST(Entries, KindsFillTheirLists) {
  // One set rule holds an item of each kind, so its values must spread over the lists of a single
  // matcher rather than produce several steps.
  auto s = ruleMode({setRule({{"domain", {"a.com"}},
                              {"suffix", {"b.com"}},
                              {"keyword", {"kw"}},
                              {"regex", {"^x$"}},
                              {"cidr", {"10.0.0.0/8"}},
                              {"srcip", {"192.168.0.0/16"}},
                              {"port", {"443"}},
                              {"network", {"udp"}},
                              {"process", {"a.exe"}},
                              {"package", {"com.a"}},
                              {"geosite", {"google"}},
                              {"geoip", {"us"}},
                              {"url", {"abc"}},
                              {"bogus", {"x"}}})});
  auto e = Entries(s);
  ASSERT_EQ(e.size(), 1u);
  const Matcher& m = e[0].matcher;
  EXPECT_EQ(m.domain, Strings{"a.com"});
  EXPECT_EQ(m.suffix, Strings{"b.com"});
  EXPECT_EQ(m.keyword, Strings{"kw"});
  EXPECT_EQ(m.regex, Strings{"^x$"});
  EXPECT_EQ(m.cidr, Strings{"10.0.0.0/8"});
  EXPECT_EQ(m.srcip, Strings{"192.168.0.0/16"});
  EXPECT_EQ(m.port, Strings{"443"});
  EXPECT_EQ(m.network, Strings{"udp"});
  EXPECT_EQ(m.process, Strings{"a.exe"});
  // The package item is dropped, unlike the other known kinds, which is why a rule with nothing
  // but packages yields no step.
  EXPECT_TRUE(m.pkg.empty());
  // Three kinds share one list, in item order: geosite and geoip values get a prefix, while an
  // address is replaced by a tag derived from it. The unknown kind adds nothing.
  EXPECT_EQ(m.sets, (Strings{"geosite-google", "geoip-us", "url-ba7816bf8f01"}));
  // A plain rule of kind url is read the same way.
  auto plain = Entries(ruleMode({rule("url", {"abc"})}));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].matcher.sets, Strings{"url-ba7816bf8f01"});
}

TEST(Entries, UnsafeRuleSetValuesAreSkipped) {
  // Path separators, colons, dots alone and spaces make a value unusable as a set name. Each bad
  // value is dropped by itself, so "google" survives in the same rule.
  auto e = Entries(
      ruleMode({rule("geosite", {"x/../../evil", "a:b", "google", "..", "a b"}),
                rule("geoip", {"..\\..\\evil"}, "direct"), setRule({{"geoip", {"c/d"}}, {"domain", {"a.com"}}})}));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].matcher.sets, Strings{"geosite-google"});
  // The geoip rule had only an unsafe value and is gone.
  EXPECT_EQ(e[1].index, 2);
  EXPECT_TRUE(e[1].matcher.sets.empty());
  EXPECT_EQ(e[1].matcher.domain, Strings{"a.com"});
}

TEST(Entry, Helpers) {
  Entry e;
  e.matcher.domain = {"a"};
  e.matcher.suffix = {"b"};
  e.matcher.keyword = {"c"};
  e.matcher.regex = {"d"};
  e.matcher.process = {"p.exe"};
  // Domain and process matchers do not depend on the destination address.
  EXPECT_FALSE(e.HasIP());
  auto d = e.Domains();
  EXPECT_EQ(d.domain, Strings{"a"});
  EXPECT_EQ(d.suffix, Strings{"b"});
  EXPECT_EQ(d.keyword, Strings{"c"});
  EXPECT_EQ(d.regex, Strings{"d"});
  EXPECT_EQ(e.Processes(), Strings{"p.exe"});
  e.matcher.sets = {"geosite-cn"};
  // A geosite set holds names, so adding one does not make the step match by address.
  EXPECT_FALSE(e.HasIP());
  // A geoip set matches addresses, and a set given by address may contain them, so either one
  // makes the step count as matching by address. Each is added to a fresh copy so that the two are
  // tested apart.
  for (const auto& set : {"geoip-cn", "url-ba7816bf8f01"}) {
    Entry f = e;
    f.matcher.sets.push_back(set);
    EXPECT_TRUE(f.HasIP()) << set;
    EXPECT_EQ(f.RuleSetTags().back(), set);
  }
  Entry g;
  g.matcher.cidr = {"1.0.0.0/8"};
  EXPECT_TRUE(g.HasIP());
  EXPECT_EQ(g.CIDRs(), Strings{"1.0.0.0/8"});
}

TEST(NeedsResolve, AddressMatchersOnly) {
  // Compiles one rule in rule mode, so the check runs on real steps rather than hand-made
  // matchers.
  auto entriesWith = [](store::Rule r) { return Entries(ruleMode({std::move(r)})); };
  EXPECT_FALSE(needsResolve(entriesWith(rule("geosite", {"google"}))));
  // The source address is known without looking up a name, unlike the destination address tested
  // by cidr and geoip.
  EXPECT_FALSE(needsResolve(entriesWith(rule("srcip", {"10.0.0.0/8"}))));
  EXPECT_TRUE(needsResolve(entriesWith(rule("cidr", {"10.0.0.0/8"}))));
  EXPECT_TRUE(needsResolve(entriesWith(rule("geoip", {"cn"}))));
  EXPECT_TRUE(needsResolve(entriesWith(setRule({{"url", {"https://x/y.srs"}}}))));
  // Without steps there is nothing to resolve for.
  EXPECT_FALSE(needsResolve({}));
}

TEST(WithoutSets, DropsTagsAndEmptiedEntries) {
  // The four rules cover each outcome: emptied by the removal, left with a cidr, left with one of
  // two sets, and untouched.
  auto entries = Entries(
      ruleMode({rule("geoip", {"cn"}, "direct"), setRule({{"geoip", {"cn"}}, {"cidr", {"1.0.0.0/8"}}}, "direct"),
                rule("geosite", {"google", "youtube"}), rule("domain", {"a.com"})}));
  ASSERT_EQ(entries.size(), 4u);
  auto kept = withoutSets(entries, {"geoip-cn", "geosite-youtube"});
  // Only the first step disappears, since geoip-cn was all it had. The second loses the same tag
  // but keeps its cidr.
  ASSERT_EQ(kept.size(), 3u);
  // The index is kept from the original list and not renumbered after the drop.
  EXPECT_EQ(kept[0].index, 1);
  EXPECT_TRUE(kept[0].matcher.sets.empty());
  EXPECT_EQ(kept[0].matcher.cidr, Strings{"1.0.0.0/8"});
  EXPECT_EQ(kept[0].target, "direct");
  EXPECT_EQ(kept[1].matcher.sets, Strings{"geosite-google"});
  EXPECT_EQ(kept[2], entries[3]);
  // With no tags to remove, the steps come back equal to the input.
  EXPECT_EQ(withoutSets(entries, {}), entries);
}

TEST(UsedTargets, NodesAndPoliciesInOrder) {
  // Several targets must not show up: the second node:3 is a repeat, node:8 sits in a disabled
  // rule, node:9 in a package rule that compiles to nothing, and node:0 has no usable id. Node 7
  // is reached only through the scene step.
  auto s =
      ruleMode({rule("domain", {"a"}, "node:3"), rule("domain", {"b"}, "policy:2"), rule("domain", {"c"}, "node:3"),
                rule("domain", {"d"}, "node:8", true), rule("package", {"com.x"}, "node:9"),
                store::stepRule("scene", "ai"), rule("domain", {"e"}, "policy:5"), rule("domain", {"f"}, "node:0")},
               {scene("ai", true, "node:7"), scene("media", true, "policy:2")});
  s.finalTarget = "node:11";
  EXPECT_EQ(UsedNodes(s), (std::vector<std::int64_t>{3, 7, 11}));
  // Policy group 2 is named again by the media scene, which is appended at the end, and so it
  // keeps its first place.
  EXPECT_EQ(UsedPolicies(s), (std::vector<std::int64_t>{2, 5}));
  // The final target now names a policy group already listed, so the nodes lose 11 and the groups
  // do not change.
  s.finalTarget = "policy:5";
  EXPECT_EQ(UsedNodes(s), (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(UsedPolicies(s), (std::vector<std::int64_t>{2, 5}));
  // A final target that repeats a step's node adds no second 3.
  s.finalTarget = "node:3";
  EXPECT_EQ(UsedNodes(s), (std::vector<std::int64_t>{3, 7}));
}

TEST(UsedTargets, OutsideRuleModeNothing) {
  // Ad blocking is on, so one step does exist in the other modes, but its block target names no
  // node or policy group.
  auto s = ruleMode({rule("domain", {"a"}, "node:3")}, {}, true);
  s.finalTarget = "node:4";
  for (const char* mode : {"global", "direct"}) {
    // Neither the rule's node nor the final target may count, since both apply only in rule mode.
    s.routeMode = mode;
    EXPECT_TRUE(UsedNodes(s).empty()) << mode;
    s.finalTarget = "policy:4";
    EXPECT_TRUE(UsedPolicies(s).empty()) << mode;
  }
}

TEST(PinnedNodes, ProfilesTheLookupFinds) {
  auto s = ruleMode({rule("domain", {"a"}, "node:3"), rule("domain", {"b"}, "node:4")});
  s.finalTarget = "node:5";
  // Records the ids in the order they are looked up, which shows that the final target is asked
  // for last.
  std::vector<std::int64_t> asked;
  auto pinned = PinnedNodes(
      [&](std::int64_t id) -> std::optional<store::Profile> {
        asked.push_back(id);
        // Stands for a node that is still named by a rule but can no longer be found.
        if (id == 4) return std::nullopt;
        store::Profile p;
        p.id = id;
        p.name = "n" + std::to_string(id);
        return p;
      },
      s);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{3, 4, 5}));
  // The miss on 4 closes up without leaving a gap, so node 5 moves to the second place.
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_EQ(pinned[0].id, 3);
  EXPECT_EQ(pinned[1].name, "n5");
  // An empty lookup gives an empty result instead of being called, which for an empty
  // std::function would throw.
  EXPECT_TRUE(PinnedNodes(nullptr, s).empty());
}

}  // namespace
}  // namespace corvane::config
