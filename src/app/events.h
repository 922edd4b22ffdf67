#pragma once
// Events to the page: a name and one JSON payload (already written by the
// Go-compatible writer). The window shell, the headless host and the tests
// implement EventSink; App sends every event through the one sink attached
// to it. Emit may be called from any thread, also concurrently, and must
// not call back into App.

#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"

namespace corvane::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, std::string json) = 0;
};

struct RecordedEvent {
  std::string name;
  std::string json;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// Keeps every event in the order Emit was called, for tests and for hosts
// that forward events later.
class RecordingSink final : public EventSink {
 public:
  void Emit(std::string_view name, std::string json) override;

  std::vector<RecordedEvent> events() const;
  // The payloads of the events with this name, in order.
  std::vector<std::string> payloads(std::string_view name) const;
  // Blocks until at least n events have been recorded.
  void waitForCount(std::size_t n) const;
  // Blocks until at least n events with this name have been recorded; their
  // payloads.
  std::vector<std::string> waitFor(std::string_view name, std::size_t n = 1) const;
  void clear();

 private:
  mutable common::Locked<std::vector<RecordedEvent>> events_;
  mutable std::condition_variable_any cv_;
};

}  // namespace corvane::app
