#pragma once
// Policy groups: how members are found, how one is used, and the timed-test
// settings, with the small helpers the builder, the scheduler and the
// application share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::store {

struct Policy {
  std::int64_t id = 0;
  std::string name{};
  std::string match{};                  // "manual", "country" or "keyword"
  std::string country{};                // two-letter code for "country"
  std::string keyword{};                // for "keyword"; see Keywords
  std::vector<std::int64_t> members{};  // node ids for "manual"
  std::int64_t groupId = 0;             // group "country"/"keyword" draw from; 0 = all
  std::string mode{};                   // "select", "auto", "speed" or "fallback"
  std::int64_t selected = 0;            // the member picked last
  std::int64_t interval = 0;            // minutes between timed tests
  std::string schedule{};               // "daily": test at times instead
  std::vector<std::string> times{};     // "HH:MM"
  std::int64_t speedTop = 0;            // members speed-tested
  std::int64_t from = 0;                // subscription group whose Clash import made it

  // The member changes without the user: "auto", "speed", "fallback".
  bool Automatic() const;
  // The application picks the member: "speed", "fallback".
  bool Picked() const;
  // Minutes between timed tests: 10 by default, at most 1440, at least 30
  // for "speed".
  std::int64_t TestInterval() const;
  // Minutes after midnight of the daily tests, sorted and free of repeats
  // (21:00 when none is valid); absent unless the schedule is "daily".
  std::optional<std::vector<int>> DailyTimes() const;
  // How many members are speed-tested: 5 by default, at most 20.
  std::int64_t Top() const;
  // The keyword text split at spaces, ",", "，" and "|", lower-cased.
  std::vector<std::string> Keywords() const;
  // Normalises the record before it is saved.
  void Tidy();

  friend bool operator==(const Policy&, const Policy&) = default;
};

void writeJson(common::JsonWriter& w, const Policy& v);
// The record's keys alone, for a record that embeds it in its own object.
void writePolicyKeys(common::JsonWriter& w, const Policy& v);
[[nodiscard]] common::Status readValue(const common::json& v, Policy& out);

struct ClockTime {
  int minutes = 0;  // after midnight
  bool ok = false;
};
// "7:05" or "07:05" (hour 0..23, minutes exactly two characters 0..59).
ClockTime ParseClock(std::string_view text);
// Minutes after midnight as "HH:MM".
std::string formatClock(int minutes);

}  // namespace corvane::store
