#include "clash/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::clash {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<store::Profile> profiles(const std::vector<std::string>& names) {
  std::vector<store::Profile> out;
  std::int64_t id = 10;
  for (const auto& n : names) {
    store::Profile p;
    p.id = ++id;
    p.name = n;
    out.push_back(p);
  }
  return out;
}

std::string previewJson(const Preview& p) {
  common::JsonWriter w;
  writeJson(w, p);
  return std::move(w).result().value();
}

TEST(ClashMembersTest, Resolution) {
  Extras x;
  x.Groups = {
      {"Top", "select", {"hk1", "Mid", "DIRECT", "jp1", "hk1", "Mid"}, "", false, 0},
      {"Mid", "select", {"jp1", "Leaf", "Top"}, "", false, 0},
      {"Leaf", "select", {"us1"}, "", false, 0},
      {"Both", "select", {"Leaf", "Leaf2"}, "", false, 0},
      {"Leaf2", "select", {"Leaf", "us1", "sg1"}, "", false, 0},
      {"All", "select", {"us1"}, "", true, 0},
      {"Filtered", "select", {"Top"}, "^(hk|us)", false, 0},
      {"BadFilter", "select", {"Leaf"}, "(", false, 0},
      {"hk1", "select", {"us1"}, "", false, 0},  // a group named like a node
      {"Top", "select", {"sg1"}, "", false, 0},  // second group of one name: never used
  };
  const NodeIndex nodes = nodeIndex(profiles({"jp1", "hk1", "us1", "sg1", "Mid2"}));

  EXPECT_THAT(x.members("Top", nodes), ElementsAre("hk1", "jp1", "us1"));
  EXPECT_THAT(x.members("Mid", nodes), ElementsAre("jp1", "us1", "hk1"));
  // Leaf is reached twice within one resolution: the second time adds nothing.
  EXPECT_THAT(x.members("Both", nodes), ElementsAre("us1", "sg1"));
  EXPECT_THAT(x.members("All", nodes), ElementsAre("us1", "Mid2", "hk1", "jp1", "sg1"));
  EXPECT_THAT(x.members("Filtered", nodes), ElementsAre("hk1", "us1"));
  EXPECT_THAT(x.members("BadFilter", nodes), ElementsAre("us1"));
  EXPECT_THAT(x.members("missing", nodes), IsEmpty());
  EXPECT_THAT(x.members("top", nodes), IsEmpty());

  std::set<std::string> visited = {"Leaf"};
  EXPECT_THAT(x.members("Both", nodes, &visited), ElementsAre("us1", "sg1"));
  EXPECT_TRUE(visited.contains("Both") && visited.contains("Leaf2"));
  EXPECT_THAT(x.members("Leaf", nodes, &visited), IsEmpty());
}

TEST(ClashMembersTest, FilterAppliesToNestedMembers) {
  Extras x;
  x.Groups = {
      {"Outer", "select", {"Inner", "b1"}, "1$", false, 0},
      {"Inner", "select", {"a1", "a2"}, "", false, 0},
  };
  const NodeIndex nodes = nodeIndex(profiles({"a1", "a2", "b1", "b2"}));
  EXPECT_THAT(x.members("Outer", nodes), ElementsAre("a1", "b1"));
}

TEST(ClashMembersTest, DeepChainEndsQuietly) {
  Extras x;
  for (int i = 0; i < 5000; ++i) {
    x.Groups.push_back({"g" + std::to_string(i), "select", {"g" + std::to_string(i + 1)}, "", false, 0});
  }
  x.Groups.push_back({"g5000", "select", {"n"}, "", false, 0});
  const NodeIndex nodes = nodeIndex(profiles({"n"}));
  EXPECT_THAT(x.members("g0", nodes), IsEmpty());
  EXPECT_THAT(x.members("g4990", nodes), ElementsAre("n"));
}

TEST(ClashPreviewTest, Counts) {
  Extras x;
  x.Groups = {
      {"Proxy", "select", {"a", "b"}, "", false, 0},
      {"Empty", "select", {"zz"}, "", false, 0},
      {"Chain", "relay", {"a", "b"}, "", false, 0},
      {"Other", "select", {"DIRECT"}, "", false, 0},
  };
  x.Rules = {{"suffix", "x", "Proxy"}, {"suffix", "y", "Proxy"}, {"domain", "z", "Empty"},
             {"domain", "w", "Other"}, {"geoip", "cn", "DIRECT"}};
  for (int i = 0; i < 25; ++i) x.Skipped.push_back("LINE-" + std::to_string(i));
  x.RuleTotal = 30;
  x.DNS.resize(3);
  x.SubDNS = store::GroupDNS{.remote = "10.0.0.1"};

  const Preview p = x.Preview(profiles({"a", "b", "c"}));
  EXPECT_THAT(p.groups, ElementsAre("Proxy", "Chain"));
  EXPECT_EQ(p.rules, 5);
  EXPECT_EQ(p.ruleTotal, 30);
  // Distinct Clash target names, whether or not they would map to a group.
  EXPECT_EQ(p.sets, 4);
  EXPECT_EQ(p.dns, 3);
  ASSERT_TRUE(p.subDns);
  EXPECT_EQ(p.subDns->remote, "10.0.0.1");
  ASSERT_EQ(p.skipped.size(), 20u);
  EXPECT_EQ(p.skipped.back(), "LINE-19");

  const std::string json = previewJson(p);
  EXPECT_THAT(json, ::testing::StartsWith(R"({"groups":["Proxy","Chain"],"rules":5,"ruleTotal":30,"sets":4,"dns":3,"subDns":{)"));

  EXPECT_EQ(previewJson(Extras{}.Preview({})),
            R"({"groups":null,"rules":0,"ruleTotal":0,"sets":0,"dns":0,"subDns":null,"skipped":null})");
}

TEST(ClashSummaryTest, String) {
  EXPECT_EQ((Summary{}).String(), "");
  EXPECT_EQ((Summary{0, 0, 0, true}).String(), "已使用订阅专属 DNS");
  EXPECT_EQ((Summary{2, 3, 1, false}).String(), "Clash 订阅：2 个分组代理、3 个规则集、1 条 DNS 复写");
  EXPECT_EQ((Summary{0, 0, 4, true}).String(), "Clash 订阅：0 个分组代理、0 个规则集、4 条 DNS 复写，已使用订阅专属 DNS");
}

}  // namespace
}  // namespace corvane::clash
