/*
 * Appends events to one locked vector and wakes the waiters after each append. Readers get copies,
 * so later events don't change what they hold.
 */
#include "app/events.h"

namespace corvane::app {

void RecordingSink::Emit(std::string_view name, std::string json) {
  // The lock ends with this statement, before the waiters are woken.
  events_.lock()->push_back(RecordedEvent{std::string(name), std::move(json)});
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const { return *events_.lock(); }

std::vector<std::string> RecordingSink::payloads(std::string_view name) const {
  std::vector<std::string> out;
  auto events = events_.lock();
  for (const auto& e : *events) {
    if (e.name == name) out.push_back(e.json);
  }
  return out;
}

void RecordingSink::waitForCount(std::size_t n) const {
  events_.lock().wait(cv_, [&](const std::vector<RecordedEvent>& events) { return events.size() >= n; });
}

std::vector<std::string> RecordingSink::waitFor(std::string_view name, std::size_t n) const {
  std::vector<std::string> out;
  events_.lock().wait(cv_, [&](const std::vector<RecordedEvent>& events) {
    // The test runs again at each wake and counts from the start, so earlier matches must go or
    // they would be doubled.
    out.clear();
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e.json);
    }
    return out.size() >= n;
  });
  return out;
}

void RecordingSink::clear() { events_.lock()->clear(); }

}  // namespace corvane::app
