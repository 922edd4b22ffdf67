/*
 * Checks, mostly through a real store backed by a file, how a node document is exported, merged
 * into existing data or put in its place, and how it is counted. A test builds a Data value, turns
 * it into JSON with compact, hands it to ImportData, and compares the returned id maps with what
 * the store and the file then hold. The flag passed to ImportData picks the mode: false merges and
 * gives new ids, true replaces and keeps the document's ids. Refused imports must leave both
 * memory and file as they were, while a failed save keeps the import in memory.
 */
#include "store/transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "i18n/i18n.h"
#include "store/document.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using namespace corvane::store::testing;

// The last three arguments are all plain integers that default to 0, so a swapped selected,
// groupId and from would compile without complaint; keep to that order when adding cases.
Policy policy(std::int64_t id, std::string name, std::vector<std::int64_t> members, std::int64_t selected = 0,
              std::int64_t groupId = 0, std::int64_t from = 0) {
  Policy p;
  p.id = id;
  p.name = std::move(name);
  p.match = "manual";
  p.mode = "select";
  p.members = std::move(members);
  p.selected = selected;
  p.groupId = groupId;
  p.from = from;
  return p;
}

// A failed conversion is recorded but does not stop the test, because the ASSERT macros need a
// void function; the caller then goes on with an empty text.
std::string compact(const Data& d) {
  auto text = toJsonText(d);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// A manual group (1) with two nodes and a chain, a subscription group (2)
// with two nodes, and two policy groups.
Data sample() {
  Data d;
  // The counter holds the last id used, not the next free one: with 20 here, the first id a merge
  // gives out is 21.
  d.nextId = 20;
  Group sub = group(2, "sub", "https://sub.example/a");
  // The order is the reverse of the one in profiles, so a merge that rewrote the subscription
  // group's order would show in the comparison.
  sub.subOrder = {5, 4};
  d.groups = {group(1, "manual"), sub};
  // The chain in group 1 also hops through node 4 of the subscription group, so a merge has to
  // translate hops to copied nodes and to matched nodes alike.
  d.profiles = {node(3, 1, "m1"), node(6, 1, "m2"), node(4, 2, "s1"), node(5, 2, "s2"), chain(7, 1, "c", {3, 4, 6})};
  d.selectedId = 3;
  d.currentGroupId = 2;
  d.policies = {policy(8, "all", {3, 4, 5, 6}, 4, 0, 0), policy(9, "from sub", {4, 5}, 5, 2, 2)};
  d.selectedPolicy = 9;
  return d;
}

using StoreTransfer = StoreTest;

TEST_F(StoreTransfer, ExportIsTheCompactDocument) {
  auto store = openWith(sample());
  ASSERT_TRUE(store);
  // The measurement is made after opening, so the export has to reflect the store's present state
  // and not just the document it was opened with.
  store->SetLatency(3, 55, "", 1, "url");
  auto exported = store->ExportData();
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(exported->find('\n'), std::string::npos);
  EXPECT_EQ(exported->find("\"info\""), std::string::npos);
  // The expected text is the sample with only node 3's three latency fields changed, so the
  // comparison also catches any other field that export adds, loses or alters.
  Data expected = sample();
  expected.profiles[0].latency = 55;
  expected.profiles[0].latencyKind = "url";
  expected.profiles[0].testedAt = 1;
  EXPECT_EQ(*exported, compact(expected));
}

TEST_F(StoreTransfer, MergingTheOwnExportMatchesSubscriptionsAndAddsTheRest) {
  auto store = openWith(sample());
  ASSERT_TRUE(store);
  auto exported = store->ExportData();
  ASSERT_TRUE(exported);

  auto merged = store->ImportData(*exported, false);
  ASSERT_TRUE(merged.ok()) << merged.status.error().message();
  const IDMap& m = merged.value;

  // New ids: the manual group first, then its nodes in imported order, then
  // the policy groups.
  EXPECT_EQ(m.Groups, (std::map<std::int64_t, std::int64_t>{{1, 21}, {2, 2}}));
  // Nodes 4 and 5 are found again in the matched subscription group and keep their ids. Nodes 3
  // and 6 and chain 7 belong to the manual group, which has no address to match by, so they are
  // copied as 22, 23 and 24.
  EXPECT_EQ(m.Nodes, (std::map<std::int64_t, std::int64_t>{{3, 22}, {6, 23}, {4, 4}, {5, 5}, {7, 24}}));
  EXPECT_EQ(m.Policies, (std::map<std::int64_t, std::int64_t>{{8, 25}, {9, 26}}));

  const Data d = onDisk();
  // Six ids are used up on top of 20: one group, three nodes and two policy groups. Matched items
  // use none.
  EXPECT_EQ(d.nextId, 26);
  ASSERT_EQ(d.groups.size(), 3u);
  EXPECT_EQ(d.groups[1], sample().groups[1]);  // the subscription group is untouched
  EXPECT_EQ(d.groups[2].name, "manual");
  EXPECT_EQ(d.groups[2].id, 21);
  ASSERT_EQ(d.profiles.size(), 8u);
  EXPECT_EQ(namesOf(store->Profiles(2)), (std::vector<std::string>{"s1", "s2"}));  // nothing duplicated
  const auto copies = store->Profiles(21);
  EXPECT_EQ(idsOf(copies), (std::vector<std::int64_t>{22, 23, 24}));
  // The hops 3, 4, 6 go through the node map: 3 becomes 22, 4 stays, 6 becomes 23.
  EXPECT_EQ(copies[2].chain, (std::vector<std::int64_t>{22, 4, 23}));

  ASSERT_EQ(d.policies.size(), 4u);
  // Members 3, 4, 5, 6 become 22, 4, 5, 23 by the same map. The selected node 4 was matched, so it
  // keeps its number.
  EXPECT_EQ(d.policies[2], policy(25, "all", {22, 4, 5, 23}, 4, 0, 0));
  EXPECT_EQ(d.policies[3], policy(26, "from sub", {4, 5}, 5, 2, 2));

  // The store's own selection and counter stay.
  EXPECT_EQ(d.selectedId, 3);
  EXPECT_EQ(d.currentGroupId, 2);
  EXPECT_EQ(d.selectedPolicy, 9);
}

TEST_F(StoreTransfer, MergeDropsWhatHasNoCounterpart) {
  Data here;
  here.nextId = 100;
  here.groups = {group(50, "sub here", "https://sub.example/a")};
  // Two nodes with one key: the later one stands for imported nodes.
  here.profiles = {node(51, 50, "s1"), node(52, 50, "s1")};
  auto store = openWith(here);
  ASSERT_TRUE(store);

  Data in;
  in.nextId = 10;
  // The blanks around the address must not prevent the match with group 50; the differing name
  // plays no part in it either.
  Group sub = group(2, "sub there", "  https://sub.example/a\t");
  Group manual = group(3, "manual");
  // The order names node 6, which lies in another group and has no counterpart here, so it has to
  // vanish from the copy: 4, 9, 6 becomes 102, 103.
  manual.subOrder = {4, 9, 6};
  manual.isDefault = true;
  in.groups = {sub, manual};
  in.profiles = {
      node(4, 3, "x"),
      node(5, 2, "s1"),
      node(6, 2, "gone"),                 // matched group, no such node here
      node(8, 77, "orphan"),              // its group did not come along
      chain(9, 3, "c", {5, 6, 4, 8, 0}),  // hops into the matched group and beyond
  };
  // Policy 11 has a dangling reference of each sort: members 6 and 8, the selected node 6 and the
  // group 77. Policy 12 refers to the copied group 3 in both of its group fields.
  in.policies = {policy(11, "p", {4, 6, 8, 5}, 6, 77, 2), policy(12, "q", {}, 0, 3, 3)};

  auto merged = store->ImportData(compact(in), false);
  ASSERT_TRUE(merged.ok()) << merged.status.error().message();
  const IDMap& m = merged.value;
  EXPECT_EQ(m.Groups, (std::map<std::int64_t, std::int64_t>{{2, 50}, {3, 101}}));
  // Node 5 maps to 52, the later of the two equal nodes. Nodes 6 and 8 have no entry at all, and
  // the copies 102 and 103 follow directly after group 101.
  EXPECT_EQ(m.Nodes, (std::map<std::int64_t, std::int64_t>{{4, 102}, {5, 52}, {9, 103}}));
  // An id without an entry looks up as 0, the value that stands for no node in the chain and the
  // selection below.
  EXPECT_EQ(IDMap::lookup(m.Nodes, 6), 0);

  const auto added = store->Group(101);
  ASSERT_TRUE(added);
  // The mark is dropped on the copy, so a merge brings in no further default group.
  EXPECT_FALSE(added->isDefault);
  EXPECT_EQ(added->subOrder, (std::vector<std::int64_t>{102, 103}));
  EXPECT_EQ(store->Group(50)->name, "sub here");
  // Lost hops become 0 and stay in place, so the chain keeps its length of five. Policy members
  // are treated differently: there the lost ones are removed.
  EXPECT_EQ(store->Profile(103)->chain, (std::vector<std::int64_t>{52, 0, 102, 0, 0}));
  // Group 0 asks for the nodes of every group: the two that were here and the two copies.
  EXPECT_EQ(store->Profiles(0).size(), 4u);

  const auto policies = store->Policies();
  ASSERT_EQ(policies.size(), 2u);
  // Group 77 did not come along: all groups. The group that made it is
  // named as this store knows it.
  EXPECT_EQ(policies[0], policy(104, "p", {102, 52}, 0, 0, 50));
  EXPECT_EQ(policies[1], policy(105, "q", {}, 0, 101, 101));
}

TEST_F(StoreTransfer, MergeIntoAFreshStoreReplacesTheEmptyDefaultGroup) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Groups()[0].isDefault);

  // This document has the shape of another store's default group with one node in it. The fresh
  // store's own group is empty, so it gives way instead of staying beside the import.
  Data in;
  in.nextId = 2;
  Group def = group(1, "默认分组");
  def.isDefault = true;
  in.groups = {def};
  in.profiles = {node(2, 1, "n")};
  in.currentGroupId = 1;
  auto merged = store->ImportData(compact(in), false);
  ASSERT_TRUE(merged.ok());
  const auto groups = store->Groups();
  ASSERT_EQ(groups.size(), 1u);
  // The fresh store had used one id for its own group, so the imported group gets 2 and its node
  // 3; the current group has to move along to 2.
  EXPECT_EQ(groups[0].id, 2);
  EXPECT_EQ(groups[0].name, "默认分组");
  EXPECT_FALSE(groups[0].isDefault);
  EXPECT_EQ(store->CurrentGroupID(), 2);
  EXPECT_EQ(idsOf(store->Profiles(2)), (std::vector<std::int64_t>{3}));

  // Merging nothing at all leaves a store that still has a group.
  auto empty = store->ImportData("null", false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(store->Groups(), groups);
}

