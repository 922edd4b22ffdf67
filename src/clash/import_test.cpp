/*
 * Checks the Clash import, from resolving the members of one group up to a full import into a
 * store on disk. Member resolution, preview, summary text, interval rounding and rule placement
 * are called directly with hand-made values. The other tests share a fixture that opens a store in
 * a temporary folder and fills one subscription group with four nodes; they import a document,
 * read the store back, and often change the store or the document and import again. The order of
 * those steps matters, since a later import finds the earlier one's work by the group's id in
 * `from`, and its policies by name as well. Several expected counts and positions depend on the
 * exact entries of one shared sample document.
 */
#include "clash/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "testing/result_matchers.h"

namespace corvane::clash {
namespace {

using corvane::testing::Succeeded;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ids run from 11 in the order of the names, so that no two nodes share one and none is 0.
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

// result() is called on an rvalue, so the writer is spent after this; each call needs its own.
std::string previewJson(const Preview& p) {
  common::JsonWriter w;
  writeJson(w, p);
  return std::move(w).result().value();
}

// Covers the order of members, duplicates, cycles, filters and the `visited` set a caller may pass
// in. A member name is tried as a node first and as a group second, and a name that is neither
// adds nothing.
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

  // Traced: hk1 is a node, so the group of that name is not entered; Mid gives jp1, then us1
  // through Leaf, and its way back to Top is cut by `visited`. DIRECT is neither node nor group,
  // and the repeated names add nothing. The second Top would have given sg1.
  EXPECT_THAT(x.members("Top", nodes), ElementsAre("hk1", "jp1", "us1"));
  // The same cycle entered from the other side: jp1 and us1 come first, then hk1 from Top, whose
  // reference back to Mid ends at once.
  EXPECT_THAT(x.members("Mid", nodes), ElementsAre("jp1", "us1", "hk1"));
  // Leaf is reached twice within one resolution: the second time adds nothing.
  EXPECT_THAT(x.members("Both", nodes), ElementsAre("us1", "sg1"));
  // The group's own entry comes first, then the rest of the index in key order, where the
  // upper-case M sorts before the lower-case names. us1 is not listed again.
  EXPECT_THAT(x.members("All", nodes), ElementsAre("us1", "Mid2", "hk1", "jp1", "sg1"));
  // Top resolves to hk1, jp1, us1 and the pattern then drops jp1.
  EXPECT_THAT(x.members("Filtered", nodes), ElementsAre("hk1", "us1"));
  // The pattern "(" does not compile, so the list passes through unfiltered instead of ending up
  // empty.
  EXPECT_THAT(x.members("BadFilter", nodes), ElementsAre("us1"));
  EXPECT_THAT(x.members("missing", nodes), IsEmpty());
  // Group names are compared exactly, so "top" does not find "Top".
  EXPECT_THAT(x.members("top", nodes), IsEmpty());

