#include "app/log_buffer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace corvane::app {

struct LogBuffer::State {
  std::mutex mu;
  std::vector<std::string> ring;  // line number n (1-based) lives at (n - 1) % max
  std::int64_t total = 0;         // lines ever added
  std::int64_t clearedAt = 0;     // lines up to this number were cleared
  std::int64_t flushedAt = 0;     // lines up to this number were batched
  std::unique_ptr<common::Timer> timer;
  std::shared_ptr<const FlushFunc> onFlush;
  // Read before taking mu; the flag spares appends the shared pointer's
  // own lock while no sink is set.
  std::atomic<bool> hasSink{false};
  std::atomic<std::shared_ptr<const SinkFunc>> sink;
  common::Clock* clock = nullptr;
  common::Duration delay{};

  std::int64_t max() const { return static_cast<std::int64_t>(ring.size()); }
  // Lines numbered after `after`, within what the ring still holds.
  std::vector<std::string> linesAfterLocked(std::int64_t after) const {
    const std::int64_t first = std::max(after, total - max()) + 1;
    std::vector<std::string> out;
    if (first > total) return out;
    out.reserve(static_cast<std::size_t>(total - first + 1));
    for (std::int64_t n = first; n <= total; ++n) out.push_back(ring[static_cast<std::size_t>((n - 1) % max())]);
    return out;
  }
};

void writeJson(common::JsonWriter& w, const LogBatch& b) {
  w.beginObject();
  w.key("lines");
  w.beginArray();
  for (const auto& line : b.lines) w.string(line);
  w.endArray();
  w.field("next", b.next);
  w.endObject();
}

LogBuffer::LogBuffer(std::size_t max, common::Clock& clock, common::Duration batchDelay)
    : state_(std::make_shared<State>()) {
  state_->ring.resize(std::max<std::size_t>(max, 1));
  state_->clock = &clock;
  state_->delay = batchDelay;
}

LogBuffer::~LogBuffer() {
  std::unique_ptr<common::Timer> timer;
  {
    std::lock_guard lock(state_->mu);
    timer = std::move(state_->timer);
  }
  // Stopped outside the lock; a batch already running holds its own
  // reference to the state.
}

void LogBuffer::Append(std::string line) {
  std::shared_ptr<const SinkFunc> sink;
  if (state_->hasSink.load(std::memory_order_acquire)) sink = state_->sink.load();
  std::string forSink;
  if (sink) forSink = line;
  std::unique_ptr<common::Timer> oldTimer;
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    ++s.total;
    // The slot's old line leaves with `line` and is freed after the lock.
    std::swap(s.ring[static_cast<std::size_t>((s.total - 1) % s.max())], line);
    if (s.total == s.flushedAt + 1) {
      oldTimer = std::move(s.timer);
      armLocked(s);
    }
  }
  if (sink) (*sink)(forSink);
}

void LogBuffer::armLocked(State& s) {
  // The clock never calls back while it holds its own lock, so arming under
  // ours cannot deadlock; the callback holds only a weak reference.
  std::weak_ptr<State> weak = state_;
  s.timer = s.clock->afterFunc(s.delay, [weak] {
    if (auto st = weak.lock()) flush(st);
  });
}

void LogBuffer::flush(const std::shared_ptr<State>& st) {
  LogBatch batch;
  std::shared_ptr<const FlushFunc> onFlush;
  {
    std::lock_guard lock(st->mu);
    batch.lines = st->linesAfterLocked(st->flushedAt);
    batch.next = st->total;
    st->flushedAt = st->total;
    onFlush = st->onFlush;
  }
  if (onFlush && !batch.lines.empty()) (*onFlush)(batch);
}

LogBatch LogBuffer::Snapshot() const {
  std::lock_guard lock(state_->mu);
  return LogBatch{state_->linesAfterLocked(state_->clearedAt), state_->total};
}

void LogBuffer::Clear() {
  std::lock_guard lock(state_->mu);
  state_->clearedAt = state_->total;
}

void LogBuffer::setOnFlush(FlushFunc f) {
  auto p = f ? std::make_shared<const FlushFunc>(std::move(f)) : nullptr;
  std::lock_guard lock(state_->mu);
  state_->onFlush = std::move(p);
}

void LogBuffer::setSink(SinkFunc f) {
  const bool set = static_cast<bool>(f);
  state_->sink.store(set ? std::make_shared<const SinkFunc>(std::move(f)) : nullptr);
  state_->hasSink.store(set, std::memory_order_release);
}

}  // namespace corvane::app
