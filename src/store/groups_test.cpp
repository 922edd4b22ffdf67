/*
 * Checks the group calls of the store through both of its faces: the values it hands back and the
 * file it writes. A test opens a store, fresh or seeded with a hand-built Data, makes its calls
 * and then compares the getters or onDisk() with the expected records. Where a call must be
 * refused without saving, the profiles file is deleted first, so that a save would show as the
 * file coming back. The seeded nextId is the last id given out, so new ids start one above it.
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

// Reduces groups to their ids in list order, so one comparison checks both which groups are left
// and how they are ordered.
std::vector<std::int64_t> groupIds(const std::vector<Group>& groups) {
  std::vector<std::int64_t> ids;
  for (const auto& g : groups) ids.push_back(g.id);
  return ids;
}

using StoreGroups = StoreTest;

TEST_F(StoreGroups, AddGroupReplacesTheEmptyDefaultGroup) {
  auto store = open();
  ASSERT_TRUE(store);
  // The id 77 and the default flag must both be discarded, while userAgent stands for the fields
  // that must come through unchanged.
  Group record = group(77, "Airport", "https://sub.example");
  record.isDefault = true;
  record.userAgent = "ua";
  auto added = store->AddGroup(record);
  ASSERT_TRUE(added.ok());
  // The fresh store already holds a default group with id 1, so the added group gets 2. Being
  // empty, group 1 then disappears and the current group moves on to 2.
  EXPECT_EQ(added.value.id, 2);
  EXPECT_FALSE(added.value.isDefault);
  EXPECT_EQ(added.value.userAgent, "ua");
  EXPECT_EQ(groupIds(store->Groups()), std::vector<std::int64_t>{2});
  EXPECT_EQ(store->CurrentGroupID(), 2);
  EXPECT_EQ(onDisk().groups, store->Groups());
}

TEST_F(StoreGroups, AddGroupKeepsADefaultGroupWithNodes) {
  auto store = open();
  ASSERT_TRUE(store);
  // The node takes id 2 from the same counter the groups use, which is why the second group ends
  // up with id 3.
  ASSERT_TRUE(store->AddProfiles(1, {node(0, 0, "n")}).ok());
  auto added = store->AddGroup(group(0, "second"));
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(groupIds(store->Groups()), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(store->CurrentGroupID(), 1);
}

TEST_F(StoreGroups, UpdateGroupReplacesTheWholeRecord) {
  Data d;
  d.nextId = 2;
  d.groups = {group(1, "a"), group(2, "b")};
  auto store = openWith(d);
  ASSERT_TRUE(store);

  Group changed = group(2, "renamed", "https://x.example");
  // Unlike AddGroup, an update stores isDefault as given; the comparison of whole records below
  // depends on that.
  changed.isDefault = true;
  changed.subOrder = {9};
  ASSERT_TRUE(store->UpdateGroup(changed));
  EXPECT_EQ(*store->Group(2), changed);
  EXPECT_EQ(onDisk().groups[1], changed);

  // With the file gone, a save by the refused update would create it again.
  fs::remove(profilesPath());
  auto missing = store->UpdateGroup(group(5, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), i18n::T("分组不存在"));
  EXPECT_FALSE(fs::exists(profilesPath()));
  EXPECT_EQ(store->Groups().size(), 2u);
}

// A change made in one step sees, and keeps, the group as it is stored at
// that moment; a refusal or an unknown group changes nothing.
TEST_F(StoreGroups, UpdateGroupWithChangesTheStoredRecordInOneStep) {
  Data d;
  d.nextId = 2;
  d.groups = {group(1, "a"), group(2, "b")};
  auto store = openWith(d);
  ASSERT_TRUE(store);

  // Makes a change between seeding and the one-step update, so the test can tell whether fn
  // receives the current record or an older one.
  Group renamed = *store->Group(2);
  renamed.name = "renamed by the user";
  ASSERT_TRUE(store->UpdateGroup(renamed));
  ASSERT_TRUE(store->UpdateGroupWith(2, [](Group& g) -> common::Status {
    g.updatedAt = 99;
    g.id = 7;  // the id is not the caller's to change
    return {};
  }));
  // Finding the group under id 2 also shows that the 7 written by the callback was dropped.
  EXPECT_EQ(store->Group(2)->name, "renamed by the user");
  EXPECT_EQ(store->Group(2)->updatedAt, 99);
  EXPECT_EQ(onDisk().groups[1], *store->Group(2));

  // The callback changes its argument before refusing; the name must not reach the stored group.
  auto refused = store->UpdateGroupWith(2, [](Group& g) -> common::Status {
    g.name = "lost";
    return common::fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(store->Group(2)->name, "renamed by the user");

  // For an unknown group the callback must not run at all, so side effects in it cannot happen.
  bool called = false;
  auto missing = store->UpdateGroupWith(5, [&](Group&) -> common::Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), i18n::T("分组不存在"));
  EXPECT_FALSE(called);
}

TEST_F(StoreGroups, DeleteTheOnlyGroupLeavesANewDefaultGroup) {
  Data d;
  d.nextId = 6;
  d.groups = {group(5, "only")};
  // The node holds id 6, equal to nextId, so the replacement group below must get 7.
  d.profiles = {node(6, 5, "n")};
  d.currentGroupId = 5;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->DeleteGroup(5));
  const auto groups = store->Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, 7);
  EXPECT_EQ(groups[0].name, "默认分组");
  EXPECT_TRUE(groups[0].isDefault);
  EXPECT_EQ(store->CurrentGroupID(), 7);
  // Group id 0 lists the nodes of all groups, so this shows that the node went with its group and
  // was not left behind without one.
  EXPECT_TRUE(store->Profiles(0).empty());
  EXPECT_EQ(onDisk().groups, groups);
}

TEST_F(StoreGroups, DeleteGroupDropsItsNodesAndTheSelectionOnly) {
  Data d;
  d.nextId = 20;
  d.groups = {group(1, "a"), group(2, "b")};
  // Node 3 leaves with group 1 but is also a member of the chain in group 2, which must survive
  // the deletion unchanged.
  d.profiles = {node(3, 1, "x"), node(4, 2, "y"), chain(5, 2, "c", {4, 3})};
  d.selectedId = 3;
  // A value that differs from 0, so that a reset of the policy selection by mistake would show.
  d.selectedPolicy = 9;
  d.currentGroupId = 1;
  auto store = openWith(d);
  ASSERT_TRUE(store);

  ASSERT_TRUE(store->DeleteGroup(1));
  EXPECT_EQ(groupIds(store->Groups()), std::vector<std::int64_t>{2});
  EXPECT_EQ(idsOf(store->Profiles(0)), (std::vector<std::int64_t>{4, 5}));
  // The current group was the deleted one, and 2 is the only one left to take over.
  EXPECT_EQ(store->CurrentGroupID(), 2);
  const Data after = onDisk();
  EXPECT_EQ(after.selectedId, 0);
  EXPECT_EQ(after.selectedPolicy, 9);
  // The chain keeps the id of its removed member, which now reads as missing.
  const Profile c = *store->Profile(5);
  EXPECT_EQ(c.chain, (std::vector<std::int64_t>{4, 3}));
  const auto members = store->Members(c);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].id, 4);
  EXPECT_EQ(members[1].id, 0);

  // An unknown id is no error and still writes.
  fs::remove(profilesPath());
  EXPECT_TRUE(store->DeleteGroup(42));
  EXPECT_TRUE(fs::exists(profilesPath()));
}

TEST_F(StoreGroups, ReorderGroupsTakesNamedFirstSkippingUnknownAndRepeats) {
  Data d;
  d.nextId = 4;
  d.groups = {group(1, "a"), group(2, "b"), group(3, "c"), group(4, "d")};
  auto store = openWith(d);
  ASSERT_TRUE(store);
  // 3 is taken first, 99 matches nothing, 1 follows and the second 3 is skipped; 2 and 4 were not
  // named and keep their order behind them.
  ASSERT_TRUE(store->ReorderGroups({3, 99, 1, 3}));
  EXPECT_EQ(groupIds(store->Groups()), (std::vector<std::int64_t>{3, 1, 2, 4}));
  EXPECT_EQ(groupIds(onDisk().groups), (std::vector<std::int64_t>{3, 1, 2, 4}));
}

TEST_F(StoreGroups, SetCurrentGroup) {
  Data d;
  d.nextId = 2;
  d.groups = {group(1, "a"), group(2, "b")};
  d.currentGroupId = 1;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  // Removed so that the refused call can be seen not to save; the accepted call below has to write
  // the file anew before onDisk() reads it.
  fs::remove(profilesPath());
  auto missing = store->SetCurrentGroup(3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), i18n::T("分组不存在"));
  EXPECT_FALSE(fs::exists(profilesPath()));
  ASSERT_TRUE(store->SetCurrentGroup(2));
  EXPECT_EQ(store->CurrentGroupID(), 2);
  EXPECT_EQ(onDisk().currentGroupId, 2);
  EXPECT_FALSE(store->Group(3));
}

}  // namespace
}  // namespace corvane::store
