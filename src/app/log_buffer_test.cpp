/*
 * Checks LogBuffer's line counting, batching, clearing and sink calls. Apart from the
 * empty-snapshot test, the tests run on a fake clock, so a batch can fall due only when a test
 * advances the time. Appended lines pass through the ring and, once the delay has elapsed, reach a
 * collector that stores batches for comparison. The last test adds real writer threads and checks
 * the sums afterwards, because the split into batches then varies from run to run.
 */
#include "app/log_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// Both ends are included, so numbered(8, 12) gives five lines; a `from` above `to` gives an empty
// list.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

// The callback captures `this`, so the collector has to stay in place for as long as the buffer
// may deliver a batch to it.
struct Batches {
  std::mutex mu;
  std::vector<LogBatch> got;
  LogBuffer::FlushFunc func() {
    return [this](const LogBatch& b) {
      std::lock_guard lock(mu);
      got.push_back(b);
    };
  }
};

// A buffer on a fake clock whose batches are collected.
struct Watched {
  // The callback is set in the body because `batches` is declared last and exists only once the
  // member initialisers are done. The clock comes before `logs`, which takes a reference to it.
  // Tests unpack the members by position, so a new order here would also swap the names there.
  explicit Watched(std::size_t max) : logs(max, clock) { logs.setOnFlush(batches.func()); }
  testing::FakeClock clock;
  LogBuffer logs;
  Batches batches;
};

TEST(LogBufferTest, KeepsTheLastLinesAndCountsAll) {
  testing::FakeClock clock;
  LogBuffer logs(2000, clock);
  for (const auto& line : numbered(1, 2001)) logs.Append(line);
  LogBatch snap = logs.Snapshot();
  EXPECT_EQ(snap.lines, numbered(2, 2001));
  EXPECT_EQ(snap.next, 2001);
}

TEST(LogBufferTest, LinesWithinTheDelayLeaveAsOneBatch) {
  Watched fx(2000);
  auto& [clock, logs, batches] = fx;
  for (const auto& line : numbered(1, 1000)) logs.Append(line);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(199ms);
  EXPECT_TRUE(batches.got.empty());
  clock.advance(1ms);
  ASSERT_EQ(batches.got.size(), 1u);
  EXPECT_EQ(batches.got[0], (LogBatch{numbered(1, 1000), 1000}));
  // No lines, no timer and no batch.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1s);
  EXPECT_EQ(batches.got.size(), 1u);
  logs.Append("line 1001");
  clock.advance(200ms);
  ASSERT_EQ(batches.got.size(), 2u);
  EXPECT_EQ(batches.got[1], (LogBatch{{"line 1001"}, 1001}));
}

TEST(LogBufferTest, BatchesBeforeTheCallbackAreDropped) {
  testing::FakeClock clock;
  LogBuffer logs(10, clock);
  Batches batches;
  logs.Append("early");
  // With no callback set, the flush still moves flushedAt to 1. That is why the next batch starts
  // at "late", while the snapshot, which goes by clearedAt, still shows both lines.
  clock.advance(200ms);
  logs.setOnFlush(batches.func());
  logs.Append("late");
  clock.advance(200ms);
  ASSERT_EQ(batches.got.size(), 1u);
  EXPECT_EQ(batches.got[0], (LogBatch{{"late"}, 2}));
  EXPECT_EQ(logs.Snapshot(), (LogBatch{{"early", "late"}, 2}));
}

TEST(LogBufferTest, ClearKeepsTheCountAndThePendingBatch) {
  Watched fx(10);
  auto& [clock, logs, batches] = fx;
  logs.Append("a");
  logs.Append("b");
  // Clear moves clearedAt to 2 and leaves flushedAt at 0, so the later batch still carries "a" and
  // "b" although the snapshot no longer does.
  logs.Clear();
  EXPECT_EQ(logs.Snapshot(), (LogBatch{{}, 2}));
  logs.Append("c");
  EXPECT_EQ(logs.Snapshot(), (LogBatch{{"c"}, 3}));
  clock.advance(200ms);
  ASSERT_EQ(batches.got.size(), 1u);
  EXPECT_EQ(batches.got[0], (LogBatch{{"a", "b", "c"}, 3}));
}