TEST_F(StoreTransfer, MergeThatWouldUseUpTheCounterChangesNothing) {
  Data here;
  // At most two ids are left up to kMaxID, while the import needs three: two groups and one node.
  // The refusal must come before the first group is added, or half an import would remain.
  here.nextId = kMaxID - 2;
  here.groups = {group(1, "g")};
  auto store = openWith(here);
  ASSERT_TRUE(store);
  const std::string before = readText(profilesPath());

  Data in;
  in.groups = {group(1, "a"), group(2, "b")};
  in.profiles = {node(3, 1, "n")};
  auto merged = store->ImportData(compact(in), false);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.status.error().message(), i18n::T("编号已用尽"));
  EXPECT_EQ(store->Groups().size(), 1u);
  EXPECT_TRUE(store->Profiles(0).empty());
  EXPECT_EQ(readText(profilesPath()), before);
}

TEST_F(StoreTransfer, ReplaceTakesTheDocumentAndRaisesTheCounter) {
  auto store = openWith(sample());
  ASSERT_TRUE(store);

  Data in;
  // The document's counter is too low to be kept: the next new id would be 5, and later ones would
  // run into 12, 30 and 40. The replace raises it to 41, the largest id present.
  in.nextId = 4;  // behind its ids
  in.groups = {group(30, "a"), group(31, "b")};
  in.profiles = {node(40, 30, "n"), chain(41, 31, "c", {40, 999})};
  in.policies = {policy(12, "p", {40})};
  in.selectedId = 999;     // taken without a check
  // A current group that does not exist falls back to the first group, 30. The selected node 999
  // and the chain hop 999 above are kept as they are.
  in.currentGroupId = 77;  // names no group
  in.selectedPolicy = 12;
  auto replaced = store->ImportData(compact(in), true);
  ASSERT_TRUE(replaced.ok()) << replaced.status.error().message();
  // Replacing gives no new ids, so the maps take each id to itself; a caller can use them in the
  // same way after either kind of import.
  EXPECT_EQ(replaced.value.Groups, (std::map<std::int64_t, std::int64_t>{{30, 30}, {31, 31}}));
  EXPECT_EQ(replaced.value.Nodes, (std::map<std::int64_t, std::int64_t>{{40, 40}, {41, 41}}));
  EXPECT_EQ(replaced.value.Policies, (std::map<std::int64_t, std::int64_t>{{12, 12}}));

  Data expected = in;
  expected.nextId = 41;
  expected.currentGroupId = 30;
  EXPECT_EQ(onDisk(), expected);
  EXPECT_EQ(store->SelectedID(), 999);
  EXPECT_EQ(store->SelectedPolicy(), 12);
  // New ids go on from the largest imported one.
  auto added = store->AddGroup(group(0, "next"));
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.value.id, 42);
}

