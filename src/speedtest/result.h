#pragma once
// One node's download speed: the payload of the events "speed-tick" and
// "speed", and what the application stores.

#include <cstdint>
#include <string>
#include <tuple>

#include "store/json_fields.h"

namespace corvane::speedtest {

struct Result {
  std::int64_t ID = 0;     // 0 from a measurement; the runner fills it in
  std::int64_t Speed = 0;  // bytes per second, truncated
  std::int64_t Bytes = 0;  // bytes received
  std::string Error{};     // why the measurement failed
  std::int64_t At = 0;     // Unix seconds; set when the application stores it

  friend bool operator==(const Result&, const Result&) = default;
};

inline constexpr auto kResultFields =
    std::tuple{store::field("id", &Result::ID), store::field("speed", &Result::Speed),
               store::field("bytes", &Result::Bytes), store::field("error", &Result::Error, store::Omit::Empty),
               store::field("at", &Result::At, store::Omit::Empty)};

inline void writeJson(common::JsonWriter& w, const Result& r) { store::writeFields(w, r, kResultFields); }
[[nodiscard]] inline common::Status readValue(const common::json& v, Result& r) {
  return store::readFields(v, r, kResultFields, "Result");
}

}  // namespace corvane::speedtest
