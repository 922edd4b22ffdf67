/*
 * Keeps a map of live connections keyed by random id, plus byte counts per connection and overall.
 * Entries are shared pointers, so a holder can go on counting after remove() drops the entry from
 * the map. The mutex guards only the map; the counters are atomics updated without it. Closing
 * runs the stored callback and does not itself erase the entry.
 */
#include "tracker.h"

#include <chrono>
#include <ctime>
#include <random>

#include <fmt/format.h>

namespace standin {

std::shared_ptr<TrackedConnection> Tracker::add(Metadata metadata, std::vector<std::string> chains, std::string rule,
                                                std::function<void()> close) {
  auto c = std::make_shared<TrackedConnection>();
  c->id = newUuid();
  c->metadata = std::move(metadata);
  c->chains = std::move(chains);
  c->rule = std::move(rule);
  c->start = rfc3339Now();
  c->close = std::move(close);
  std::lock_guard lock(mu_);
  connections_[c->id] = c;
  return c;
}

void Tracker::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
}

void Tracker::countUpload(TrackedConnection& connection, std::uint64_t bytes) {
  // Two separate atomic additions, so a concurrent reader may briefly see the totals disagree.
  connection.upload += bytes;
  uploadTotal_ += bytes;
}

void Tracker::countDownload(TrackedConnection& connection, std::uint64_t bytes) {
  connection.download += bytes;
  downloadTotal_ += bytes;
}

std::vector<std::shared_ptr<TrackedConnection>> Tracker::list() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<TrackedConnection>> out;
  for (const auto& [id, c] : connections_) out.push_back(c);
  return out;
}

void Tracker::close(const std::string& id) {
  std::shared_ptr<TrackedConnection> c;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    c = it->second;
  }
  // Called with mu_ released, so the callback can call remove() without deadlocking; c keeps the
  // entry alive meanwhile.
  c->close();
}

void Tracker::closeAll() {
  // Iterates over a snapshot, so callbacks may erase entries; connections added later are not
  // closed.
  for (const auto& c : list()) c->close();
}

std::string newUuid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  // Forces the third group to start with 4 (version) and the fourth with 8, 9, a or b (variant).
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                     lo & 0xffffffffffffULL);
}

std::string rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Padding keeps the place value: 5000000 ns gives "005000000", trimmed to ".005Z"; a whole
  // second gets no fraction.
  std::string fraction = fmt::format("{:09d}", nanos);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? fmt::format("{}Z", buf) : fmt::format("{}.{}Z", buf, fraction);
}

}  // namespace standin
