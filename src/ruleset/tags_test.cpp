/*
 * Pins the tag functions to fixed results, in part through tables of input and expected output.
 * The table loops use EXPECT and print the failing input, so one run shows all the rows that fail.
 * Paths and addresses are only text here; no test opens a file or a connection.
 */
#include "ruleset/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"

namespace corvane::ruleset {
namespace {

TEST(URLRuleSetTag, DigestOfExactBytes) {
  EXPECT_EQ(URLRuleSetTag("abc"), "url-ba7816bf8f01");
  // The empty text has a tag as well (SHA-256 of nothing starts e3b0c44298fc).
  EXPECT_EQ(URLRuleSetTag(""), "url-e3b0c44298fc");
  const std::string url = "https://example.com/Ads.srs";
  // Letter case and blanks at either end change the tag: the address is hashed without any
  // normalising, so two spellings of one address give two tags.
  EXPECT_NE(URLRuleSetTag(url), URLRuleSetTag("https://example.com/ads.srs"));
  EXPECT_NE(URLRuleSetTag(url), URLRuleSetTag(url + " "));
  EXPECT_NE(URLRuleSetTag(url), URLRuleSetTag(" " + url));
  EXPECT_EQ(URLRuleSetTag(url), URLRuleSetTag(std::string(url)));
  const std::string tag = URLRuleSetTag(url);
  // 4 characters of "url-" and 2 digits for each of 6 bytes: 4 + 12 = 16.
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_TRUE(IsURLRuleSet(tag));
  EXPECT_TRUE(isSafeTag(tag));
}

TEST(IsURLRuleSet, Prefix) {
  EXPECT_TRUE(IsURLRuleSet("url-ba7816bf8f01"));
  // Only the prefix counts, so "url-" with no digits after it passes too.
  EXPECT_TRUE(IsURLRuleSet("url-"));
  EXPECT_FALSE(IsURLRuleSet("geosite-url-x"));
  EXPECT_FALSE(IsURLRuleSet("URL-ba7816bf8f01"));
  EXPECT_FALSE(IsURLRuleSet("url"));
}

TEST(IsSafeTag, Table) {
  struct Case {
    std::string_view tag;
    bool safe;
  };
  // The row with the NUL gives its length, 9 + 1 + 1 = 11, because a view made from the literal
  // alone would end at the NUL and read "geosite-a", which passes. The row with \xe4\xb8\xad holds
  // bytes above 0x7f, which fall in none of the accepted ranges.
  const Case cases[] = {
      {"geosite-cn", true},
      {"geoip-cn", true},
      {"geosite-category-ai-!cn", true},
      {"geosite-category-games@cn", true},
      {"geosite-geolocation-!cn", true},
      {"geosite-a_b.c", true},
      {"url-ba7816bf8f01", true},
      {"geosite-.hidden", true},
      {"", false},
      {"geosite-x/../../evil", false},
      {"geosite-x/evil", false},
      {"geosite-x\\evil", false},
      {"geosite-a:b", false},
      {"geosite-..", false},
      {"..", false},
      {"geosite-a..b", false},
      {"geosite-a b", false},
      {"geosite-a\n", false},
      {std::string_view("geosite-a\0b", 11), false},
      {"geosite-\xe4\xb8\xad", false},
      {"geosite-{name}", false},
      {"geosite-a?b", false},
      {"geosite-a%2f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeTag(c.tag), c.safe) << c.tag;
}

TEST(WithoutTag, RemovesEveryCopyKeepsOrder) {
  const std::vector<std::string> tags = {"a", "url-1", "b", "url-1", "c"};
  EXPECT_EQ(WithoutTag(tags, "url-1"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(WithoutTag(tags, "zzz"), tags);
  // No element is empty, so an empty tag removes nothing.
  EXPECT_EQ(WithoutTag(tags, ""), tags);
  EXPECT_TRUE(WithoutTag({}, "a").empty());
}

TEST(RuleSetURL, Table) {
  struct Case {
    std::string_view tmpl;
    std::string_view tag;
    std::string_view want;
  };
  // In "{kin{kind}d}" the outer brace is copied as text and the inner placeholder still matches,
  // which gives "{kingeoipd}". Placeholders are case-sensitive, and an unclosed "{kind" stays as
  // it is.
  const Case cases[] = {
      {"mirror/{kind}/{name}.srs", "geoip-cn", "mirror/geoip/geoip-cn.srs"},
      {"mirror/{kind}/{name}.srs", "geosite-google", "mirror/geosite/geosite-google.srs"},
      {"mirror/{kind}/{name}.srs", "url-ba7816bf8f01", "mirror/geosite/url-ba7816bf8f01.srs"},
      {"https://example.com/rules.srs", "geoip-cn", "https://example.com/rules.srs"},
      {"", "geoip-cn", ""},
      {"{name}{name}-{kind}{kind}", "geoip-cn", "geoip-cngeoip-cn-geoipgeoip"},
      // One pass: text put in is never read again for placeholders.
      {"{name}/{kind}", "geosite-{kind}", "geosite-{kind}/geosite"},
      {"{{name}}", "geoip-x", "{geoip-x}"},
      {"{kin{kind}d}", "geoip-x", "{kingeoipd}"},
      {"{KIND}/{Name}", "geoip-x", "{KIND}/{Name}"},
      {"{kind", "geoip-x", "{kind"},
      // Only the "geoip-" prefix selects the address kind.
      {"{kind}", "geoipcn", "geosite"},
      {"{kind}", "geosite-geoip-x", "geosite"},
  };
  for (const auto& c : cases) EXPECT_EQ(RuleSetURL(c.tmpl, c.tag), c.want) << c.tmpl << " " << c.tag;
}

TEST(RuleSetFile, TagAndExtensionInFolder) {
  EXPECT_EQ(ruleSetFile("/data/rule-set", "geosite-geolocation-!cn"),
            std::filesystem::path("/data/rule-set") / "geosite-geolocation-!cn.srs");
}

}  // namespace
}  // namespace corvane::ruleset
