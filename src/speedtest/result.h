#pragma once
// One node's download speed: the payload of the events "speed-tick" and
// "speed", and what the application stores.

#include <cstdint>
#include <string>
#include <tuple>

#include "common/json_fields.h"

namespace corvane::speedtest {

struct Result {
  std::int64_t ID = 0;     // 0 from a measurement; the runner fills it in
  std::int64_t Speed = 0;  // bytes per second, truncated
  std::int64_t Bytes = 0;  // bytes received
  std::string Error{};     // why the measurement failed
  std::int64_t At = 0;     // Unix seconds; set when the application stores it

  friend bool operator==(const Result&, const Result&) = default;
};

inline constexpr auto kResultFields = std::tuple{
    common::field("id", &Result::ID), common::field("speed", &Result::Speed), common::field("bytes", &Result::Bytes),
    common::field("error", &Result::Error, common::Omit::Empty), common::field("at", &Result::At, common::Omit::Empty)};

inline void writeJson(common::JsonWriter& w, const Result& r) { common::writeFields(w, r, kResultFields); }
[[nodiscard]] inline common::Status readValue(const common::json& v, Result& r) {
  return common::readFields(v, r, kResultFields, "Result");
}

}  // namespace corvane::speedtest