  // With Leaf marked beforehand, both references to it give nothing, and us1 now comes from
  // Leaf2's own list. The result equals the earlier one, but by another path.
  std::set<std::string> visited = {"Leaf"};
  EXPECT_THAT(x.members("Both", nodes, &visited), ElementsAre("us1", "sg1"));
  EXPECT_TRUE(visited.contains("Both") && visited.contains("Leaf2"));
  // The caller's set outlives the call, so even a group asked for directly resolves to nothing
  // once its name is in it.
  EXPECT_THAT(x.members("Leaf", nodes, &visited), IsEmpty());
}

// The outer filter runs after nested groups are merged: a1, a2, b1 becomes a1, b1. Inner has no
// filter of its own, so a2 can be removed at the outer level alone.
TEST(ClashMembersTest, FilterAppliesToNestedMembers) {
  Extras x;
  x.Groups = {
      {"Outer", "select", {"Inner", "b1"}, "1$", false, 0},
      {"Inner", "select", {"a1", "a2"}, "", false, 0},
  };
  const NodeIndex nodes = nodeIndex(profiles({"a1", "a2", "b1", "b2"}));
  EXPECT_THAT(x.members("Outer", nodes), ElementsAre("a1", "b1"));
}

// Resolution recurses once per nested group and gives up beyond depth 64. From g0 the call for g65
// has depth 65 and returns nothing, so the node at the end is not reached; from g4990 the last
// group has depth 10 and is.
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

// The preview resolves each group against the given nodes but looks at no type, so the relay group
// is listed here although Apply saves no policy for it. Empty names an unknown node and Other just
// DIRECT, so both are left out.
TEST(ClashPreviewTest, Counts) {
  Extras x;
  x.Groups = {
      {"Proxy", "select", {"a", "b"}, "", false, 0},
      {"Empty", "select", {"zz"}, "", false, 0},
      {"Chain", "relay", {"a", "b"}, "", false, 0},
      {"Other", "select", {"DIRECT"}, "", false, 0},
  };
  // Five lines with four different targets: Proxy, Empty, Other and DIRECT. Targets are counted by
  // their Clash names, before any mapping to store targets.
  x.Rules = {{"suffix", "x", "Proxy"},
             {"suffix", "y", "Proxy"},
             {"domain", "z", "Empty"},
             {"domain", "w", "Other"},
             {"geoip", "cn", "DIRECT"}};
  // 25 entries exceed kMaxPreviewSkipped, so the preview keeps LINE-0 to LINE-19.
  for (int i = 0; i < 25; ++i) x.Skipped.push_back("LINE-" + std::to_string(i));
  // Copied through as given; it need not match the number of rules listed above.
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
  // Must be fatal, as the next line dereferences the optional.
  ASSERT_TRUE(p.subDns);
  EXPECT_EQ(p.subDns->remote, "10.0.0.1");
  ASSERT_EQ(p.skipped.size(), 20u);
  EXPECT_EQ(p.skipped.back(), "LINE-19");

  // The comparison stops at the opening brace of subDns, because the text inside is written by the
  // store's own writer.
  const std::string json = previewJson(p);
  EXPECT_THAT(json, ::testing::StartsWith(
                        R"({"groups":["Proxy","Chain"],"rules":5,"ruleTotal":30,"sets":4,"dns":3,"subDns":{)"));

  EXPECT_EQ(previewJson(Extras{}.Preview({})),
            R"({"groups":null,"rules":0,"ruleTotal":0,"sets":0,"dns":0,"subDns":null,"skipped":null})");
}

// One nonzero count is enough for the long form, which then prints the zero counts too; with all
// three at 0 just the DNS note is left, or nothing. The expected texts are the message keys
// themselves, so the test relies on T returning them untranslated.
TEST(ClashSummaryTest, String) {
  EXPECT_EQ((Summary{}).String(), "");
  EXPECT_EQ((Summary{0, 0, 0, true}).String(), "已使用订阅专属 DNS");
  EXPECT_EQ((Summary{2, 3, 1, false}).String(), "Clash 订阅：2 个分组代理、3 个规则集、1 条 DNS 复写");
  EXPECT_EQ((Summary{0, 0, 4, true}).String(),
            "Clash 订阅：0 个分组代理、0 个规则集、4 条 DNS 复写，已使用订阅专属 DNS");
}

// ---- Apply: against a real store in a temporary folder ----------------------

using ::testing::Contains;
using ::testing::Field;
using ::testing::Not;

// `override` is special in C++ only after a member function's declarator, so it can name a
// function here. `from` is not set, since stamping it with the group's id is the import's job.
store::DNSOverride override(std::string domain, std::string server) {
  store::DNSOverride o;
  o.domains = {std::move(domain)};
  o.server = std::move(server);
  return o;
}

// A rule the import must leave alone: its `from` is 0, or another group's id when one is given.
store::Rule ownRule(std::string kind, std::string value, std::string target, std::int64_t from = 0) {
  store::Rule r;
  r.kind = std::move(kind);
  r.values = {std::move(value)};
  r.target = std::move(target);
  r.from = from;
  return r;
}

// One value for each switch the import reads: groups, rules, dns, subDns and subRemote.
constexpr store::ClashImport kAllOn{true, true, true, true, true};
constexpr store::ClashImport kAllOff{};

// Each test gets its own store with the group "Sub" and the nodes hk1, jp1, us1 and sg1. Tests
// name nodes by text and look up their store ids in `ids`, since those are assigned by the store.
class ClashApplyTest : public store::testing::StoreTest {
 protected:
  // The group has to be added before the nodes, which need its id. It goes in with id 0, and the
  // copy kept is the one AddGroup returns.
  void SetUp() override {
    st = open();
    ASSERT_TRUE(st);
    auto g = st->AddGroup(store::testing::group(0, "Sub", "https://example.com/sub"));
    ASSERT_TRUE(g.ok()) << g.status.error().message();
    group = g.value;
    addNodes({"hk1", "jp1", "us1", "sg1"});
  }

