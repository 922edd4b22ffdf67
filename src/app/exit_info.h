#pragma once
// ExitInfo: where the running core's traffic leaves the internet, as the
// last exit check found it; the payload of the event "exit" and the answer
// of GetExitInfo. Kept in RunState under the state lock with the cache of
// exit networks.

#include <cstdint>
#include <string>
#include <tuple>

#include "common/clock.h"
#include "common/json_fields.h"
#include "geo/probe.h"

namespace corvane::app {

struct ExitInfo {
  std::int64_t nodeId = 0;  // the node the run used when the check began
  bool checking = false;    // set in the record sent when a check begins
  std::string ip{};
  std::string country{};
  std::int64_t asn = 0;
  std::string org{};
  std::int64_t latency = 0;  // ms of the test request; -1 when the node carried none
  std::string error{};
  std::string failed{};     // "test" or "trace"
  std::string testError{};  // the test URL's own error when only the fall-back answered
  std::int64_t at = 0;      // Unix ms of the result; 0 while checking

  friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
};

inline constexpr auto kExitInfoFields = std::tuple{
    common::field("nodeId", &ExitInfo::nodeId),
    common::field("checking", &ExitInfo::checking),
    common::field("ip", &ExitInfo::ip),
    common::field("country", &ExitInfo::country),
    common::field("asn", &ExitInfo::asn, common::Omit::Empty),
    common::field("org", &ExitInfo::org, common::Omit::Empty),
    common::field("latency", &ExitInfo::latency),
    common::field("error", &ExitInfo::error, common::Omit::Empty),
    common::field("failed", &ExitInfo::failed, common::Omit::Empty),
    common::field("testError", &ExitInfo::testError, common::Omit::Empty),
    common::field("at", &ExitInfo::at),
};
inline void writeJson(common::JsonWriter& w, const ExitInfo& v) { common::writeFields(w, v, kExitInfoFields); }
[[nodiscard]] inline common::Status readValue(const common::json& v, ExitInfo& out) {
  return common::readFields(v, out, kExitInfoFields, "ExitInfo");
}

// An exit network with the time it was looked up.
struct CachedNetwork {
  geo::Network network{};
  common::SysTime at{};
};

}  // namespace corvane::app