TEST_F(StoreTransfer, ReplaceWithADocumentWithoutGroupsAddsTheDefaultGroup) {
  auto store = openWith(sample());
  ASSERT_TRUE(store);
  auto replaced = store->ImportData(R"({"nextId": 60, "groups": [], "profiles": []})", true);
  ASSERT_TRUE(replaced.ok());
  const auto groups = store->Groups();
  ASSERT_EQ(groups.size(), 1u);
  // The new default group takes its id from the document's counter, 60, and not from the old
  // store's 20. An empty groups list counts as data here, whereas a null one is refused in the
  // next test.
  EXPECT_EQ(groups[0].id, 61);
  EXPECT_TRUE(groups[0].isDefault);
  EXPECT_EQ(store->CurrentGroupID(), 61);
  EXPECT_TRUE(store->Profiles(0).empty());
}

TEST_F(StoreTransfer, RefusedImportsChangeNothing) {
  auto store = openWith(sample());
  ASSERT_TRUE(store);
  const std::string before = readText(profilesPath());
  struct Case {
    const char* name;
    std::string bytes;
    bool replace;
    std::string message;  // empty: a reading error
  };
  const std::string bad = i18n::T("导入的数据含有无效的编号");
  const std::string nothing = i18n::T("没有可导入的节点数据");
  // The rows fall into three sorts: text that cannot be read, a replace without any node data, and
  // ids outside 0 to 2^53. The number 9007199254740993 is 2^53 + 1, the first one refused.
  const Case cases[] = {
      {"not json", "{", true, ""},
      {"wrong type", R"({"groups": 5})", false, ""},
      {"null replaces nothing", "null", true, nothing},
      {"empty object replaces nothing", "{}", true, nothing},
      {"unrelated keys", R"({"settings": {}, "groups": null})", true, nothing},
      {"negative group id", R"({"groups": [{"id": -1, "name": "g", "url": ""}]})", true, bad},
      {"node id above 2^53", R"({"profiles": [{"id": 9007199254740993, "groupId": 1}]})", false, bad},
      {"counter above 2^53", R"({"nextId": 9007199254740993, "groups": []})", true, bad},
      {"chain hop below 0", R"({"profiles": [{"id": 2, "groupId": 1, "type": "chain", "chain": [-4]}]})", false, bad},
      {"policy member above 2^53", R"({"policies": [{"id": 2, "members": [9223372036854775807]}]})", false, bad},
      {"selection below 0", R"({"groups": [], "selectedPolicy": -2})", true, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store->ImportData(c.bytes, c.replace);
    ASSERT_FALSE(st.ok());
    // Reading errors carry a message that this table does not pin down, so for them only the
    // failure itself is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(st.status.error().message(), c.message);
    }
    EXPECT_TRUE(st.value.Groups.empty() && st.value.Nodes.empty() && st.value.Policies.empty());
    EXPECT_EQ(readText(profilesPath()), before);
    EXPECT_EQ(store->Groups(), sample().groups);
  }
  // 2^53 itself is still exact on the page.
  EXPECT_TRUE(store->ImportData(R"({"groups": [{"id": 9007199254740992, "name": "edge", "url": ""}]})", true).ok());
  EXPECT_EQ(store->Groups()[0].id, 9007199254740992);
}