  // A failed ASSERT leaves this helper and not the test that called it. The size is checked before
  // the loop because the returned ids are paired with the names by position.
  void addNodes(const std::vector<std::string>& names) {
    std::vector<store::Profile> nodes;
    for (const auto& n : names) nodes.push_back(store::testing::node(0, group.id, n));
    auto added = st->AddProfiles(group.id, nodes);
    ASSERT_TRUE(added.ok()) << added.status.error().message();
    ASSERT_EQ(added.value.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) ids[names[i]] = added.value[i];
  }

  // Uses EXPECT, as ASSERT cannot be used in a function that returns a value; after a failure the
  // empty Summary lets the test run on to its own checks. Tests that expect an error or pass
  // another group call Apply directly.
  Summary apply(const Extras& x, const store::ClashImport& on = kAllOn) {
    auto sum = Apply(*st, x, on, group);
    EXPECT_THAT(sum, Succeeded());
    return sum.value_or(Summary{});
  }

  // Returns a copy, so a policy fetched before a second import still shows the old state and can
  // be compared with the new one.
  std::optional<store::Policy> policy(std::string_view name) const {
    for (const auto& p : st->Policies()) {
      if (p.name == name) return p;
    }
    return std::nullopt;
  }

  // Keeps the order of the settings list, which the tests compare by index.
  std::vector<store::Rule> importedRules() const {
    std::vector<store::Rule> out;
    for (const auto& r : st->Settings().rules) {
      if (r.from == group.id) out.push_back(r);
    }
    return out;
  }

  // Index of the first rule the import wrote, and of the China scene step.
  std::ptrdiff_t firstImported(const std::vector<store::Rule>& rules) const {
    // Without such a rule the result is the list's size, not -1.
    return std::find_if(rules.begin(), rules.end(), [&](const store::Rule& r) { return r.from == group.id; }) -
           rules.begin();
  }
  // Repeats the condition of the importer's file-local isChinaScene, so a change to one needs the
  // same change here. Gives the list's size when there is no such step.
  static std::ptrdiff_t chinaScene(const std::vector<store::Rule>& rules) {
    return std::find_if(rules.begin(), rules.end(),
                        [](const store::Rule& r) {
                          return r.kind == "scene" && !r.values.empty() && r.values.front() == "cn";
                        }) -
           rules.begin();
  }

