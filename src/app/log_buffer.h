#pragma once
// The in-memory log the page shows: the last `max` lines, a running count of
// every line ever added, and batches of new lines handed to the page at most
// every 200 ms (armed by the first line after a batch).
//
// Lines are kept in one ring of `max` slots numbered by the running count,
// so memory stays bounded by the capacity however fast lines arrive: the
// kept lines are the newest ones after the last Clear, a batch holds the
// newest lines after the last batch. When more than `max` lines arrive
// between two batches, the batch carries only the newest `max` of them with
// `next` unchanged; the page numbers batch lines back from `next`, so it
// still shows each line once.
//
// Append may be called from any thread. The sink and the batch callback run
// after the buffer's lock is released and must not call Clear or Snapshot
// synchronously from inside Append.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"

namespace corvane::app {

inline constexpr std::size_t kLogLines = 2000;
inline constexpr auto kLogBatchDelay = std::chrono::milliseconds(200);

// The payload of the event "logs" and the page's snapshot.
struct LogBatch {
  std::vector<std::string> lines;  // oldest first
  std::int64_t next = 0;           // the running count after the last line
  friend bool operator==(const LogBatch&, const LogBatch&) = default;
};
void writeJson(common::JsonWriter& w, const LogBatch& b);

class LogBuffer {
 public:
  using FlushFunc = std::function<void(const LogBatch&)>;
  using SinkFunc = std::function<void(std::string_view line)>;

  explicit LogBuffer(std::size_t max = kLogLines, common::Clock& clock = common::systemClock(),
                     common::Duration batchDelay = kLogBatchDelay);
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  void Append(std::string line);
  // The kept lines (never null) with the running count.
  LogBatch Snapshot() const;
  // Drops the kept lines; the count and the lines waiting for the next
  // batch stay.
  void Clear();

  // Receives every batch; until it is set, batches are dropped.
  void setOnFlush(FlushFunc f);
  // Receives every line (the log file), after it joined the buffer.
  void setSink(SinkFunc f);

 private:
  struct State;
  void armLocked(State& s);
  static void flush(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

}  // namespace corvane::app
