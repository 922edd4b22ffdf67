/*
 * Picks members from test results. Lookups by id go through valueOf, which makes a missing member
 * look untested, so the positive checks rule it out as well. Choose compares speeds first and
 * falls back to latency only when no member has both.
 */
#include "autotest/choose.h"

#include <algorithm>
#include <utility>

namespace corvane::autotest {

namespace {

std::int64_t valueOf(const std::map<std::int64_t, std::int64_t>& m, std::int64_t id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::int64_t Choose(std::int64_t current, const Latencies& latency, const Speeds& speed) {
  // Maps iterate in ascending id order, so a strict comparison keeps the
  // lower id on ties.
  std::int64_t best = 0;
  std::int64_t bestSpeed = 0;
  bool found = false;
  for (const auto& [id, s] : speed) {
    if (s <= 0 || valueOf(latency, id) <= 0) continue;
    if (!found || s > bestSpeed) {
      best = id;
      bestSpeed = s;
      found = true;
    }
  }
  if (found) {
    std::int64_t curSpeed = valueOf(speed, current);
    // With a best speed of 1000, a current speed of 900 stays (1080 > 1000) and 800 gives way
    // (960).
    if (valueOf(latency, current) > 0 && curSpeed > 0 &&
        static_cast<double>(curSpeed) * 1.2 > static_cast<double>(bestSpeed)) {
      return current;
    }
    return best;
  }
  if (valueOf(latency, current) > 0) return current;
  std::int64_t fastest = 0;
  std::int64_t fastestLatency = 0;
  found = false;
  for (const auto& [id, l] : latency) {
    if (l <= 0) continue;
    if (!found || l < fastestLatency) {
      fastest = id;
      fastestLatency = l;
      found = true;
    }
  }
  return fastest;
}

std::int64_t ChooseFirst(const std::vector<std::int64_t>& order, const Latencies& latency) {
  for (std::int64_t id : order) {
    if (valueOf(latency, id) > 0) return id;
  }
  return 0;
}

std::vector<std::int64_t> Candidates(const Latencies& latency, std::int64_t current, std::int64_t n) {
  std::vector<std::pair<std::int64_t, std::int64_t>> answered;  // (latency, id)
  for (const auto& [id, l] : latency) {
    if (l > 0) answered.emplace_back(l, id);
  }
  // Pairs compare by latency first, then by id.
  std::sort(answered.begin(), answered.end());
  std::vector<std::int64_t> out;
  for (const auto& [l, id] : answered) {
    if (static_cast<std::int64_t>(out.size()) >= n) break;
    out.push_back(id);
  }
  // The result can therefore hold n + 1 ids. With latencies 1:30, 2:10, 3:10, n = 2 and current 1,
  // it is 2, 3, 1.
  if (valueOf(latency, current) > 0 && std::find(out.begin(), out.end(), current) == out.end()) out.push_back(current);
  return out;
}

}  // namespace corvane::autotest