  // Reset by a test that wants to open the same folder again.
  std::shared_ptr<store::Store> st;
  // A snapshot that later changes in the store do not reach. Some tests rely on it being out of
  // date when it is passed to Apply.
  store::Group group;
  std::map<std::string, std::int64_t> ids;
};

// Gives three policies, five rule sets and two overrides. Chain is skipped as a relay and Nobody
// because no node has the name zz, so Proxy, Auto and Backup remain. The ten rule lines fall on
// five store targets, with one line given twice to exercise the removal of duplicates. Tests
// change entries by index, so keep Proxy first in Groups and corp.example first in DNS.
Extras sample() {
  Extras x;
  x.Groups = {
      {"Proxy", "select", {"hk1", "jp1", "DIRECT"}, "", false, 0},
      {"Auto", "url-test", {"us1", "hk1"}, "", false, 90},
      {"Chain", "relay", {"hk1", "jp1"}, "", false, 0},
      {"Nobody", "select", {"zz"}, "", false, 0},
      {"Backup", "fallback", {"sg1"}, "", false, 0},
  };
  x.Rules = {
      {"suffix", "google.com", "Proxy"},         {"suffix", "google.com", "Proxy"},
      {"domain", "a.example.com", "Proxy"},      {"geoip", "cn", "DIRECT"},
      {"domain", "chain.example", "Chain"},      {"domain", "lower.example", "direct"},  // not DIRECT
      {"suffix", "ads.example", "REJECT"},       {"url", "https://example.com/r.srs", "Auto"},
      {"suffix", "drop.example", "REJECT-DROP"}, {"keyword", "tracker", "Nobody"},
  };
  // Apply does not read this count.
  x.RuleTotal = 12;
  x.DNS = {override("corp.example", "10.0.0.1"), override("lan.example", "")};
  x.DNS[0].viaProxy = true;
  x.DNS[1].ips = {"192.168.1.1"};
  x.SubDNS = store::GroupDNS{.remote = "tls://10.9.9.9", .resolver = "10.8.8.8"};
  return x;
}

// Imports the sample into a fresh store, checks each kind of thing written, then opens the folder
// again to compare what was stored on disk.
TEST_F(ClashApplyTest, FirstImportWritesEverything) {
  const std::vector<store::Rule> before = st->Settings().rules;
  const Summary sum = apply(sample());
  EXPECT_EQ(sum, (Summary{3, 5, 2, true}));
  EXPECT_EQ(sum.String(), "Clash 订阅：3 个分组代理、5 个规则集、2 条 DNS 复写，已使用订阅专属 DNS");

  ASSERT_EQ(st->Policies().size(), 3u);
  auto proxy = policy("Proxy");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->match, "manual");
  EXPECT_EQ(proxy->mode, "select");
  // DIRECT is no node, so it leaves no member behind.
  EXPECT_EQ(proxy->members, (std::vector<std::int64_t>{ids["hk1"], ids["jp1"]}));
  EXPECT_EQ(proxy->groupId, group.id);
  EXPECT_EQ(proxy->from, group.id);
  EXPECT_EQ(proxy->interval, 0);
  auto autoGroup = policy("Auto");
  ASSERT_TRUE(autoGroup);
  EXPECT_EQ(autoGroup->mode, "auto");
  // 90 seconds are 1 full minute and a rest, rounded up to 2.
  EXPECT_EQ(autoGroup->interval, 2);
  auto backup = policy("Backup");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->mode, "fallback");
  // Backup is timed but has interval 0 in the sample, which stays 0 and is not raised to the
  // minimum of 1.
  EXPECT_EQ(backup->interval, 0);
  EXPECT_FALSE(policy("Chain"));
  EXPECT_FALSE(policy("Nobody"));

  const std::string toProxy = store::PolicyTarget(proxy->id);
  const std::string toAuto = store::PolicyTarget(autoGroup->id);
  const std::vector<store::Rule> rules = importedRules();
  ASSERT_EQ(rules.size(), 5u);
  // In the order the targets first appear: Proxy, DIRECT, then Chain, which has no policy and
  // falls back to "proxy", then REJECT and Auto. The later lines for "direct", REJECT-DROP and
  // Nobody join sets that already exist.
  const std::vector<std::string> targets = {toProxy, "direct", "proxy", "block", toAuto};
  const std::vector<std::string> labels = {"Proxy", i18n::T("直连"), i18n::T("当前节点"), i18n::T("拦截"), "Auto"};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].kind, "set");
    EXPECT_EQ(rules[i].target, targets[i]);
    EXPECT_EQ(rules[i].name, "Sub · " + labels[i]);
    // Set rules carry their content in `items`, grouped by kind.
    EXPECT_TRUE(rules[i].values.empty());
  }
  // google.com is listed twice in the sample and kept once.
  EXPECT_EQ(rules[0].items, (std::vector<store::RuleItem>{{"suffix", {"google.com"}}, {"domain", {"a.example.com"}}}));
  // A relay group, a lower-case "direct" and a group without members all
  // lead to the current node.
  EXPECT_EQ(rules[2].items,
            (std::vector<store::RuleItem>{{"domain", {"chain.example", "lower.example"}}, {"keyword", {"tracker"}}}));
  // REJECT and REJECT-DROP both map to the block target and so share one set.
  EXPECT_EQ(rules[3].items, (std::vector<store::RuleItem>{{"suffix", {"ads.example", "drop.example"}}}));
  EXPECT_EQ(rules[4].items, (std::vector<store::RuleItem>{{"url", {"https://example.com/r.srs"}}}));

  // One block right before the China scene; the other rules as they were.
  const std::vector<store::Rule> all = st->Settings().rules;
  EXPECT_EQ(firstImported(all) + 5, chinaScene(all));
  // With the imported rules taken out, the list must equal the one read before the import, in
  // content and order.
  std::vector<store::Rule> rest = all;
  std::erase_if(rest, [&](const store::Rule& r) { return r.from == group.id; });
  EXPECT_EQ(rest, before);

  const std::vector<store::DNSOverride> dns = st->Settings().dnsOverrides;
  ASSERT_EQ(dns.size(), 2u);
  EXPECT_EQ(dns[0].domains, std::vector<std::string>{"corp.example"});
  EXPECT_TRUE(dns[0].viaProxy);
  EXPECT_EQ(dns[1].ips, std::vector<std::string>{"192.168.1.1"});
  for (const auto& o : dns) EXPECT_EQ(o.from, group.id);

  auto stored = st->Group(group.id);
  ASSERT_TRUE(stored && stored->dns);
  EXPECT_EQ(stored->dns->remote, "tls://10.9.9.9");
  EXPECT_EQ(stored->dns->resolver, "10.8.8.8");

  // Everything reached the files.
  const auto policies = st->Policies();
  // The open store is dropped first, so the checks below compare against what Open loads from the
  // folder and not against memory.
  st.reset();
  auto reopened = store::Store::Open(dir_.path());
  ASSERT_THAT(reopened, Succeeded());
  EXPECT_EQ((*reopened)->Settings().rules, all);
  EXPECT_EQ((*reopened)->Settings().dnsOverrides, dns);
  EXPECT_EQ((*reopened)->Policies(), policies);
  EXPECT_EQ((*reopened)->Group(group.id), stored);
}

