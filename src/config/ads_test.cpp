/*
 * Checks how the stored ad-block source name turns into a download URL, a rule-set tag and finally
 * the set that the ad step matches. The first tests pin the source table and the lookup from a
 * name to those values. The fixture tests then build routing entries from settings and pass them,
 * with a temporary folder, to withAdsFallback, which edits the entries in place according to the
 * list files it finds there.
 */
#include "config/ads.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "config/rules.h"
#include "ruleset/tags.h"
#include "store/settings.h"
#include "testing/temp_dir.h"

namespace corvane::config {
namespace {

using Strings = std::vector<std::string>;

store::Settings withSource(std::string source) {
  store::Settings s;
  s.adBlockSource = std::move(source);
  return s;
}

TEST(AdBlockSources, TableShape) {
  ASSERT_EQ(adBlockSources.size(), 6u);
  const Strings ids = {"", "anti-ad", "adrules", "kestrel", "kestrel-lite", "awavenue"};
  std::set<std::string> tags;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& row = adBlockSources[i];
    EXPECT_EQ(row.id, ids[i]);
    EXPECT_FALSE(row.name.empty());
    EXPECT_FALSE(row.note.empty());
    // Row 0 is the built-in choice and has no URL, so it adds no tag. That leaves 6 - 1 = 5 tags,
    // and the size check after the loop proves that no two lists share one.
    if (i == 0) {
      EXPECT_TRUE(row.url.empty());
      continue;
    }
    EXPECT_TRUE(row.url.starts_with("https://")) << row.id;
    tags.insert(ruleset::URLRuleSetTag(row.url));
  }
  EXPECT_EQ(tags.size(), 5u);
  EXPECT_EQ(adBlockSources[0].name, "内置");
  EXPECT_TRUE(adBlockSources[5].url.ends_with(".json"));
}

TEST(AdBlockSources, JsonKeepsEveryKey) {
  common::JsonWriter w;
  writeJson(w, adBlockSources[0]);
  EXPECT_EQ(std::move(w).result().value_or(""),
            R"({"id":"","name":"内置","url":"","note":"sing-box 官方的 category-ads-all"})");
}

TEST(AdBlockChoice, Table) {
  const std::string adrules(adBlockSources[2].url);
  struct Case {
    std::string source;
    std::string url;
  };
  // A name counts only on an exact match: "ADRULES" and " adrules" give no URL, just like an
  // unknown name, and the ad step then uses the built-in set.
  const Case cases[] = {
      {"", ""},         {"nothing-like-this", ""}, {"ADRULES", ""},
      {" adrules", ""}, {"adrules", adrules},      {"awavenue", std::string(adBlockSources[5].url)},
  };
  for (const auto& c : cases) {
    auto s = withSource(c.source);
    EXPECT_EQ(adBlockURL(s), c.url) << c.source;
    if (c.url.empty()) {
      EXPECT_EQ(AdBlockTag(s), "") << c.source;
      EXPECT_EQ(adsSet(s), "geosite-category-ads-all") << c.source;
    } else {
      EXPECT_EQ(AdBlockTag(s), ruleset::URLRuleSetTag(c.url)) << c.source;
      EXPECT_EQ(adsSet(s), AdBlockTag(s)) << c.source;
    }
  }
}

class AdsFallbackTest : public ::testing::Test {
 protected:
  // The ad step comes out first and the url rule second, so the tests read them as e[0] and e[1].
  std::vector<Entry> entries(std::string source) {
    store::Settings s;
    s.routeMode = "rule";
    s.blockAds = true;
    s.adBlockSource = std::move(source);
    store::Rule r;
    r.kind = "set";
    r.target = "proxy";
    r.items = {{"url", {"https://example.com/other.srs"}}};
    s.rules = {r};
    return Entries(s);
  }
  std::string folder() const { return common::pathToUtf8(dir.path()); }

  testing::TempDir dir;
};

TEST_F(AdsFallbackTest, AbsentListFallsBackToTheBuiltInSet) {
  auto e = entries("adrules");
  ASSERT_EQ(e.size(), 2u);
  const auto before = e;
  withAdsFallback(e, folder());
  EXPECT_EQ(e[0].matcher.sets, Strings{"geosite-category-ads-all"});
  EXPECT_EQ(e[0].source, "ads");
  EXPECT_EQ(e[0].target, "block");
  // Other url sets are never replaced.
  EXPECT_EQ(e[1], before[1]);
}

TEST_F(AdsFallbackTest, PresentOrEmptyListIsKept) {
  const std::string tag = AdBlockTag(withSource("adrules"));
  // Presence decides, not size: a zero-byte file keeps the list's own tag just as a filled one
  // does.
  for (std::string_view content : {"SRS\x01 body", ""}) {
    ASSERT_TRUE(common::writeFile(dir.file(tag + ".srs"), content));
    auto e = entries("adrules");
    withAdsFallback(e, folder());
    EXPECT_EQ(e[0].matcher.sets, Strings{tag}) << content.size();
  }
}

TEST_F(AdsFallbackTest, BuiltInChoiceIsUntouched) {
  auto e = entries("");
  const auto before = e;
  withAdsFallback(e, folder());
  EXPECT_EQ(e, before);
}

// The folder is empty here, so a fallback would show. The first entry escapes it by holding two
// sets, the second by coming from a rule.
TEST_F(AdsFallbackTest, OnlyASingleUrlSetOfTheAdStepIsLookedAt) {
  Entry two{.source = "ads", .index = 0, .target = "block"};
  two.matcher.sets = {"url-000000000000", "url-111111111111"};
  Entry ruleStep{.source = "rule", .index = 1, .target = "block"};
  ruleStep.matcher.sets = {"url-000000000000"};
  std::vector<Entry> e = {two, ruleStep};
  withAdsFallback(e, folder());
  EXPECT_EQ(e[0], two);
  EXPECT_EQ(e[1], ruleStep);
}

}  // namespace
}  // namespace corvane::config
