// Many tasks on one store at once: readers, writers that change memory only
// (test results, countries, traffic), node and policy-group edits that write
// the file, settings updates, and flushes. Meant to run under
// ThreadSanitizer as well (a build with CORVANE_TSAN); it checks that the
// lock serialises every change and that each written file is whole.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_testing.h"

namespace corvane::store {
namespace {

using namespace corvane::store::testing;

using StoreStress = StoreTest;

TEST_F(StoreStress, ReadersWritersAndFlushesTogether) {
  Data d;
  d.nextId = 100;
  d.groups = {group(1, "a"), group(2, "b", "https://sub.example")};
  for (int i = 0; i < 40; ++i) d.profiles.push_back(node(10 + i, 1 + i % 2, "n" + std::to_string(i)));
  d.currentGroupId = 1;
  auto store = openWith(d);
  ASSERT_TRUE(store);

  constexpr int kReaders = 4;
  constexpr int kRounds = 40;
  std::atomic<bool> stop = false;
  std::atomic<long> reads = 0;
  std::atomic<int> failures = 0;

  std::vector<std::jthread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto all = store->Profiles(0);
        auto groups = store->Groups();
        auto settings = store->Settings();
        auto dups = store->FindDuplicates(0);
        auto dns = store->GroupDNS();
        auto policies = store->Policies();
        if (!store->ExportData()) ++failures;
        // Every snapshot is whole: 40 nodes, two groups.
        if (all.size() != 40 || groups.size() != 2 || settings.mixedPort == 0 || !dups.empty()) ++failures;
        for (const auto& p : all) {
          if (p.outbound.empty()) ++failures;
        }
        ++reads;
      }
    });
  }
  // Memory-only writer: the region function is replaced under the write lock.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 5; ++i) {
      store->SetRegionFunc([i](const Profile& p) { return std::to_string((p.id + i) % 7); });
    }
  });
  // Test workers and the traffic stream: results of nodes 30..49, traffic
  // of the same nodes (which no writer replaces whole).
  constexpr int kResultThreads = 3;
  constexpr int kResultRounds = kRounds * 10;
  for (int t = 0; t < kResultThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kResultRounds; ++i) {
        const std::int64_t id = 30 + (i + t) % 20;
        store->SetLatency(id, i % 5 ? i : -1, i % 5 ? "" : "timeout", 1000 + i, t % 2 ? "url" : "tcp");
        store->SetSpeed(id, i * 1000, "", 2000 + i);
        store->SetUnlock(id, {{"netflix", i % 2 ? "yes" : "no", "", ""}}, 3000 + i);
        store->SetCountry(id, i % 2 ? "JP" : "US", "192.0.2.1", "exit", 4000 + i);
        store->AddTraffic(id, 1, 2);
      }
    });
  }
  // Clearing results, selecting, and policy groups: all write the file.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!store->ClearResults({30 + i % 20, 31 + i % 20}, true, i % 2 == 0).ok()) ++failures;
      auto p = store->SavePolicy(Policy{.name = "p" + std::to_string(i), .match = "manual", .mode = "select"});
      if (!p.ok()) ++failures;
      if (!store->SetPolicySelected(p.value.id, 30 + i % 20)) ++failures;
      if (!store->SetSelectedPolicy(p.value.id)) ++failures;
      if (!store->SetSelected(10 + i % 20)) ++failures;
      if (!store->UpdateSettings([i](Settings& s) {
            s.trayHiddenGroups.push_back(i);
            return common::ok();
          })) {
        ++failures;
      }
    }
  });
  // Writers that change nodes and write the file.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto p = store->Profile(10 + i % 20);
      if (!p) {
        ++failures;
        continue;
      }
      p->latency = i + 1;
      if (!store->SaveProfile(*p).ok()) ++failures;
      if (!store->SortGroup(1 + i % 2, i % 3 ? "latency" : "region", i % 2 ? "asc" : "desc")) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!store->Flush()) ++failures;
      Settings s = store->Settings();
      s.mixedPort = 2000 + i;
      if (!store->SaveSettings(s)) ++failures;
    }
  });

  // Let the writers finish, then stop the readers.
  for (std::size_t i = kReaders; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.clear();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(store->Flush());
  const Data after = onDisk();
  EXPECT_EQ(after.profiles.size(), 40u);
  EXPECT_EQ(store->Settings().mixedPort, 2000 + kRounds - 1);
  EXPECT_EQ(store->Policies().size(), static_cast<std::size_t>(kRounds));
  std::int64_t upload = 0;
  std::int64_t download = 0;
  for (const auto& p : after.profiles) {
    upload += p.upload;
    download += p.download;
  }
  EXPECT_EQ(upload, kResultThreads * kResultRounds);
  EXPECT_EQ(download, 2 * kResultThreads * kResultRounds);
  const auto profiles = store->Profiles(0);
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Profiles(0), profiles);
}

}  // namespace
}  // namespace corvane::store
