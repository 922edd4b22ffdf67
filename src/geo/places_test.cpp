#include "geo/places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::geo {
namespace {

class Places : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadPlaces(EmbeddedPlaces())); }
};

TEST_F(Places, EmbeddedTableHasItsRowsInOrder) {
  auto doc = common::parseJson(EmbeddedPlaces());
  ASSERT_TRUE(doc);
  std::string codes;
  for (const auto& row : *doc) codes += row[0].get<std::string>() + " ";
  EXPECT_EQ(codes,
            "HK MO TW SG JP KR US CA GB DE FR NL RU ID IN AU NZ MY TH VN PH KH TR AE IL SA BR AR CL MX ZA EG NG IT ES "
            "CH SE NO FI DK PL UA IE AT BE PT RO HU CZ GR LU IS KZ MN MM BD PK NP LK QA IR CN ");
}

TEST_F(Places, Guess) {
  struct Case {
    std::string name, code;
  };
  const std::vector<Case> cases = {
      // Flags come first and are taken as they are.
      {"🇯🇵 Tokyo 01", "JP"},
      {"香港 🇺🇸 relay", "US"},
      {"🇽🇰 somewhere", "XK"},
      {"🇯 only one indicator", ""},
      // Chinese words, in table order.
      {"香港 HKT 01", "HK"},
      {"新加坡 SG", "SG"},
      {"印度尼西亚 01", "ID"},
      {"印度 孟买", "IN"},
      {"中国香港", "HK"},
      {"上海 → 东京 中转", "JP"},
      {"回国专线 01", "CN"},
      {"臺灣 02", "TW"},
      {"都柏林", "IE"},
      {"罗马尼亚 01", "RO"},
      // Latin words, whole words of the lower-cased name.
      {"hongkong-01", "HK"},
      {"HK HKT 01", "HK"},
      {"shkt 01", ""},
      {"USA", "US"},
      {"Los Angeles 3", "US"},
      {"GB-London", "GB"},
      {"Premium Frankfurt", "DE"},
      {"indonesia-2", "ID"},
      // Codes: two capitals touching no other Latin letter.
      {"Premium UK 1", "GB"},
      {"UK", "GB"},
      {"node-JP", "JP"},
      {"x_DE_y", "DE"},
      {"USB stick", ""},
      {"jp lower case", ""},
      {"ZZ top", ""},
      {"AB CD FR", "FR"},
      // A traffic figure is not Britain; a later code still counts.
      {"剩余流量：100 GB", ""},
      {"剩余流量：100GB", ""},
      {"100 GB left, node JP", "JP"},
      {"Plan GB", "GB"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Guess(c.name), c.code) << c.name;
}

TEST_F(Places, Code) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{" jp ", "JP"}, Case{"us", "US"}, Case{"EU", ""}, Case{"XX", ""}, Case{"ap", ""}, Case{"zz", ""},
        Case{"USA", ""}, Case{"J", ""}, Case{"J1", ""}, Case{"", ""}, Case{"\tgb\n", "GB"}}) {
    EXPECT_EQ(Code(c.in), c.out) << c.in;
  }
}

TEST(PlacesLoad, SkipsBadRowsAndKeepsTheTableOnAParseError) {
  ASSERT_TRUE(LoadPlaces(R"([
    ["AA", ["甲"], ["alpha"]],
    ["BB", ["乙"]],
    [1, ["丙"], []],
    ["CC", ["丁", 2], []],
    ["DD", [], ["delta"]],
    ["EE", ["戊"], []],
    "not a row"
  ])"));
  EXPECT_EQ(Guess("甲 node"), "AA");
  EXPECT_EQ(Guess("alpha-1"), "AA");
  EXPECT_EQ(Guess("乙"), "");
  EXPECT_EQ(Guess("丁"), "");
  EXPECT_EQ(Guess("delta"), "DD");
  EXPECT_EQ(Guess("戊"), "EE");
  EXPECT_EQ(Guess("EE 1"), "EE");
  EXPECT_EQ(Guess("BB 1"), "");  // skipped rows add no code
  EXPECT_EQ(Guess("JP 1"), "");  // not in this table

  EXPECT_FALSE(LoadPlaces("[[\"AA\""));
  EXPECT_EQ(Guess("甲"), "AA");
  // Pattern characters in words are taken literally.
  ASSERT_TRUE(LoadPlaces(R"([["QQ", [], ["a.b", "c+"]]])"));
  EXPECT_EQ(Guess("a.b 1"), "QQ");
  EXPECT_EQ(Guess("axb 1"), "");
  EXPECT_EQ(Guess("x c+"), "QQ");
  ASSERT_TRUE(LoadPlaces(EmbeddedPlaces()));
}

}  // namespace
}  // namespace corvane::geo
