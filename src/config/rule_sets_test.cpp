/*
 * Checks the rule-set lists against real compiled steps and against hand-made ones. The settings
 * vary route mode, ad blocking, scenes and rules, because each decides whether a tag or an address
 * is needed. The last test ties the two views together by comparing tags from addresses with tags
 * from steps.
 */
#include "config/rule_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ads.h"
#include "config/rules.h"
#include "ruleset/tags.h"
#include "store/settings.h"
#include "store/upkeep.h"

namespace corvane::config {
namespace {

using Strings = std::vector<std::string>;

store::Rule rule(std::string kind, Strings values, bool disabled = false) {
  store::Rule r;
  r.kind = std::move(kind);
  r.values = std::move(values);
  r.target = "proxy";
  r.disabled = disabled;
  return r;
}

// The extra domain item shows that only the "url" items of a set yield addresses.
store::Rule urlSet(Strings urls, bool disabled = false) {
  store::Rule r;
  r.kind = "set";
  r.target = "proxy";
  r.disabled = disabled;
  r.items = {{"url", std::move(urls)}, {"domain", {"a.com"}}};
  return r;
}

TEST(RequiredRuleSets, GlobalModeNeedsOnlyTheAdSet) {
  store::Settings s;
  s.routeMode = "global";
  s.blockAds = true;
  // Both rules and the scene would need rule sets in rule mode, and the cidr rule would call for
  // name resolution. In global mode none of them is compiled.
  s.rules = {rule("cidr", {"10.0.0.0/8"}), rule("geosite", {"google"})};
  s.scenes = {{"cn", true, "direct"}};
  EXPECT_EQ(RequiredRuleSets(s), Strings{"geosite-category-ads-all"});
  s.blockAds = false;
  EXPECT_TRUE(RequiredRuleSets(s).empty());
}

TEST(RequiredRuleSets, RuleModeSortedThenGeolocation) {
  store::Settings s;
  s.routeMode = "rule";
  // "google" occurs in two rules but is listed once, and "Z" sorts before the lowercase names
  // because its byte value is smaller. The cidr rule is what causes the extra geolocation tag at
  // the end.
  s.rules = {rule("geosite", {"youtube", "google"}), rule("cidr", {"10.0.0.0/8"}), rule("geosite", {"google", "Z"})};
  s.scenes = {{"ai", true, "proxy"}};
  EXPECT_EQ(RequiredRuleSets(s), (Strings{"geosite-Z", "geosite-category-ai-!cn", "geosite-google", "geosite-youtube",
                                          "geosite-geolocation-!cn"}));
  // Without an address step nothing is resolved first.
  s.rules.erase(s.rules.begin() + 1);
  EXPECT_EQ(RequiredRuleSets(s),
            (Strings{"geosite-Z", "geosite-category-ai-!cn", "geosite-google", "geosite-youtube"}));
}

TEST(RequiredRuleSets, GeolocationAppendedEvenWhenListed) {
  store::Settings s;
  s.routeMode = "rule";
  s.rules = {rule("geosite", {"geolocation-!cn"}), rule("geoip", {"cn"})};
  // The first geolocation tag comes from the rule, in its sorted place. The second is appended
  // because geoip matches by address.
  EXPECT_EQ(RequiredRuleSets(s), (Strings{"geoip-cn", "geosite-geolocation-!cn", "geosite-geolocation-!cn"}));
}

TEST(RequiredRuleSets, DefaultSettings) {
  // The stored defaults: cn on, ads off.
  auto s = store::DefaultSettings();
  s.blockAds = true;
  s.routeMode = "rule";
  auto tags = RequiredRuleSets(s);
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back(), ruleset::kGeolocationNotCn);
  // Only the part before the appended tag is promised to be sorted, so the last element is cut off
  // first.
  Strings sorted(tags.begin(), tags.end() - 1);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_NE(std::find(tags.begin(), tags.end(), "geosite-category-ads-all"), tags.end());
}

TEST(RuleSets, DistinctInByteOrder) {
  std::vector<Entry> entries(3);
  entries[0].matcher.sets = {"geosite-b", "url-ffffffffffff", "geoip-cn"};
  // Upper case comes before lower case, and the byte 0xC3 must sort after "~" (0x7E). A comparison
  // by signed bytes would put it first among these names instead.
  entries[1].matcher.sets = {"geosite-B", "geosite-b", "geosite-\xc3\xa9", "geosite-~"};
  EXPECT_EQ(RuleSets(entries),
            (Strings{"geoip-cn", "geosite-B", "geosite-b", "geosite-~", "geosite-\xc3\xa9", "url-ffffffffffff"}));
  EXPECT_TRUE(RuleSets({}).empty());
}

TEST(URLRuleSets, AdListAndEnabledSetRules) {
  store::Settings s;
  s.routeMode = "rule";
  s.blockAds = true;
  s.adBlockSource = "anti-ad";
  // Only the first rule counts: the second is a disabled set, and the third is a plain rule rather
  // than a set.
  s.rules = {urlSet({"https://a.example/x.srs", "https://b.example/y.json"}), urlSet({"https://c.example/z.srs"}, true),
             rule("url", {"https://d.example/plain.srs"})};
  const std::string ads(adBlockURL(s));
  std::map<std::string, std::string> want = {
      {ruleset::URLRuleSetTag(ads), ads},
      {ruleset::URLRuleSetTag("https://a.example/x.srs"), "https://a.example/x.srs"},
      {ruleset::URLRuleSetTag("https://b.example/y.json"), "https://b.example/y.json"},
  };
  EXPECT_EQ(URLRuleSets(s), want);

  // Outside rule mode only the ad list counts.
  s.routeMode = "global";
  EXPECT_EQ(URLRuleSets(s), (std::map<std::string, std::string>{{ruleset::URLRuleSetTag(ads), ads}}));
  // The built-in ad list has no address; ads off drops the list.
  s.adBlockSource = "";
  EXPECT_TRUE(URLRuleSets(s).empty());
  s.adBlockSource = "anti-ad";
  s.blockAds = false;
  EXPECT_TRUE(URLRuleSets(s).empty());
}

TEST(URLRuleSets, TagsMatchTheCompiledSteps) {
  store::Settings s;
  s.routeMode = "rule";
  s.blockAds = true;
  s.adBlockSource = "kestrel";
  s.rules = {urlSet({"https://a.example/x.srs"})};
  // Both sources give their tags in ascending order, so the two lists can be compared directly
  // without sorting.
  Strings fromUrls;
  for (const auto& [tag, url] : URLRuleSets(s)) fromUrls.push_back(tag);
  Strings fromSteps;
  for (const auto& tag : RuleSets(Entries(s))) {
    if (ruleset::IsURLRuleSet(tag)) fromSteps.push_back(tag);
  }
  EXPECT_EQ(fromUrls, fromSteps);
}

}  // namespace
}  // namespace corvane::config
