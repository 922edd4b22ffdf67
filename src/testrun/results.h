#pragma once
// What the test runners report: one node's latency, and one node's
// availability of the services.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_fields.h"
#include "geo/probe.h"
#include "store/profiles.h"

namespace corvane::testrun {

// One node's latency; the payload of the event "latency".
struct LatencyResult {
  std::int64_t ID = 0;
  std::int64_t Latency = 0;  // ms; -1 failed; 0 with Skipped: not measured
  std::string Error{};
  bool Skipped = false;
  std::optional<geo::Location> Exit{};
  std::string Kind{};  // "url" or "tcp", set by the caller

  friend bool operator==(const LatencyResult&, const LatencyResult&) = default;
};

inline constexpr auto kLatencyResultFields = std::tuple{
    common::field("id", &LatencyResult::ID),
    common::field("latency", &LatencyResult::Latency),
    common::field("error", &LatencyResult::Error, common::Omit::Empty),
    common::field("skipped", &LatencyResult::Skipped, common::Omit::Empty),
    common::field("exit", &LatencyResult::Exit, common::Omit::Empty),
    common::field("kind", &LatencyResult::Kind, common::Omit::Empty),
};
inline void writeJson(common::JsonWriter& w, const LatencyResult& r) {
  common::writeFields(w, r, kLatencyResultFields);
}

// One node's availability of every service.
struct UnlockResult {
  std::int64_t ID = 0;
  std::vector<store::UnlockResult> Results{};
  std::string Error{};
  std::int64_t At = 0;  // Unix seconds of the check

  friend bool operator==(const UnlockResult&, const UnlockResult&) = default;
};

inline constexpr auto kUnlockResultFields = std::tuple{
    common::field("id", &UnlockResult::ID),
    common::field("results", &UnlockResult::Results, common::Omit::Empty),
    common::field("error", &UnlockResult::Error, common::Omit::Empty),
    common::field("at", &UnlockResult::At),
};
inline void writeJson(common::JsonWriter& w, const UnlockResult& r) { common::writeFields(w, r, kUnlockResultFields); }

}  // namespace corvane::testrun
