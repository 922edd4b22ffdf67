/*
 * Checks that test results, countries and traffic change in memory without touching the disk,
 * while clearing results and making a selection write the node file at once. The fixture deletes
 * the node file after opening the store, so the file's presence shows that a write took place; a
 * test that has caused a write deletes it again before its next check. Values set in memory reach
 * the file with the next write, which the tests bring about with Flush.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "i18n/i18n.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using namespace corvane::store::testing;

// Two groups, nodes 10..13 in group 1, a chain and an information entry,
// one policy group (id 30).
Data sample() {
  Data d;
  // Above the highest id below, 30, so the counter needs no raising when the store opens.
  d.nextId = 40;
  d.groups = {group(1, "manual"), group(2, "sub", "https://sub.example/a")};
  // Node 13 is an information entry because of its name; 14 has a similar name but is a chain. The
  // order matters, as tests read nodes 10 and 11 as profiles[0] and profiles[1].
  d.profiles = {node(10, 1, "a"), node(11, 1, "b"), node(12, 2, "c"), node(13, 2, "剩余流量：10 GB"),
                chain(14, 1, "官网 chain", {10, 12})};
  d.currentGroupId = 1;
  Policy p;
  p.id = 30;
  p.name = "auto";
  p.mode = "auto";
  d.policies.push_back(p);
  return d;
}

class StoreResults : public StoreTest {
 protected:
  void SetUp() override {
    store_ = openWith(sample());
    ASSERT_TRUE(store_);
    // From here on, any node-file write makes the file appear again.
    fs::remove(profilesPath());
  }

  // Tells that the file was written at least once since it was last removed, not how often.
  bool written() const { return fs::exists(profilesPath()); }

  // An unknown id marks the test failed and yields an empty Profile, so the caller's checks can go
  // on.
  Profile stored(std::int64_t id) {
    auto p = store_->Profile(id);
    EXPECT_TRUE(p) << id;
    return p.value_or(Profile{});
  }

  std::shared_ptr<Store> store_;
};

TEST_F(StoreResults, SettersChangeMemoryOnlyAndIgnoreUnknownIds) {
  store_->SetLatency(10, 120, "", 1000, "url");
  store_->SetSpeed(10, 5'000'000, "", 1001);
  store_->SetUnlock(10, {{"netflix", "yes", "US", ""}, {"openai", "no", "", "blocked"}}, 1002);
  store_->SetCountry(10, "JP", "203.0.113.5", "exit", 1003);
  store_->AddTraffic(10, 100, 200);
  store_->AddTraffic(10, 1, 2);
  // 0 is the id that stands for no selection and 99 is simply not in the sample; neither finds a
  // node, so the setters return without a change.
  for (std::int64_t unknown : {0, 99}) {
    store_->SetLatency(unknown, 1, "x", 1, "tcp");
    store_->SetSpeed(unknown, 1, "x", 1);
    store_->SetUnlock(unknown, {{"x", "yes", "", ""}}, 1);
    store_->SetCountry(unknown, "US", "x", "server", 1);
    store_->AddTraffic(unknown, 1, 1);
  }
  EXPECT_FALSE(written());

  const Profile p = stored(10);
  EXPECT_EQ(p.latency, 120);
  EXPECT_EQ(p.testedAt, 1000);
  EXPECT_EQ(p.latencyKind, "url");
  EXPECT_EQ(p.speed, 5'000'000);
  EXPECT_EQ(p.speedAt, 1001);
  ASSERT_EQ(p.unlock.size(), 2u);
  EXPECT_EQ(p.unlock[1].note, "blocked");
  EXPECT_EQ(p.unlockAt, 1002);
  EXPECT_EQ(p.country, "JP");
  EXPECT_EQ(p.countryIp, "203.0.113.5");
  EXPECT_EQ(p.countrySource, "exit");
  EXPECT_EQ(p.countryAt, 1003);
  // Traffic adds up, 100 + 1 and 200 + 2, whereas the other setters replace what was there.
  EXPECT_EQ(p.upload, 101);
  EXPECT_EQ(p.download, 202);
  // The neighbouring node still equals the sample, so none of the calls reached the wrong entry.
  EXPECT_EQ(stored(11), sample().profiles[1]);

  // A new result replaces the old one; an empty error text clears it.
  store_->SetLatency(10, -1, "timeout", 2000, "tcp");
  EXPECT_EQ(stored(10).latencyError, "timeout");
  store_->SetLatency(10, 80, "", 2001, "url");
  EXPECT_EQ(stored(10).latencyError, "");
  EXPECT_EQ(stored(10).latency, 80);

  // The next write carries the results.
  ASSERT_TRUE(store_->Flush());
  const Data d = onDisk();
  EXPECT_EQ(d.profiles[0].latency, 80);
  EXPECT_EQ(d.profiles[0].country, "JP");
  EXPECT_EQ(d.profiles[0].upload, 101);
}

// The second call would take upload to kMax + 5 and download to kMax + 1; both stop at kMax
// instead of wrapping to a negative number.
TEST_F(StoreResults, TrafficStopsAtTheLargestValue) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  store_->AddTraffic(10, kMax - 5, kMax);
  store_->AddTraffic(10, 10, 1);
  EXPECT_EQ(stored(10).upload, kMax);
  EXPECT_EQ(stored(10).download, kMax);
  // Negative amounts add nothing.
  store_->AddTraffic(11, 50, 60);
  // Neither amount is positive, so AddTraffic returns before it looks for the node.
  store_->AddTraffic(11, -20, -kMax);
  EXPECT_EQ(stored(11).upload, 50);
  EXPECT_EQ(stored(11).download, 60);
}

// A node counts once if at least one of the requested kinds had something to clear, and a count of
// 0 must leave the file unwritten.
TEST_F(StoreResults, ClearResultsCountsChangedNodesAndWritesOnlyThen) {
  struct Case {
    const char* name;
    bool latency, speed;
    std::vector<std::int64_t> ids;
    int count;
  };
  // In the first row nodes 10 and 11 have a latency result, 12 has none and 99 does not exist,
  // which gives 2. The last row names nodes with results, but without a flag nothing is cleared.
  const Case cases[] = {
      // Node 10 has a failed latency result, node 11 both kinds, 12 none.
      {"latency only", true, false, {10, 11, 12, 99}, 2},
      {"speed only", false, true, {10, 11, 12}, 1},
      {"both count once", true, true, {11}, 1},
      {"repeated id counts once", true, true, {11, 11, 10, 10}, 2},
      {"no results", true, true, {12, 99}, 0},
      {"no flags", false, false, {10, 11}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew on every pass, because the case before may have cleared them.
    store_->SetLatency(10, -1, "timeout", 500, "url");
    store_->SetLatency(11, 90, "", 501, "tcp");
    store_->SetSpeed(11, 0, "reset", 0);  // an error alone is a result
    store_->SetCountry(11, "DE", "198.51.100.7", "server", 502);
    store_->AddTraffic(11, 7, 8);
    fs::remove(profilesPath());

    auto cleared = store_->ClearResults(c.ids, c.latency, c.speed);
    ASSERT_TRUE(cleared.ok()) << cleared.status.error().message();
    EXPECT_EQ(cleared.value, c.count);
    // With nothing changed, ClearResults returns before the save.
    EXPECT_EQ(written(), c.count > 0);

    auto named = [&](std::int64_t id) { return std::find(c.ids.begin(), c.ids.end(), id) != c.ids.end(); };
    const Profile a = stored(10);
    const Profile b = stored(11);
    // Every latency field was set to something else above except the empty kind of error check for
    // other nodes, so the comparison catches a result wrongly kept as well as one wrongly cleared.
    EXPECT_EQ(a.latency == 0 && a.latencyError.empty() && a.latencyKind.empty() && a.testedAt == 0,
              c.latency && named(10));
    EXPECT_EQ(b.speedError.empty(), c.speed && named(11));
    // Countries and traffic stay.
    EXPECT_EQ(b.country, "DE");
    // Traffic grows by 7 with each pass, so only its being above zero is checked.
    EXPECT_GT(b.upload, 0);
  }
}

TEST_F(StoreResults, ClearedLatencyIsWrittenOnceByClearResults) {
  store_->SetLatency(10, -1, "dial failed", 700, "url");
  EXPECT_FALSE(written());
  auto cleared = store_->ClearResults({10}, true, false);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared.value, 1);
  // Read without a Flush: ClearResults has saved the document itself.
  const Data d = onDisk();
  EXPECT_EQ(d.profiles[0].latency, 0);
  EXPECT_EQ(d.profiles[0].latencyError, "");
  EXPECT_EQ(d.profiles[0].latencyKind, "");
  EXPECT_EQ(d.profiles[0].testedAt, 0);
}

// Unlike SetEncryption, ClearResults does not roll back: after a failed write the results stay
// cleared in memory and the count is still returned beside the error.
TEST_F(StoreResults, ClearResultsReportsAFailedWriteWithItsCount) {
  store_->SetSpeed(12, 1000, "", 5);
  // A directory at the temporary path makes the save fail.
  fs::create_directory(common::atomicTempPath(dir_.path() / "profiles.json"));
  auto cleared = store_->ClearResults({12}, false, true);
  EXPECT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.value, 1);
  EXPECT_EQ(stored(12).speed, 0);
}

TEST_F(StoreResults, SelectionOfNodesAndPolicyGroups) {
  EXPECT_EQ(store_->SelectedID(), 0);
  EXPECT_EQ(store_->SelectedPolicy(), 0);

  ASSERT_TRUE(store_->SetSelected(11));
  EXPECT_EQ(store_->SelectedID(), 11);
  EXPECT_TRUE(written());

  // Choosing a policy group leaves the node; choosing a node ends the
  // policy group's use.
  ASSERT_TRUE(store_->SetSelectedPolicy(30));
  EXPECT_EQ(store_->SelectedPolicy(), 30);
  EXPECT_EQ(store_->SelectedID(), 11);
  ASSERT_TRUE(store_->SetSelected(10));
  EXPECT_EQ(store_->SelectedPolicy(), 0);
  // The stored id itself is 0, so the answer above does not come merely from SelectedPolicy hiding
  // an id that names no group.
  EXPECT_EQ(onDisk().selectedPolicy, 0);

  // A chain whose name looks like an information entry is a node.
  ASSERT_TRUE(store_->SetSelected(14));
  EXPECT_EQ(store_->SelectedID(), 14);
  // 0 skips the node lookup and clears the selection.
  ASSERT_TRUE(store_->SetSelected(0));
  EXPECT_EQ(store_->SelectedID(), 0);
}

TEST_F(StoreResults, RefusedSelectionsChangeAndWriteNothing) {
  ASSERT_TRUE(store_->SetSelected(10));
  ASSERT_TRUE(store_->SetSelectedPolicy(30));
  // The two selections above have written the file; without this, written() would be true whatever
  // the refused calls did.
  fs::remove(profilesPath());

  struct Case {
    const char* name;
    common::Status status;
    const char* message;
  };
  // The calls run while the array is being built, so all three refusals are over before the first
  // check.
  Case cases[] = {
      {"unknown node", store_->SetSelected(99), "节点不存在"},
      {"information entry", store_->SetSelected(13), "这是订阅里的信息条目，不是节点"},
      {"unknown policy group", store_->SetSelectedPolicy(31), "分组代理不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().message(), i18n::T(c.message));
  }
  EXPECT_EQ(store_->SelectedID(), 10);
  EXPECT_EQ(store_->SelectedPolicy(), 30);
  EXPECT_FALSE(written());
}

TEST_F(StoreResults, SelectedPolicyNamingNoPolicyGroupReadsAsNone) {
  ASSERT_TRUE(store_->SetSelectedPolicy(30));
  ASSERT_TRUE(store_->DeletePolicy(30));
  // Holds whether or not DeletePolicy resets the stored id, because SelectedPolicy looks the id up
  // among the existing groups.
  EXPECT_EQ(store_->SelectedPolicy(), 0);

  // A file whose selectedPolicy names nothing keeps the id.
  Data d = sample();
  d.selectedPolicy = 77;
  store_.reset();
  auto reopened = openWith(d);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->SelectedPolicy(), 0);
  ASSERT_TRUE(reopened->Flush());
  // Reading the selection does not correct it: the id that names nothing is written back
  // unchanged.
  EXPECT_EQ(onDisk().selectedPolicy, 77);
}

}  // namespace
}  // namespace corvane::store