TEST_F(StoreTransfer, FailedSaveKeepsTheImportInMemoryAndReturnsTheMaps) {
  auto store = openWith(sample());
  ASSERT_TRUE(store);
  const std::string before = readText(profilesPath());
  const fs::path tmp = common::atomicTempPath(profilesPath());
  // A directory at the path of the temporary file makes the save fail, since no file can be opened
  // for writing there.
  fs::create_directory(tmp);
  Data in;
  in.groups = {group(1, "imported")};
  auto merged = store->ImportData(compact(in), false);
  EXPECT_FALSE(merged.ok());
  // The maps come back despite the error, because the new group exists in memory and a caller
  // needs its id.
  EXPECT_EQ(merged.value.Groups, (std::map<std::int64_t, std::int64_t>{{1, 21}}));
  EXPECT_EQ(readText(profilesPath()), before);
  EXPECT_TRUE(store->Group(21));
  // Once the obstacle is gone, Flush has to write what the failed save left pending: the two
  // sample groups and the imported one.
  fs::remove(tmp);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(onDisk().groups.size(), 3u);
}

TEST(SummarizeData, CountsKinds) {
  Data d = sample();
  // An address of blanks still counts as a subscription, since the count does not trim. With the
  // sample this makes three groups, two of them subscriptions.
  d.groups.push_back(group(10, "spaces", "   "));
  auto sum = SummarizeData(compact(d));
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum, (DataSummary{3, 2, 4, 1, 2}));

  auto none = SummarizeData("null");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, DataSummary{});
  EXPECT_FALSE(SummarizeData("[1, 2"));
  // An object where a list belongs is an error and must not be counted as zero nodes.
  EXPECT_FALSE(SummarizeData(R"({"profiles": {}})"));

  auto text = toJsonText(DataSummary{3, 2, 4, 1, 2});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"groups":3,"subscriptions":2,"nodes":4,"chains":1,"policies":2})");
}

}  // namespace
}  // namespace corvane::store
