/*
 * Exercises Store::UpdateSettings against real files in a temporary directory: concurrent callers,
 * equality with SaveSettings, a refused change and a failed write. Each test looks at both the
 * settings in memory and the file, because the two can differ when a write fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_testing.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;
using namespace corvane::store::testing;

using StoreUpdateSettings = StoreTest;

// Four threads make 50 changes each, so the port must end at 10200. A lost update would lower that
// number or drop one of the ids, which are unique because i stays below 1000.
TEST_F(StoreUpdateSettings, ConcurrentCallersLoseNoChange) {
  auto store = open();
  ASSERT_TRUE(store);
  Settings start = store->Settings();
  start.mixedPort = 10000;
  ASSERT_TRUE(store->SaveSettings(start));

  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto st = store->UpdateSettings([&](Settings& s) {
          // Each change depends on what the others did before it.
          ++s.mixedPort;
          s.trayHiddenGroups.push_back(t * 1000 + i);
          return common::ok();
        });
        EXPECT_TRUE(st);
      }
    });
  }
  // Destroying the jthreads joins them, so no update is still running when the result is read.
  threads.clear();

  const Settings s = store->Settings();
  EXPECT_EQ(s.mixedPort, 10000 + kThreads * kRounds);
  std::vector<std::int64_t> ids = s.trayHiddenGroups;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kRounds));

  // Opening the store again takes the values from disk, showing that the file holds the final
  // state too.
  store.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Settings().mixedPort, s.mixedPort);
  EXPECT_EQ(reopened->Settings().trayHiddenGroups, s.trayHiddenGroups);
}

// The same change goes through both paths in separate directories, and the files must match in
// full, including the normalised port.
TEST_F(StoreUpdateSettings, WritesWhatSaveSettingsWouldWrite) {
  corvane::testing::TempDir other;
  auto a = open();
  auto opened = Store::Open(other.path());
  ASSERT_TRUE(a && opened);
  auto b = *opened;

  auto change = [](Settings& s) {
    s.mixedPort = 0;  // out of range: normalised back to the default
    s.routeMode = "global";
    s.remoteDns = "tls://dns.example";
  };
  ASSERT_TRUE(a->UpdateSettings([&](Settings& s) {
    change(s);
    return common::ok();
  }));
  Settings s = b->Settings();
  change(s);
  ASSERT_TRUE(b->SaveSettings(s));

  EXPECT_EQ(readText(settingsPath()), readText(other.path() / kSettingsFile));
  EXPECT_EQ(a->Settings().mixedPort, DefaultSettings().mixedPort);
  EXPECT_EQ(a->Settings().routeMode, "global");
}

// The callback edits a copy, so its change to 4444 vanishes with the error, and no file is
// created.
TEST_F(StoreUpdateSettings, RefusedChangeLeavesEverything) {
  auto store = open();
  ASSERT_TRUE(store);
  const Settings before = store->Settings();
  auto st = store->UpdateSettings([](Settings& s) -> common::Status {
    s.mixedPort = 4444;
    return common::fail("no");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no");
  EXPECT_EQ(store->Settings().mixedPort, before.mixedPort);
  EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(StoreUpdateSettings, FailedWriteStillChangesMemory) {
  auto store = open();
  ASSERT_TRUE(store);
  // A directory at the temporary path blocks the atomic write. The new settings are put in memory
  // before writing, so the caller gets an error although the change is in effect.
  fs::create_directory(common::atomicTempPath(dir_.path() / "settings.json"));
  auto st = store->UpdateSettings([](Settings& s) {
    s.mixedPort = 4444;
    return common::ok();
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(store->Settings().mixedPort, 4444);
  EXPECT_FALSE(fs::exists(settingsPath()));
}

}  // namespace
}  // namespace corvane::store