// Policies are matched by name, so a renamed group counts as a new one: the old policy is deleted
// and its pick is lost, while Auto keeps both id and pick.
TEST_F(ClashApplyTest, SecondImportAfterAGroupWasRenamed) {
  apply(sample());
  const auto oldProxy = policy("Proxy").value();
  const auto oldAuto = policy("Auto").value();
  ASSERT_TRUE(st->SetPolicySelected(oldAuto.id, ids["us1"]));
  ASSERT_TRUE(st->SetPolicySelected(oldProxy.id, ids["jp1"]));

  // The user's own rule and override, and another group's import, stay.
  ASSERT_TRUE(st->UpdateSettings([&](store::Settings& s) {
    s.rules.insert(s.rules.begin(), ownRule("domain", "mine.example", "direct"));
    // An id that differs from this group's, standing for another group's import.
    s.rules.push_back(ownRule("domain", "other.example", "direct", group.id + 1000));
    s.dnsOverrides.push_back(override("mine.example", "10.1.1.1"));
    return common::ok();
  }));

  // The name changes in the group and in the rules that point to it. With the group alone renamed,
  // those rules would find no policy called Proxy and go to the current node.
  Extras x = sample();
  x.Groups[0].Name = "Proxy 2";
  for (Rule& r : x.Rules) {
    if (r.Target == "Proxy") r.Target = "Proxy 2";
  }
  x.DNS.pop_back();
  const Summary sum = apply(x);
  EXPECT_EQ(sum, (Summary{3, 5, 1, true}));

  EXPECT_FALSE(policy("Proxy"));
  auto renamed = policy("Proxy 2");
  ASSERT_TRUE(renamed);
  // A fresh id, not the one of the deleted Proxy policy.
  EXPECT_GT(renamed->id, oldAuto.id);
  // jp1 is still a member, yet the pick is gone, because it is looked up under the group's name.
  EXPECT_EQ(renamed->selected, 0);
  auto again = policy("Auto");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, oldAuto.id);
  EXPECT_EQ(again->selected, ids["us1"]);
  EXPECT_EQ(st->Policies().size(), 3u);

  const std::vector<store::Rule> rules = importedRules();
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0].target, store::PolicyTarget(renamed->id));
  EXPECT_EQ(rules[0].name, "Sub · Proxy 2");
  EXPECT_EQ(rules[4].target, store::PolicyTarget(oldAuto.id));
  // No rule may still point at the policy that was just deleted.
  for (const auto& r : st->Settings().rules) EXPECT_NE(r.target, store::PolicyTarget(oldProxy.id));

  const store::Settings s = st->Settings();
  EXPECT_THAT(s.rules, Contains(Field(&store::Rule::values, ElementsAre("mine.example"))));
  EXPECT_THAT(s.rules, Contains(Field(&store::Rule::from, group.id + 1000)));
  ASSERT_EQ(s.dnsOverrides.size(), 2u);
  // Overrides from elsewhere keep their place and the imported ones are appended after them.
  EXPECT_EQ(s.dnsOverrides[0].domains, std::vector<std::string>{"mine.example"});
  EXPECT_EQ(s.dnsOverrides[1].domains, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(s.dnsOverrides[1].from, group.id);
}

