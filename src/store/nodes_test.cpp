/*
 * Checks how nodes are looked up, saved, refreshed, reordered and deleted, mostly from two seeds.
 * twoGroups() mixes the nodes of two groups in one list, and subscription() gives one node
 * traffic, results and a country that a refresh may carry over. The expected values are mainly id
 * lists, because ids show both which node survived and where it stands. New ids start at 11 with
 * either seed, so an id of 11 or more marks a node as new. Deleting the profiles file before a
 * call shows whether that call saves.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "i18n/i18n.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using namespace corvane::store::testing;
using common::json;
using Ids = std::vector<std::int64_t>;

using StoreNodes = StoreTest;

// The groups alternate in the list, so a call that moved nodes of the wrong group would change the
// expected ids. Only group 2 has a url, which matters for manualOrder.
Data twoGroups() {
  Data d;
  d.nextId = 10;
  d.groups = {group(1, "manual"), group(2, "sub", "https://sub.example")};
  d.profiles = {node(3, 1, "a"), node(4, 2, "b"), node(5, 1, "c"), node(6, 2, "d")};
  d.currentGroupId = 1;
  return d;
}

TEST_F(StoreNodes, Lookups) {
  auto store = openWith(twoGroups());
  ASSERT_TRUE(store);
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{3, 4, 5, 6}));
  EXPECT_EQ(idsOf(store->Profiles(2)), (Ids{4, 6}));
  // An unknown group reads as empty, the same as a group without nodes.
  EXPECT_TRUE(store->Profiles(99).empty());
  EXPECT_EQ(store->Profile(5)->name, "c");
  EXPECT_FALSE(store->Profile(9));
  // 9 is unknown and is left out, while the repeated 5 is answered twice.
  EXPECT_EQ(idsOf(store->ProfilesByIDs({5, 9, 5})), (Ids{5, 5}));
  EXPECT_TRUE(store->ProfilesByIDs({}).empty());
}

TEST_F(StoreNodes, SaveProfileAddsOrReplacesInPlace) {
  auto store = openWith(twoGroups());
  ASSERT_TRUE(store);

  auto added = store->SaveProfile(node(0, 2, "new"));
  ASSERT_TRUE(added.ok());
  // One above the seeded nextId of 10, although the highest node id in the list is 6.
  EXPECT_EQ(added.value.id, 11);
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{3, 4, 5, 6, 11}));

  // Moving a node to another group keeps its place in the list.
  Profile moved = node(4, 1, "b moved");
  auto replaced = store->SaveProfile(moved);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{3, 4, 5, 6, 11}));
  EXPECT_EQ(idsOf(store->Profiles(1)), (Ids{3, 4, 5}));
  // Position 1 is where node 4 stood before it changed groups.
  EXPECT_EQ(onDisk().profiles[1], moved);

  // Both refusals below must leave the file missing. The first fails on the node, the second on
  // the group.
  fs::remove(profilesPath());
  auto noNode = store->SaveProfile(node(9, 1, "ghost"));
  ASSERT_FALSE(noNode.ok());
  EXPECT_EQ(noNode.status.error().message(), i18n::T("节点不存在"));
  auto noGroup = store->SaveProfile(node(0, 42, "lost"));
  ASSERT_FALSE(noGroup.ok());
  EXPECT_EQ(noGroup.status.error().message(), i18n::T("分组不存在"));
  EXPECT_EQ(store->Profiles(0).size(), 5u);
  EXPECT_FALSE(fs::exists(profilesPath()));
}

TEST_F(StoreNodes, AddProfilesGivesIdsInOrder) {
  auto store = openWith(twoGroups());
  ASSERT_TRUE(store);
  // Id, group and info flag are all set to values that AddProfiles must overwrite; only the name
  // should come through.
  Profile x = node(77, 2, "x");
  x.info = true;
  auto added = store->AddProfiles(1, {x, node(0, 0, "y")});
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added.value.size(), 2u);
  EXPECT_EQ(added.value, (Ids{11, 12}));
  auto first = store->Profile(11);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->groupId, 1);
  EXPECT_FALSE(first->info);
  EXPECT_EQ(first->name, "x");
  EXPECT_EQ(idsOf(store->Profiles(1)), (Ids{3, 5, 11, 12}));

  auto missing = store->AddProfiles(42, {node(0, 0, "z")});
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.value.empty());
  // Four seeded nodes and the two added ones; the refused batch left none behind.
  EXPECT_EQ(store->Profiles(0).size(), 6u);
}

// ---- ReplaceGroupProfiles ------------------------------------------------------

Data subscription() {
  Data d;
  d.nextId = 10;
  d.groups = {group(1, "manual"), group(2, "sub", "https://sub.example")};
  // Old order B, A; another group's node stands between them.
  d.profiles = {node(3, 2, "B"), node(4, 1, "mine"), node(5, 2, "A")};
  // Only B carries values, one set for each rule of a refresh: traffic is kept with the id, while
  // results and country are kept only if the outbound is unchanged.
  d.profiles[0].upload = 100;
  d.profiles[0].download = 200;
  d.profiles[0].latency = 42;
  d.profiles[0].testedAt = 1000;
  d.profiles[0].country = "HK";
  d.profiles[0].countryAt = 1001;
  d.currentGroupId = 2;
  return d;
}

// The records a fetch delivers: no ids, no results.
Profile fetched(std::string name, int port = 443) { return node(0, 0, std::move(name), "vless", port); }

TEST_F(StoreNodes, RefreshWithKeepOrderKeepsOldOrderAndAppendsNew) {
  auto store = openWith(subscription());
  ASSERT_TRUE(store);
  // Delivered as A, B, C although the store holds B, A, so the two orders cannot be confused in
  // the checks below.
  ASSERT_TRUE(store->ReplaceGroupProfiles(2, {fetched("A"), fetched("B"), fetched("C")}, true));

  const auto nodes = store->Profiles(2);
  EXPECT_EQ(namesOf(nodes), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(idsOf(nodes), (Ids{3, 5, 11}));
  // subOrder keeps the order of delivery, A, B, C, even though the nodes are listed as B, A, C.
  EXPECT_EQ(store->Group(2)->subOrder, (Ids{5, 3, 11}));
  // The refreshed group's nodes stand at the end of the list.
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{4, 3, 5, 11}));
  // Same outbound: results, country and traffic are carried over.
  EXPECT_EQ(nodes[0].latency, 42);
  EXPECT_EQ(nodes[0].country, "HK");
  EXPECT_EQ(nodes[0].upload, 100);
  EXPECT_EQ(nodes[0].groupId, 2);
  EXPECT_EQ(onDisk().profiles, store->Profiles(0));
}

TEST_F(StoreNodes, RefreshWithChangedOutboundKeepsIdAndTrafficOnly) {
  auto store = openWith(subscription());
  ASSERT_TRUE(store);
  // Port 443 read back as 443.0 is no change; port 8443 is.
  Profile same = fetched("A");
  // The keys are also written in a different order, which must not count as a change either.
  same.outbound = outboundOf({{"server_port", 443.0}, {"server", "A.example"}, {"type", "vless"}});
  // B matches by type and name in spite of the new port, so it keeps id 3 but loses what was
  // measured on the old port.
  ASSERT_TRUE(store->ReplaceGroupProfiles(2, {fetched("B", 8443), same}, false));

  const auto nodes = store->Profiles(2);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(namesOf(nodes), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(nodes[0].id, 3);
  EXPECT_EQ(nodes[0].upload, 100);
  EXPECT_EQ(nodes[0].download, 200);
  EXPECT_EQ(nodes[0].latency, 0);
  EXPECT_EQ(nodes[0].testedAt, 0);
  EXPECT_EQ(nodes[0].country, "");
  EXPECT_EQ(nodes[0].countryAt, 0);
  EXPECT_EQ(nodes[1].id, 5);
  // Without keepOrder the delivered order stands, and the group has no stored sort that would set
  // the flag again.
  EXPECT_FALSE(store->Group(2)->manualOrder);
}

TEST_F(StoreNodes, RefreshOfASortedGroupStoresTheSortedOrder) {
  Data d = subscription();
  d.groups[1].sortBy = "name";
  d.groups[1].sortDir = "asc";
  auto store = openWith(d);
  ASSERT_TRUE(store);
  // keepOrder alone would give B, A, C; the stored sort by name has the last word.
  ASSERT_TRUE(store->ReplaceGroupProfiles(2, {fetched("C"), fetched("B"), fetched("A")}, true));
  EXPECT_EQ(namesOf(store->Profiles(2)), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(store->Group(2)->manualOrder);
  // C is new and gets 11, and B and A keep 3 and 5. This is the order of delivery and is not
  // touched by the sort.
  EXPECT_EQ(store->Group(2)->subOrder, (Ids{11, 3, 5}));
  EXPECT_EQ(namesOf(onDisk().profiles), (std::vector<std::string>{"mine", "A", "B", "C"}));
}

TEST_F(StoreNodes, RefreshMatchesByTypeAndNameOncePerOldNode) {
  Data d = subscription();
  // Two old nodes share a key: the later one is the match.
  d.profiles.push_back(node(6, 2, "A"));
  // Node 5 loses its match to the later node 6 with the same name, so the refresh drops the
  // selected node.
  d.selectedId = 5;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  // Same name as old node 3 but another type, so the keys differ and it must not inherit that id.
  Profile trojanB = fetched("B");
  trojanB.type = "trojan";
  ASSERT_TRUE(store->ReplaceGroupProfiles(2, {fetched("A"), fetched("A"), trojanB}, true));
  // The first A takes id 6; the second A and the trojan B are new.
  EXPECT_EQ(idsOf(store->Profiles(2)), (Ids{6, 11, 12}));
  // Old 3 and 5 are gone, 5 was selected.
  EXPECT_EQ(onDisk().selectedId, 0);
}

TEST_F(StoreNodes, RefreshWithNothingDropsAllNodesOfTheGroup) {
  Data d = subscription();
  // Node 4 is in the other group, so emptying group 2 must not clear the selection.
  d.selectedId = 4;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ReplaceGroupProfiles(2, {}, true));
  EXPECT_TRUE(store->Profiles(2).empty());
  EXPECT_TRUE(store->Group(2)->subOrder.empty());
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{4}));
  EXPECT_EQ(onDisk().selectedId, 4);  // the selection was elsewhere

  fs::remove(profilesPath());
  auto missing = store->ReplaceGroupProfiles(7, {fetched("A")}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), i18n::T("分组不存在"));
  EXPECT_FALSE(fs::exists(profilesPath()));
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{4}));
}

// ---- Reordering, chains and deleting --------------------------------------------

TEST_F(StoreNodes, ReorderProfilesPutsNamedNodesFirstInTheGroupsPlaces) {
  Data d = twoGroups();
  // A stored sort is set up so that the reordering can be seen to clear it.
  d.groups[0].sortBy = "name";
  d.groups[0].sortDir = "desc";
  d.profiles.push_back(node(7, 1, "e"));
  auto store = openWith(d);
  ASSERT_TRUE(store);

  // Group 1 holds positions 0, 2 and 4. The second 5, the unknown 99 and node 4 of group 2 are
  // ignored, so 5, 3, 7 fill those positions and nodes 4 and 6 stay put.
  ASSERT_TRUE(store->ReorderProfiles(1, {5, 5, 99, 4}));
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{5, 4, 3, 6, 7}));
  const Group manual = *store->Group(1);
  // The group has no url, so its own order is not marked as manual.
  EXPECT_FALSE(manual.manualOrder);
  EXPECT_EQ(manual.sortBy, "");
  EXPECT_EQ(manual.sortDir, "");
  EXPECT_EQ(idsOf(onDisk().profiles), (Ids{5, 4, 3, 6, 7}));

  // Group 2 holds positions 1 and 3; 6 moves to the first and 4, not named, takes the other.
  ASSERT_TRUE(store->ReorderProfiles(2, {6}));
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{5, 6, 3, 4, 7}));
  EXPECT_TRUE(store->Group(2)->manualOrder);

  auto missing = store->ReorderProfiles(42, {3});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), i18n::T("分组不存在"));
}

TEST_F(StoreNodes, ChainsUsingAndMembers) {
  Data d = twoGroups();
  d.profiles.push_back(chain(7, 1, "c1", {3, 4}));
  // Mixes the three kinds of member: another chain, an id that no node has, and a plain node.
  d.profiles.push_back(chain(8, 1, "c2", {7, 99, 5}));
  d.profiles.push_back(chain(9, 1, "c3", {6}));
  auto store = openWith(d);
  ASSERT_TRUE(store);

  // 7 uses node 4 and 8 uses node 5; chain 9 contains neither.
  EXPECT_EQ(idsOf(store->ChainsUsing({4, 5})), (Ids{7, 8}));
  // A chain in the list itself is not reported.
  EXPECT_EQ(idsOf(store->ChainsUsing({7, 3})), (Ids{8}));
  // No node has id 99, yet chain 8 is reported: the search compares member ids and does not ask
  // whether the node exists.
  EXPECT_TRUE(store->ChainsUsing({99}).size() == 1u);
  EXPECT_TRUE(store->ChainsUsing({}).empty());

  const auto members = store->Members(*store->Profile(8));
  // The unknown 99 keeps its place as an empty record with id 0 between the two members that were
  // found.
  EXPECT_EQ(idsOf(members), (Ids{7, 0, 5}));
  EXPECT_EQ(members[1].name, "");
}

TEST_F(StoreNodes, DeleteProfilesClearsTheSelectionAndAlwaysWrites) {
  Data d = twoGroups();
  d.profiles.push_back(chain(7, 1, "c", {3, 4}));
  d.selectedId = 4;
  auto store = openWith(d);
  ASSERT_TRUE(store);

  // The unknown 99 does not stop node 4 from being deleted.
  ASSERT_TRUE(store->DeleteProfiles({4, 99}));
  EXPECT_EQ(idsOf(store->Profiles(0)), (Ids{3, 5, 6, 7}));
  const Data after = onDisk();
  EXPECT_EQ(after.selectedId, 0);
  // With node 4 gone the chain has moved from position 4 to 3.
  EXPECT_EQ(after.profiles[3].chain, (Ids{3, 4}));  // chains keep their ids

  fs::remove(profilesPath());
  // Nothing matches here, but the call still succeeds and writes the file.
  ASSERT_TRUE(store->DeleteProfiles({99}));
  EXPECT_TRUE(fs::exists(profilesPath()));
}

}  // namespace
}  // namespace corvane::store
