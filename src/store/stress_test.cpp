// Many tasks on one store at once: readers, writers that change memory only,
// node edits that write the file, and flushes. Meant to run under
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
        // Every snapshot is whole: 40 nodes, two groups.
        if (all.size() != 40 || groups.size() != 2 || settings.mixedPort == 0 || !dups.empty()) ++failures;
        for (const auto& p : all) {
          if (!p.outbound || p.outbound->empty()) ++failures;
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
  // Writers that change nodes and write the file.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto p = store->Profile(10 + i % 40);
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
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Profiles(0), store->Profiles(0));
}

}  // namespace
}  // namespace corvane::store
