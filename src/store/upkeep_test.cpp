/*
 * Checks the upkeep of rules and scenes function by function, mostly with tables of an input list
 * and the list expected from it. Small helpers build bare rules, and rule lists are compared as
 * compact JSON, so a mismatch shows the whole list and the name of its case. The functions are
 * tested one at a time and not as a chain, so some expected results still hold values that another
 * step would clean.
 */
#include "store/upkeep.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json_fields.h"
#include "store/defaults.h"
#include "store/settings.h"

namespace corvane::store {

using common::toJsonText;
namespace {

// The target defaults to "proxy", the same one cleanRules fills in, so tests about an empty target
// have to pass "" themselves.
Rule plain(std::string kind, std::vector<std::string> values, std::string target = "proxy") {
  Rule r;
  r.kind = std::move(kind);
  r.values = std::move(values);
  r.target = std::move(target);
  return r;
}

// The id is taken exactly as given, which lets cases pass odd spellings such as " CN" to the
// function under test.
Rule scene(std::string id) {
  Rule r;
  r.kind = "scene";
  r.values = {std::move(id)};
  return r;
}

Rule ads() {
  Rule r;
  r.kind = "ads";
  return r;
}

// Compact JSON of a rule list: readable in failures, exact in comparisons.
std::string show(const std::vector<Rule>& rules) {
  // A failed conversion is recorded here, since two lists that both failed would otherwise compare
  // equal as empty texts.
  auto text = toJsonText(rules);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

std::vector<std::string> strings(const auto& list) { return {list.begin(), list.end()}; }

TEST(DefaultScenes, OrderSwitchesAndTargets) {
  const std::vector<Scene> want = {
      {"cn", true, "direct"}, {"ai", false, "proxy"}, {"media", false, "proxy"}, {"games", false, "direct"}};
  EXPECT_EQ(DefaultScenes(), want);
}

TEST(SteamLists, SizesAndCanonicalUniqueSuffixes) {
  EXPECT_EQ(kSteamDownloadSuffixes.size(), 15u);
  EXPECT_EQ(kSteamStoreSuffixes.size(), 20u);
  // The lists pass through cleanValues on every save: a value that changed
  // or vanished there would differ from what the builder uses.
  std::set<std::string> all;
  for (auto list : {strings(kSteamDownloadSuffixes), strings(kSteamStoreSuffixes)}) {
    // Comparing with the list itself checks the order as well as the spelling of each suffix.
    EXPECT_EQ(cleanValues("suffix", list), list);
    all.insert(list.begin(), list.end());
  }
  // 15 and 20 suffixes give 35 only if none occurs twice; the set would swallow a repeat within
  // one list as well as one across both.
  EXPECT_EQ(all.size(), 35u) << "a suffix is in both lists";
}

TEST(PlaceSteps, Table) {
  const auto user = plain("suffix", {"example.com"});
  // Every field set here has to be gone afterwards: placeSteps keeps the kind and the scene id of
  // a step and nothing else.
  Rule decorated = scene("media");
  decorated.target = "direct";
  decorated.name = "Media";
  decorated.disabled = true;
  decorated.from = 4;
  Rule decoratedAds = ads();
  decoratedAds.target = "block";
  // An ads step has no id, so this value must neither survive nor enter the key that detects
  // repeats.
  decoratedAds.values = {"x"};

  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::vector<Scene> scenes;
    std::vector<Rule> want;
  };
  // In the case with repeats, " CN" becomes "cn" and takes the place, so the later "cn" and the
  // second ads step fall out, as do "xbox" and the empty id. The user's rule then follows
  // directly, and ai, media and games are appended behind it.
  const std::vector<Case> cases = {
      {"empty list gets every step",
       {},
       DefaultScenes(),
       {ads(), scene("ai"), scene("media"), scene("games"), scene("cn")}},
      {"present steps keep their place, missing ones follow in scene order",
       {user, scene("cn")},
       DefaultScenes(),
       {ads(), user, scene("cn"), scene("ai"), scene("media"), scene("games")}},
      {"an ads step in the middle stays there",
       {user, ads(), user},
       DefaultScenes(),
       {user, ads(), user, scene("ai"), scene("media"), scene("games"), scene("cn")}},
      {"repeats dropped, ids trimmed and lower-cased, unknown scenes dropped",
       {ads(), scene(" CN"), ads(), scene("cn"), scene("xbox"), scene(""), user},
       DefaultScenes(),
       {ads(), scene("cn"), user, scene("ai"), scene("media"), scene("games")}},
      {"scene step without a value is dropped",
       {Rule{.kind = "scene"}},
       DefaultScenes(),
       {ads(), scene("ai"), scene("media"), scene("games"), scene("cn")}},
      {"steps come back bare",
       {decoratedAds, decorated},
       DefaultScenes(),
       {ads(), scene("media"), scene("ai"), scene("games"), scene("cn")}},
      {"only the given scenes get steps",
       {scene("ai"), scene("games")},
       {{"games", false, "direct"}},
       {ads(), scene("games")}},
      {"user rules pass untouched, even odd ones",
       {plain("Domain", {" X "}, "")},
       {},
       {ads(), plain("Domain", {" X "}, "")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(placeSteps(c.in, c.scenes)), show(c.want)) << c.name;
  }
}

TEST(MergeScenes, Table) {
  struct Case {
    const char* name;
    std::vector<Scene> in;
    std::vector<Scene> want;
  };
  // In the last case the second media entry wins as a whole, both its switch and its target
  // "node:9". "MEDIA" is another id because scene ids are compared exactly here, unlike those of
  // scene steps in placeSteps.
  const std::vector<Case> cases = {
      {"nothing given gives the defaults", {}, DefaultScenes()},
      {"switches and targets taken, cn stays direct",
       {{"games", true, "proxy"}, {"cn", false, "proxy"}},
       {{"cn", false, "direct"}, {"ai", false, "proxy"}, {"media", false, "proxy"}, {"games", true, "proxy"}}},
      {"an empty target keeps the default",
       {{"ai", true, ""}},
       {{"cn", true, "direct"}, {"ai", true, "proxy"}, {"media", false, "proxy"}, {"games", false, "direct"}}},
      {"the later of two equal ids counts; unknown and other-case ids dropped",
       {{"media", true, "policy:3"}, {"media", false, "node:9"}, {"MEDIA", true, "block"}, {"xbox", true, "block"}},
       {{"cn", true, "direct"}, {"ai", false, "proxy"}, {"media", false, "node:9"}, {"games", false, "direct"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeScenes(c.in), c.want) << c.name;
  }
}

TEST(SplitSteam, Table) {
  Rule steam = plain("geosite", {"steam"}, "direct");
  steam.app = "steam";
  steam.disabled = true;
  // The name, the items and the origin set below are not handed on to the halves; only the target
  // and the switch are, which is why the expected rules lack them.
  steam.name = "Steam";
  steam.items = {RuleItem{"suffix", {"a.com"}}};
  steam.from = 6;
  const auto before = plain("domain", {"a.com"});

  Rule download = plain("suffix", strings(kSteamDownloadSuffixes), "direct");
  download.app = "steam-download";
  download.disabled = true;
  Rule store = plain("suffix", strings(kSteamStoreSuffixes), "direct");
  store.app = "steam";
  store.disabled = true;

  // Each of these three breaks one condition of the match: a single value, the exact kind, and the
  // app. All must come back unchanged.
  Rule twoValues = steam;
  twoValues.values = {"steam", "steam@cn"};
  Rule otherCase = steam;
  otherCase.kind = "Geosite";
  Rule noApp = steam;
  noApp.app.clear();

  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::vector<Rule> want;
  };
  // In the first case the halves stand between the two copies of the plain rule, where the
  // combined rule was. The second combined rule stays whole because one call splits one rule.
  const std::vector<Case> cases = {
      {"the first one is split at its place, the second waits",
       {before, steam, before, steam},
       {before, download, store, before, steam}},
      {"near misses stay", {twoValues, otherCase, noApp}, {twoValues, otherCase, noApp}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(splitSteam(c.in)), show(c.want)) << c.name;
  }
}

TEST(CleanRules, Table) {
  Rule set;
  set.kind = "set";
  // A set rule keeps its content in items, so this leftover value has to disappear.
  set.values = {"left.over"};
  set.target = "node:3";
  // The two suffix items become one, with ".A.com" and "a.com" counted as the same value. "Suffix"
  // is not a known kind, the ftp address is dropped from the url item, and port 0 is invalid, so
  // the port item is left empty and goes too.
  set.items = {
      RuleItem{"suffix", {".A.com", "b.com"}},
      RuleItem{"url", {"https://example.com/x.srs", "ftp://example.com/y"}},
      RuleItem{"Suffix", {"c.com"}},
      RuleItem{"suffix", {"a.com", "D.com"}},
      RuleItem{"port", {"0"}},
  };
  Rule setWant;
  setWant.kind = "set";
  setWant.values = {};
  setWant.target = "node:3";
  setWant.items = {
      RuleItem{"suffix", {"a.com", "b.com", "d.com"}},
      RuleItem{"url", {"https://example.com/x.srs"}},
  };

  // When the only item loses its only value, the rule itself remains, with no items and the target
  // filled in.
  Rule emptySet;
  emptySet.kind = "set";
  emptySet.items = {RuleItem{"cidr", {"not an address"}}};
  Rule emptySetWant;
  emptySetWant.kind = "set";
  emptySetWant.target = "proxy";

  // The range loses its blanks and gets a hyphen, the repeated 443 goes, and the empty target
  // becomes "proxy". App and origin are kept, while the items added below are removed, as this is
  // not a set.
  Rule named = plain("port", {"443", " 8000 : 8080 ", "443"}, "");
  named.name = "  Web \t";
  named.items = {RuleItem{"suffix", {"x.com"}}};
  named.app = "custom";
  named.from = 2;
  Rule namedWant = plain("port", {"443", "8000-8080"}, "proxy");
  namedWant.name = "Web";
  namedWant.app = "custom";
  namedWant.from = 2;

  // Cleaning must not touch a step, not even its blanks or its target; turning it into a bare step
  // is left to placeSteps.
  Rule oddStep = scene(" CN");
  oddStep.target = "block";
  oddStep.name = "  kept  ";

  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::vector<Rule> want;
  };
  const std::vector<Case> cases = {
      {"set items merged by kind, cleaned, unknown kinds dropped", {set}, {setWant}},
      {"a set rule stays without items", {emptySet}, {emptySetWant}},
      {"plain rule: name trimmed, target filled, items removed, values cleaned", {named}, {namedWant}},
      {"kinds compare exactly",
       {plain("Domain", {"a.com"}), plain("", {"a.com"}), plain("url", {"https://a.com"})},
       {}},
      {"a rule whose only value is invalid stays empty", {plain("cidr", {"300.1.1.1"})}, {plain("cidr", {})}},
      {"steps pass unchanged", {oddStep, ads()}, {oddStep, ads()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(cleanRules(c.in)), show(c.want)) << c.name;
  }
}

TEST(MigrateRules, LegacyTextsBecomeRulesBeforeExistingOnes) {
  Settings s;
  s.rules = {plain("domain", {"kept.com"}, "direct")};
  // Lines without a prefix are read as domain suffixes. The comment, the empty line and the
  // unknown prefix "foo" yield nothing, and the blanks and carriage return around
  // ".tracker.example" are trimmed, so two suffixes share one rule and the port gets its own.
  s.blockRules = "ads.example\n# a comment\n\n  .tracker.example  \r\nport:443\nfoo:bar\n";
  // The prefixes "domain" and "full" both lead to the kind "domain", so the first two lines join
  // into one rule; the address range starts another.
  s.proxyRules = "domain:Google.com\nfull:youtube.com\n10.0.0.0/8";
  // The colons of an IPv6 address must not be taken for a prefix; the line has to come out as a
  // cidr rule.
  s.directRules = "2001:db8::1\n";

  migrateRules(s);

  const std::vector<Rule> want = {
      plain("suffix", {"ads.example", ".tracker.example"}, "block"),
      plain("port", {"443"}, "block"),
      // values are canonicalised later, by cleanRules
      plain("domain", {"Google.com", "youtube.com"}, "proxy"),
      plain("cidr", {"10.0.0.0/8"}, "proxy"),
      plain("cidr", {"2001:db8::1"}, "direct"),
      plain("domain", {"kept.com"}, "direct"),
  };
  EXPECT_EQ(show(s.rules), show(want));
  EXPECT_EQ(s.blockRules, "");
  EXPECT_EQ(s.proxyRules, "");
  EXPECT_EQ(s.directRules, "");
}

TEST(MigrateRules, NothingToDo) {
  Settings s;
  s.rules = {plain("Domain", {"x"})};
  // With all three texts empty the call returns early. The odd kind "Domain" shows that existing
  // rules are not cleaned here.
  migrateRules(s);
  EXPECT_EQ(show(s.rules), show({plain("Domain", {"x"})}));

  // Texts with nothing readable are still emptied.
  s.directRules = "# only a comment\nfoo:bar";
  migrateRules(s);
  EXPECT_EQ(s.directRules, "");
  // Neither line gives a rule, so the one from before is still the only one.
  EXPECT_EQ(s.rules.size(), 1u);
}

}  // namespace
}  // namespace corvane::store