// An import with the switches off still clears the group's earlier policies, rules and overrides.
// The group's own DNS is the exception: with both DNS switches off that step is skipped and the
// value stays.
TEST_F(ClashApplyTest, AllSwitchesOffRemovesWhatTheImportWrote) {
  store::Policy mine;
  mine.name = "Mine";
  mine.match = "manual";
  mine.mode = "select";
  // Saved without a `from`, so the import does not take it for its own.
  ASSERT_TRUE(st->SavePolicy(mine).ok());
  apply(sample());
  const auto dnsBefore = st->Group(group.id)->dns;
  ASSERT_TRUE(dnsBefore);

  const Summary sum = apply(sample(), kAllOff);
  EXPECT_EQ(sum, Summary{});
  EXPECT_EQ(sum.String(), "");
  ASSERT_EQ(st->Policies().size(), 1u);
  EXPECT_EQ(st->Policies()[0].name, "Mine");
  EXPECT_THAT(importedRules(), IsEmpty());
  EXPECT_THAT(st->Settings().dnsOverrides, IsEmpty());
  EXPECT_EQ(st->Group(group.id)->dns, dnsBefore);
}

TEST_F(ClashApplyTest, MembersAreCappedAndADroppedPickIsCleared) {
  std::vector<std::string> many;
  // Together with the four nodes of the fixture this makes 150, well over the cap of 100.
  // Four-digit numbers keep name order and number order the same.
  for (int i = 0; i < 146; ++i) many.push_back("n" + std::to_string(1000 + i));
  addNodes(many);
  Extras x;
  x.Groups = {{"Everything", "select", {}, "", true, 0}};
  apply(x);
  auto p = policy("Everything");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->members.size(), kMaxPolicyMembers);
  // Every node in name order: hk1 jp1 n1000.. sg1 us1; the first 100 stay.
  EXPECT_EQ(p->members.front(), ids["hk1"]);
  // hk1 and jp1 take two places, which leaves 98 for n1000 to n1097.
  EXPECT_EQ(p->members.back(), ids["n1097"]);

  ASSERT_TRUE(st->SetPolicySelected(p->id, ids["n1120"]));  // beyond the first 100
  // The policy is found again by name and keeps its id, but its pick is not among the new members
  // and falls back to 0.
  apply(x);
  EXPECT_EQ(policy("Everything")->id, p->id);
  EXPECT_EQ(policy("Everything")->selected, 0);

  // n1050 lies within the first 100, so this pick survives.
  ASSERT_TRUE(st->SetPolicySelected(p->id, ids["n1050"]));
  apply(x);
  EXPECT_EQ(policy("Everything")->selected, ids["n1050"]);
}

TEST_F(ClashApplyTest, IntervalsAndModes) {
  Extras x;
  x.Groups = {
      {"t90", "url-test", {"hk1"}, "", false, 90},      {"t0", "url-test", {"hk1"}, "", false, 0},
      {"tbig", "url-test", {"hk1"}, "", false, 200000}, {"t60", "fallback", {"hk1"}, "", false, 60},
      {"lb", "load-balance", {"hk1"}, "", false, 1},    {"sel", "select", {"hk1"}, "", false, 300},
      {"odd", "URL-TEST", {"hk1"}, "", false, 300},
  };
  apply(x);
  // 200000 seconds exceed a day and are capped at 1440 minutes, and 1 second is rounded up to 1
  // minute. "sel" loses its 300 because an interval is set just for timed modes, and "odd" is
  // treated as a plain select.
  const std::vector<std::tuple<std::string, std::string, std::int64_t>> want = {
      {"t90", "auto", 2}, {"t0", "auto", 0},    {"tbig", "auto", 1440}, {"t60", "fallback", 1},
      {"lb", "auto", 1},  {"sel", "select", 0}, {"odd", "select", 0},  // types are compared as written
  };
  for (const auto& [name, mode, interval] : want) {
    auto p = policy(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->mode, mode) << name;
    EXPECT_EQ(p->interval, interval) << name;
  }
}