TEST(LogBufferTest, FloodBetweenBatchesSendsTheNewestLinesNumberedFromNext) {
  Watched fx(5);
  auto& [clock, logs, batches] = fx;
  for (const auto& line : numbered(1, 12)) logs.Append(line);
  clock.advance(200ms);
  ASSERT_EQ(batches.got.size(), 1u);
  EXPECT_EQ(batches.got[0], (LogBatch{numbered(8, 12), 12}));
}

TEST(LogBufferTest, SinkGetsEveryLine) {
  testing::FakeClock clock;
  LogBuffer logs(2, clock);
  std::vector<std::string> seen;
  // The sink runs inside Append on the caller's thread, so `seen` needs neither a lock nor a wait.
  // Three lines in a ring of two show that the capacity doesn't limit the sink.
  logs.setSink([&](std::string_view line) { seen.emplace_back(line); });
  for (const auto& line : numbered(1, 3)) logs.Append(line);
  EXPECT_EQ(seen, numbered(1, 3));
}

TEST(LogBufferTest, EmptySnapshotIsAnEmptyList) {
  LogBuffer logs(3);
  common::JsonWriter w;
  writeJson(w, logs.Snapshot());
  EXPECT_EQ(std::move(w).result().value(), R"({"lines":[],"next":0})");
}

// Four writers and a reader that takes snapshots and drives the batches:
// every line reaches the page exactly once, each writer's lines in order.
TEST(LogBufferTest, ManyWritersWithConcurrentReads) {
  constexpr int kWriters = 4;
  constexpr int kLines = 5000;
  Watched fx(2000);
  auto& [clock, logs, batches] = fx;
  // The sink runs outside the buffer's lock, so several writers can be in it at once; a plain int
  // would be a data race.
  std::atomic<int> sunk{0};
  logs.setSink([&](std::string_view) { sunk.fetch_add(1); });

  std::atomic<int> done{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) logs.Append(std::to_string(w) + ":" + std::to_string(i));
      done.fetch_add(1);
    });
  }
  std::int64_t lastNext = 0;
  // Lines appended after the last pass of this loop are still waiting when it ends; the advance
  // after the join collects them.
  while (done.load() < kWriters) {
    LogBatch snap = logs.Snapshot();
    EXPECT_LE(snap.lines.size(), 2000u);
    EXPECT_GE(snap.next, lastNext);
    lastNext = snap.next;
    clock.advance(200ms);
  }
  // Destroying the jthreads joins them, so the final advance sees all 20000 lines and the last
  // batch ends at that count.
  writers.clear();
  clock.advance(200ms);

  std::lock_guard lock(batches.mu);
  std::vector<int> nextOf(kWriters, 0);
  std::int64_t seen = 0;
  std::int64_t received = 0;
  std::int64_t dropped = 0;
  for (const auto& b : batches.got) {
    // Empty batches aren't delivered, so each one must move the count forward.
    EXPECT_GT(b.next, seen);
    // A batch carries the newest lines since the last one; when more arrived
    // than the buffer keeps, the oldest of them are left out.
    const std::int64_t missing = b.next - seen - static_cast<std::int64_t>(b.lines.size());
    EXPECT_GE(missing, 0);
    for (const auto& line : b.lines) {
      const int w = line[0] - '0';
      const int i = std::stoi(line.substr(2));
      // Until something has been overwritten, each writer's numbers must follow without a gap.
      // Afterwards they may jump ahead but never go back. With `seen` 500, `next` 3000 and 2000
      // lines, 500 are missing.
      if (dropped + missing == 0) {
        EXPECT_EQ(i, nextOf[w]);
      } else {
        EXPECT_GE(i, nextOf[w]);
      }
      nextOf[w] = i + 1;
    }
    received += static_cast<std::int64_t>(b.lines.size());
    dropped += missing;
    seen = b.next;
  }
  EXPECT_EQ(seen, kWriters * kLines);
  EXPECT_EQ(received + dropped, kWriters * kLines);
  EXPECT_EQ(sunk.load(), kWriters * kLines);
  EXPECT_EQ(logs.Snapshot().next, kWriters * kLines);
}

}  // namespace
}  // namespace corvane::app
