#include "app/events.h"

namespace corvane::app {

void RecordingSink::Emit(std::string_view name, std::string json) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(RecordedEvent{std::string(name), std::move(json)});
  }
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingSink::payloads(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.json);
  }
  return out;
}

void RecordingSink::waitForCount(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return events_.size() >= n; });
}

std::vector<std::string> RecordingSink::waitFor(std::string_view name, std::size_t n) const {
  std::unique_lock lock(mu_);
  std::vector<std::string> out;
  cv_.wait(lock, [&] {
    out.clear();
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.json);
    }
    return out.size() >= n;
  });
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace corvane::app