TEST(ClashIntervalTest, Minutes) {
  // 61 gives 1 + 1 = 2, while 86401 gives 1441 and is clamped to 1440. The largest value guards
  // the way of rounding: adding 59 before dividing would overflow.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 0},  {-5, 0}, {1, 1},        {59, 1},       {60, 1},
      {61, 2}, {90, 2}, {86400, 1440}, {86401, 1440}, {std::numeric_limits<std::int64_t>::max(), 1440},
  };
  for (const auto& [seconds, minutes] : cases) EXPECT_EQ(intervalMinutes(seconds), minutes) << seconds;
}

// Each switch carries one field of the subscription's DNS. Once a switch is on and the
// subscription has a DNS, the group's own is replaced as a whole, even when the chosen field is
// empty.
TEST_F(ClashApplyTest, SubscriptionDNSFollowsItsTwoSwitches) {
  ASSERT_TRUE(st->SetGroupDNS(group.id, store::GroupDNS{.remote = "1.2.3.4"}));
  // Read again so that the copy passed to Apply includes the DNS just set.
  group = st->Group(group.id).value();
  Extras x;
  x.SubDNS = store::GroupDNS{.remote = "tls://10.9.9.9"};

  // Only the resolver is asked for and the subscription has none: the
  // group's own DNS goes.
  store::ClashImport on;
  on.subDns = true;
  Summary sum = apply(x, on);
  EXPECT_FALSE(sum.SubDNSUsed);
  EXPECT_EQ(sum.String(), "");
  EXPECT_FALSE(st->Group(group.id)->dns);

  // The group is read afresh: a change made since the caller read it stays.
  store::Group renamed = st->Group(group.id).value();
  renamed.name = "Renamed";
  ASSERT_TRUE(st->UpdateGroup(renamed));
  on.subRemote = true;
  // The fixture's `group` still says "Sub". Writing that copy back would undo the rename, so the
  // check below shows that the import changes the stored group's DNS alone.
  sum = apply(x, on);
  EXPECT_EQ(st->Group(group.id)->name, "Renamed");
  EXPECT_TRUE(sum.SubDNSUsed);
  EXPECT_EQ(sum.String(), "已使用订阅专属 DNS");
  EXPECT_EQ(st->Group(group.id)->dns, (store::GroupDNS{.remote = "tls://10.9.9.9"}));

  // Without a subscription DNS the group's DNS is left alone.
  sum = apply(Extras{}, on);
  EXPECT_FALSE(sum.SubDNSUsed);
  EXPECT_EQ(st->Group(group.id)->dns, (store::GroupDNS{.remote = "tls://10.9.9.9"}));
}

TEST_F(ClashApplyTest, RulesGoWhereTheEarlierOnesStood) {
  Extras x = sample();
  apply(x);
  // The user moves the imported block to the top.
  ASSERT_TRUE(st->UpdateSettings([&](store::Settings& s) {
    // The stable form keeps the order within both parts, as a user moving the block would.
    std::stable_partition(s.rules.begin(), s.rules.end(), [&](const store::Rule& r) { return r.from == group.id; });
    return common::ok();
  }));
  apply(x);
  std::vector<store::Rule> rules = st->Settings().rules;
  EXPECT_EQ(firstImported(rules), 0);
  EXPECT_EQ(importedRules().size(), 5u);

  // Rules switched off: the block goes, nothing comes back.
  store::ClashImport on = kAllOn;
  // With no new rules the earlier ones are still removed, and with them goes the position that
  // marked where the block stood.
  on.rules = false;
  EXPECT_EQ(apply(x, on).SetCount, 0);
  EXPECT_THAT(importedRules(), IsEmpty());
  // On again with nothing left of the previous import: before the China scene.
  apply(x);
  rules = st->Settings().rules;
  EXPECT_EQ(firstImported(rules) + 5, chinaScene(rules));
}

