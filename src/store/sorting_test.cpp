/*
 * Checks ordering and duplicate detection in two layers: the free functions are called directly on
 * small hand-built lists, then the same rules run through a Store opened on a prepared Data.
 * Results are largely compared as lists of ids, so one expectation shows both which nodes remain
 * and where they stand. The store tests look at the store and at the file on disk; where it
 * matters whether an operation saved, they delete the file first and look for it afterwards. The
 * duplicate cases rely on equal names giving equal outbounds, because node() derives the server
 * from the name.
 */
#include "store/sorting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "store/store_testing.h"

namespace corvane::store {
namespace {

using namespace corvane::store::testing;
using common::json;

// ---- NaturalCompare ------------------------------------------------------------

TEST(NaturalCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // In "a1b" against "a01c" the runs 1 and 01 are equal but of different length, so b against c
  // decides. In "香港 02" against "香港 1" the number 2 beats 1 although its text begins with 0.
  const Case cases[] = {
      {"node2", "node10", -1},
      {"node10", "node2", 1},
      {"Node 07", "node 7", 0},
      {"node007", "node7", 0},
      {"a0", "a", 1},
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"abc", "ABD", -1},
      {"\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK 1", "HK 1", 0},         // flag and space ignored
      {"  \t\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 b", "a", 1},           // any mix, repeatedly
      {"\xE3\x80\x80x", "x", 0},                                    // ideographic space
      {"99999999999999999999999", "100000000000000000000000", -1},  // longer run is larger, no overflow
      {"x123456789012345678901234567890", "x123456789012345678901234567891", -1},
      {"a1b", "a01c", -1},
      {"Ä", "ä", 0},          // Unicode lower-casing
      {"a\xFF", "a\xFE", 0},  // invalid bytes are one character each (U+FFFD)
      {"a\xFF", "a", 1},
      {"b", "a9", 1},
      {"1", "a", -1},  // '1' < 'a'
      {"香港 02", "香港 1", 1},
      {"日本", "香港", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NaturalCompare(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    // The swapped call has to give the opposite sign, since a sort needs an order that does not
    // depend on which side a text stands.
    EXPECT_EQ(NaturalCompare(c.b, c.a), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

// ---- sortProfiles ---------------------------------------------------------------

Profile withLatency(std::int64_t id, std::int64_t latency) {
  Profile p = node(id, 1, "n" + std::to_string(id));
  p.latency = latency;
  return p;
}

Profile withSpeed(std::int64_t id, std::int64_t speed, std::int64_t at, std::string error = {}) {
  Profile p = node(id, 1, "n" + std::to_string(id));
  p.speed = speed;
  p.speedAt = at;
  p.speedError = std::move(error);
  return p;
}

// Takes the list by value, so the cases can reuse one const fixture although sortProfiles reorders
// its argument. By default there is neither a subscription order nor a region function.
std::vector<std::int64_t> sorted(std::vector<Profile> nodes, std::string_view by, std::string_view dir,
                                 const Group* g = nullptr, const RegionFunc& region = nullptr) {
  sortProfiles(nodes, g, by, dir, region);
  return idsOf(nodes);
}

TEST(SortProfiles, LatencyTable) {
  // ids 1..4 with latencies 120, 0 (untested), -1 (failed), 80.
  const std::vector<Profile> nodes = {withLatency(1, 120), withLatency(2, 0), withLatency(3, -1), withLatency(4, 80)};
  struct Case {
    const char* dir;
    std::vector<std::int64_t> want;
  };
  // Only 80 (id 4) and 120 (id 1) change places with the direction; untested 2 and failed 3 stay
  // behind them. An empty or unknown direction gives ascending ids, since there is no group.
  const Case cases[] = {
      {"asc", {4, 1, 2, 3}},
      {"desc", {1, 4, 2, 3}},
      {"", {1, 2, 3, 4}},
      {"sideways", {1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(nodes, "latency", c.dir), c.want) << c.dir;

  // Equal keys keep the base order, in both directions.
  const std::vector<Profile> ties = {withLatency(5, 50), withLatency(2, -1), withLatency(3, 50), withLatency(1, -1),
                                     withLatency(4, 0)};
  // The base order is 1 to 5. Nodes 3 and 5 tie at 50, 4 is untested, 1 and 2 failed, so both
  // directions give the same list.
  EXPECT_EQ(sorted(ties, "latency", "asc"), (std::vector<std::int64_t>{3, 5, 4, 1, 2}));
  EXPECT_EQ(sorted(ties, "latency", "desc"), (std::vector<std::int64_t>{3, 5, 4, 1, 2}));
}

TEST(SortProfiles, SpeedTable) {
  const std::vector<Profile> nodes = {
      withSpeed(1, 500, 100),          // measured
      withSpeed(2, 0, 100),            // no speed
      withSpeed(3, 900, 100, "boom"),  // failed: no key
      withSpeed(4, 100, 100),          // measured
      withSpeed(5, 700, 0),            // never timed: no key
      withSpeed(6, 900, 100),          // measured
  };
  // Usable speeds are 100, 500 and 900 for ids 4, 1 and 6. Nodes 3 and 5 carry 900 and 700, but
  // one has an error and the other no time, so they follow with node 2 in id order.
  EXPECT_EQ(sorted(nodes, "speed", "asc"), (std::vector<std::int64_t>{4, 1, 6, 2, 3, 5}));
  EXPECT_EQ(sorted(nodes, "speed", "desc"), (std::vector<std::int64_t>{6, 1, 4, 2, 3, 5}));
}

TEST(SortProfiles, TextKeys) {
  std::vector<Profile> nodes = {
      node(1, 1, "Node 07", "Hysteria2"),
      node(2, 1, "node10", "VLESS"),
      node(3, 1, "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 node2", "trojan"),
      node(4, 1, "node 7", "trojan"),
  };
  // Names 1 and 4 are equal in natural order. Both have a space after "node", which is below the
  // digit 2, so they come before "node2" despite the 7; "node10" is last because 10 exceeds 2.
  EXPECT_EQ(sorted(nodes, "name", "asc"), (std::vector<std::int64_t>{1, 4, 3, 2}));
  // "desc" reverses the whole comparison; equal names keep the base order.
  EXPECT_EQ(sorted(nodes, "name", "desc"), (std::vector<std::int64_t>{2, 3, 1, 4}));
  // Types are compared in lower case: by raw bytes "VLESS" would precede "trojan".
  EXPECT_EQ(sorted(nodes, "type", "asc"), (std::vector<std::int64_t>{1, 3, 4, 2}));
  EXPECT_EQ(sorted(nodes, "type", "desc"), (std::vector<std::int64_t>{2, 3, 4, 1}));
  EXPECT_EQ(sorted(nodes, "unknown", "asc"), (std::vector<std::int64_t>{1, 2, 3, 4}));

  // Servers: host:port, compared naturally.
  std::vector<Profile> servers = {node(1, 1, "s10"), node(2, 1, "s9"), node(3, 1, "s9", "vless", 80)};
  // Ids 2 and 3 share a host, so the port decides, and as numbers 80 is below 443; a byte
  // comparison would put 443 first.
  EXPECT_EQ(sorted(servers, "server", "asc"), (std::vector<std::int64_t>{3, 2, 1}));
}

TEST(SortProfiles, BaseOrderIsSubscriptionOrderThenIds) {
  Group g = group(1, "sub", "https://sub.example");
  // Id 99 has no node, and nodes 2 and 9 are not listed; these two follow the listed ones by id.
  g.subOrder = {7, 3, 99, 5};
  const std::vector<Profile> nodes = {node(5, 1, "e"), node(9, 1, "a"), node(3, 1, "c"), node(2, 1, "b"),
                                      node(7, 1, "d")};
  EXPECT_EQ(sorted(nodes, "", "", &g), (std::vector<std::int64_t>{7, 3, 5, 2, 9}));
  // A key without a direction gives the base order too.
  EXPECT_EQ(sorted(nodes, "name", "", &g), (std::vector<std::int64_t>{7, 3, 5, 2, 9}));
  EXPECT_EQ(sorted(nodes, "", "", nullptr), (std::vector<std::int64_t>{2, 3, 5, 7, 9}));
}

TEST(SortProfiles, RegionIsWorkedOutOncePerNode) {
  std::vector<Profile> nodes = {node(1, 1, "a"), node(2, 1, "b"), node(3, 1, "c"), node(4, 1, "d")};
  const std::map<std::int64_t, std::string> regions = {{1, "US"}, {2, ""}, {3, "HK"}, {4, "JP"}};
  int calls = 0;
  RegionFunc region = [&](const Profile& p) {
    ++calls;
    return regions.at(p.id);
  };
  EXPECT_EQ(sorted(nodes, "region", "asc", nullptr, region), (std::vector<std::int64_t>{3, 4, 1, 2}));
  // One call for each of the four nodes; a call inside the comparison would make more. It is
  // checked here because the next sort adds to the counter.
  EXPECT_EQ(calls, 4);
  // Nodes without region come first when descending.
  EXPECT_EQ(sorted(nodes, "region", "desc", nullptr, region), (std::vector<std::int64_t>{2, 1, 4, 3}));
  // Without a region function the base order stays.
  EXPECT_EQ(sorted({nodes[3], nodes[0], nodes[2]}, "region", "asc"), (std::vector<std::int64_t>{1, 3, 4}));
}

// ---- DupKey and DedupeList ---------------------------------------------------------

TEST(DupKey, CanonicalOutboundWithoutTag) {
  Profile a = node(1, 1, "a");
  Profile b = node(2, 1, "other name");
  b.outbound = outboundOf({{"server_port", 443.0}, {"tag", "x"}, {"server", "a.example"}, {"type", "vless"}});
  EXPECT_FALSE(DupKey(a).empty());
  EXPECT_EQ(DupKey(a), DupKey(b));  // tag ignored, 443 == 443.0, key order free
  EXPECT_EQ(DupKey(a).rfind("vless|", 0), 0u);

  Profile otherType = a;
  // The outbound is the same as before; only the profile's own type differs, which is why the key
  // starts with it.
  otherType.type = "trojan";
  EXPECT_NE(DupKey(a), DupKey(otherType));

  EXPECT_EQ(DupKey(chain(3, 1, "c", {1})), "");
  Profile emptyOutbound = a;
  emptyOutbound.outbound = outboundOf(json::object());
  EXPECT_EQ(DupKey(emptyOutbound), "");
  emptyOutbound.outbound = nullptr;
  EXPECT_EQ(DupKey(emptyOutbound), "");
}

TEST(DedupeList, KeepsFirstOfEachKeyAndEveryEmptyKey) {
  Profile a = node(1, 1, "a");
  Profile a2 = node(2, 1, "a");
  Profile b = node(3, 1, "b");
  Profile e1 = node(4, 1, "e1");
  e1.outbound = outboundOf(json::object());
  Profile e2 = e1;
  e2.id = 5;
  Profile c1 = chain(6, 1, "c", {1});
  Profile c2 = chain(7, 1, "c", {1});
  // Only a2 goes. e1 and e2 have the same empty outbound and c1 and c2 the same members, yet all
  // four stay because their keys are empty.
  EXPECT_EQ(idsOf(DedupeList({a, e1, a2, b, e2, c1, c2})), (std::vector<std::int64_t>{1, 4, 3, 5, 6, 7}));
}

// ---- Store operations -------------------------------------------------------------

using StoreSort = StoreTest;

// Group 1 fills positions 0, 2 and 4 and group 2 positions 1 and 3, so a sort that disturbed the
// other group would show. The subscription order 12, 11, 10 is the reverse of the ids, which tells
// it apart from plain id order.
Data sortFixture() {
  Data d;
  d.nextId = 20;
  Group sub = group(1, "sub", "https://sub.example");
  sub.subOrder = {12, 11, 10};
  sub.manualOrder = true;
  d.groups = {sub, group(2, "manual")};
  d.profiles = {node(10, 1, "b"), node(20, 2, "z"), node(11, 1, "c"), node(21, 2, "y"), node(12, 1, "a")};
  d.profiles[0].latency = 120;
  d.profiles[2].latency = 0;
  d.profiles[4].latency = 80;
  d.currentGroupId = 1;
  return d;
}

TEST_F(StoreSort, SortGroupMovesOnlyTheGroupsPlacesAndSaves) {
  auto store = openWith(sortFixture());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SortGroup(1, "latency", "asc"));
  // Latencies 80, 120 and untested put 12, 10, 11 into the three places of group 1; 20 and 21 keep
  // theirs.
  EXPECT_EQ(idsOf(store->Profiles(0)), (std::vector<std::int64_t>{12, 20, 10, 21, 11}));
  const Group g = *store->Group(1);
  EXPECT_EQ(g.sortBy, "latency");
  EXPECT_EQ(g.sortDir, "asc");
  EXPECT_TRUE(g.manualOrder);
  EXPECT_EQ(idsOf(onDisk().profiles), (std::vector<std::int64_t>{12, 20, 10, 21, 11}));

  // "default" with a direction: no key, no direction, the subscription's
  // order, and a subscription group follows its subscription again.
  ASSERT_TRUE(store->SortGroup(1, "default", "desc"));
  EXPECT_EQ(idsOf(store->Profiles(1)), (std::vector<std::int64_t>{12, 11, 10}));
  EXPECT_EQ(store->Group(1)->sortBy, "");
  EXPECT_EQ(store->Group(1)->sortDir, "");
  EXPECT_FALSE(store->Group(1)->manualOrder);

  // A key without a direction: base order, empty direction stored.
  ASSERT_TRUE(store->SortGroup(2, "name", ""));
  EXPECT_EQ(idsOf(store->Profiles(2)), (std::vector<std::int64_t>{20, 21}));
  EXPECT_EQ(store->Group(2)->sortBy, "name");
  EXPECT_EQ(store->Group(2)->sortDir, "");
  EXPECT_FALSE(store->Group(2)->manualOrder);  // a manual group's flag is not touched

  ASSERT_TRUE(store->SortGroup(2, "name", "asc"));
  EXPECT_EQ(idsOf(store->Profiles(2)), (std::vector<std::int64_t>{21, 20}));
}

TEST_F(StoreSort, RegionSortWithoutFunctionKeepsBaseOrderButStoresTheKey) {
  auto store = openWith(sortFixture());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SortGroup(1, "region", "asc"));
  EXPECT_EQ(idsOf(store->Profiles(1)), (std::vector<std::int64_t>{12, 11, 10}));
  EXPECT_EQ(store->Group(1)->sortBy, "region");

  std::atomic<int> calls = 0;
  store->SetRegionFunc([&](const Profile& p) {
    ++calls;
    return p.name == "c" ? std::string("HK") : std::string("US");
  });
  ASSERT_TRUE(store->SortGroup(1, "region", "asc"));
  EXPECT_EQ(idsOf(store->Profiles(1)), (std::vector<std::int64_t>{11, 12, 10}));
  // The callback is called only for the nodes of the sorted group, not for 20 and 21.
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(StoreSort, UnknownGroupStillSavesAndSortAfterTestChoices) {
  auto store = openWith(sortFixture());
  ASSERT_TRUE(store);
  std::filesystem::remove(profilesPath());
  ASSERT_TRUE(store->SortGroup(99, "name", "asc"));
  EXPECT_TRUE(std::filesystem::exists(profilesPath()));
  EXPECT_EQ(idsOf(store->Profiles(0)), (std::vector<std::int64_t>{10, 20, 11, 21, 12}));

  std::filesystem::remove(profilesPath());
  ASSERT_TRUE(store->SortAfterTest(1, "none"));
  EXPECT_FALSE(std::filesystem::exists(profilesPath()));  // nothing done

  ASSERT_TRUE(store->SortAfterTest(1, "latency"));
  EXPECT_EQ(idsOf(store->Profiles(1)), (std::vector<std::int64_t>{12, 10, 11}));
  EXPECT_EQ(store->Group(1)->sortDir, "asc");
  ASSERT_TRUE(store->SortAfterTest(1, "default"));
  EXPECT_EQ(idsOf(store->Profiles(1)), (std::vector<std::int64_t>{12, 11, 10}));
  EXPECT_EQ(store->Group(1)->sortBy, "");
}

// ---- Duplicates -----------------------------------------------------------------

using StoreDuplicates = StoreTest;

TEST_F(StoreDuplicates, ManualGroupWinsUnlessTheSubscriptionNodeIsPreferred) {
  Data d;
  d.nextId = 10;
  d.groups = {group(1, "sub", "https://sub.example"), group(2, "manual")};
  d.profiles = {node(3, 1, "same"), node(4, 2, "same"), node(5, 1, "alone"), node(6, 99, "same")};
  auto store = openWith(d);
  ASSERT_TRUE(store);

  auto sets = store->FindDuplicates(0);
  ASSERT_EQ(sets.size(), 1u);
  // Node 3 comes first in the list, but a group without a URL outranks a subscription group.
  EXPECT_EQ(sets[0].keep.id, 4);
  EXPECT_EQ(idsOf(sets[0].drop), std::vector<std::int64_t>{3});  // node 6 has no group: no candidate
  EXPECT_FALSE(sets[0].running);

  // Passing 3 gives that node rank 0, which beats the manual group's rank 1.
  sets = store->FindDuplicates(3);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].keep.id, 3);
  EXPECT_EQ(idsOf(sets[0].drop), std::vector<std::int64_t>{4});
  EXPECT_TRUE(sets[0].running);

  auto text = toJsonText(sets[0]);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"running\":true"), std::string::npos);
}

TEST_F(StoreDuplicates, DeleteRemapsChainsPoliciesPicksAndTheSelection) {
  Data d;
  d.nextId = 30;
  d.groups = {group(1, "sub", "https://sub.example"), group(2, "manual")};
  d.profiles = {
      node(3, 1, "a"),
      node(4, 2, "a"),  // 4 stays (manual group)
      node(5, 1, "b"),
      node(6, 1, "b"),
      node(7, 1, "b"),  // 5 stays (first of rank 2)
      chain(8, 2, "chain", {3, 6, 4, 9}),
      node(9, 2, "unique"),
  };
  Policy p;
  p.id = 20;
  p.members = {3, 4, 7, 9, 5};
  p.selected = 7;
  Policy q;
  q.id = 21;
  q.members = {9};
  q.selected = 3;
  d.policies = {p, q};
  d.selectedId = 6;
  auto store = openWith(d);
  ASSERT_TRUE(store);

  auto removed = store->DeleteDuplicates(0);
  ASSERT_TRUE(removed.ok());
  // The selected node 6 is preferred, so it stays and 5 and 7 go.
  EXPECT_EQ(removed.value, 3);
  const Data after = onDisk();
  EXPECT_EQ(idsOf(after.profiles), (std::vector<std::int64_t>{4, 6, 8, 9}));
  // 3 becomes 4 and 6 stays; the chain is not thinned out, so 4 appears twice.
  EXPECT_EQ(after.profiles[2].chain, (std::vector<std::int64_t>{4, 6, 4, 9}));
  // Mapped, the list reads 4, 4, 6, 9, 6; each id is kept where it first appears.
  EXPECT_EQ(after.policies[0].members, (std::vector<std::int64_t>{4, 6, 9}));
  EXPECT_EQ(after.policies[0].selected, 6);
  EXPECT_EQ(after.policies[1].selected, 4);
  EXPECT_EQ(after.selectedId, 6);

  // Nothing left to remove: nothing is written.
  std::filesystem::remove(profilesPath());
  // No key occurs twice any more, so the call returns before the save.
  removed = store->DeleteDuplicates(0);
  EXPECT_TRUE(removed.ok());
  EXPECT_EQ(removed.value, 0);
  EXPECT_FALSE(std::filesystem::exists(profilesPath()));
}

TEST_F(StoreDuplicates, DroppedSelectionFollowsItsKeptTwin) {
  Data d;
  d.nextId = 10;
  d.groups = {group(1, "sub", "https://sub.example"), group(2, "manual")};
  d.profiles = {node(3, 1, "a"), node(4, 2, "a")};
  // With no preference given, the selected node 3 would itself be the one kept.
  d.selectedId = 3;
  auto store = openWith(d);
  ASSERT_TRUE(store);
  // The running core uses node 4, so 4 is preferred over the selection.
  auto removed = store->DeleteDuplicates(4);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value, 1);
  // Node 3 is gone, so the selection moves to 4 by the same id mapping that chains and policies
  // use.
  EXPECT_EQ(onDisk().selectedId, 4);
}

}  // namespace
}  // namespace corvane::store