TEST(ClashSetRulesTest, InsertionPoints) {
  // A rule with `from` 0, which the calls below for id 7 must keep.
  auto step = [](std::string kind, std::string value = {}) {
    store::Rule r;
    r.kind = std::move(kind);
    if (!value.empty()) r.values = {std::move(value)};
    return r;
  };
  auto made = [](std::string name) {
    store::Rule r;
    r.kind = "set";
    r.name = std::move(name);
    r.from = 7;
    return r;
  };
  // Shows a rule by its name, or as "kind:value" when it has none, so that a whole list can be
  // compared in one line.
  auto names = [](const std::vector<store::Rule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules)
      out.push_back(r.name.empty() ? r.kind + ":" + (r.values.empty() ? "" : r.values[0]) : r.name);
    return out;
  };
  const store::Rule a = ownRule("domain", "a", "direct");
  store::Rule old1 = made("old1");
  store::Rule old2 = made("old2");
  store::Rule other = made("other");
  // Belongs to another import and must stay where it is.
  other.from = 8;

  // No earlier rule: before the China scene.
  EXPECT_THAT(
      names(withSetRules({step("ads"), a, step("scene", "ai"), step("scene", "cn")}, 7, {made("N1"), made("N2")})),
      ElementsAre("ads:", "domain:a", "scene:ai", "N1", "N2", "scene:cn"));
  // No earlier rule and no China scene: at the end.
  EXPECT_THAT(names(withSetRules({step("ads"), a, step("scene", "ai")}, 7, {made("N1")})),
              ElementsAre("ads:", "domain:a", "scene:ai", "N1"));
  // Where the first earlier rule stood, even far from the China scene.
  EXPECT_THAT(names(withSetRules({step("ads"), old1, a, old2, other, step("scene", "cn")}, 7, {made("N1")})),
              ElementsAre("ads:", "N1", "domain:a", "other", "scene:cn"));
  // Two rules, a and other, are already kept when old1 is met, so the new one goes to index 2.
  // old2 is dropped too, but being later it does not move that position.
  EXPECT_THAT(names(withSetRules({a, other, old1, step("scene", "cn"), old2}, 7, {made("N1")})),
              ElementsAre("domain:a", "other", "N1", "scene:cn"));
  // Nothing new: the earlier rules only go.
  EXPECT_THAT(names(withSetRules({old1, a, old2}, 7, {})), ElementsAre("domain:a"));
}

// The settings are the last thing Apply writes, so an error in an earlier store operation must
// leave them as they were, both in memory and on disk.
TEST_F(ClashApplyTest, AFailedWriteLeavesTheSettingsUnchanged) {
  apply(sample());
  const store::Settings before = st->Settings();
  const std::string settingsText = store::testing::readText(settingsPath());
  // The node file can no longer be replaced.
  std::filesystem::remove(profilesPath());
  // A folder under the file's name makes the next write of that file fail.
  std::filesystem::create_directory(profilesPath());
  Extras x = sample();
  x.Groups[0].Name = "Proxy 2";
  // Called directly, because the fixture's apply() expects success.
  auto res = Apply(*st, x, kAllOn, group);
  ASSERT_FALSE(res);
  EXPECT_EQ(st->Settings(), before);
  EXPECT_EQ(store::testing::readText(settingsPath()), settingsText);
}

// The caller may hold a group that no longer exists. The DNS step looks the group up first and is
// skipped, while rules and overrides are still written under the old id.
TEST_F(ClashApplyTest, AGroupDeletedMeanwhileGetsNoDNSAndTheRestGoesOn) {
  const store::Group gone = group;
  ASSERT_TRUE(st->DeleteGroup(gone.id));
  auto sum = Apply(*st, sample(), kAllOn, gone);
  ASSERT_THAT(sum, Succeeded());
  EXPECT_FALSE(sum->SubDNSUsed);
  EXPECT_EQ(sum->PolicyCount, 0);  // its nodes went with it
  // With no policies saved, Proxy, Auto, Chain, Nobody and "direct" all lead to the current node,
  // which leaves three targets instead of five.
  EXPECT_EQ(sum->SetCount, 3);     // proxy, direct and block
  // The import must not bring the deleted group back.
  EXPECT_FALSE(st->Group(gone.id));
}

}  // namespace
}  // namespace corvane::clash
