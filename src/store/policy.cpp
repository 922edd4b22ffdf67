#include "store/policy.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "common/json_fields.h"
#include "common/text.h"

namespace corvane::store {

using common::field;
using common::Omit;
using common::readFields;
using common::writeFields;

namespace {

constexpr auto kPolicyFields = std::tuple{
    field("id", &Policy::id),
    field("name", &Policy::name),
    field("match", &Policy::match),
    field("country", &Policy::country, Omit::Empty),
    field("keyword", &Policy::keyword, Omit::Empty),
    field("members", &Policy::members, Omit::Empty),
    field("groupId", &Policy::groupId, Omit::Empty),
    field("mode", &Policy::mode),
    field("selected", &Policy::selected, Omit::Empty),
    field("interval", &Policy::interval, Omit::Empty),
    field("schedule", &Policy::schedule, Omit::Empty),
    field("times", &Policy::times, Omit::Empty),
    field("speedTop", &Policy::speedTop, Omit::Empty),
    field("from", &Policy::from, Omit::Empty),
};

constexpr int kDefaultDailyTime = 21 * 60;

}  // namespace

void writeJson(common::JsonWriter& w, const Policy& v) { writeFields(w, v, kPolicyFields); }
void writePolicyKeys(common::JsonWriter& w, const Policy& v) { common::writeFieldKeys(w, v, kPolicyFields); }
common::Status readValue(const common::json& v, Policy& out) { return readFields(v, out, kPolicyFields, "Policy"); }

bool Policy::Automatic() const { return mode == "auto" || mode == "speed" || mode == "fallback"; }

bool Policy::Picked() const { return mode == "speed" || mode == "fallback"; }

std::int64_t Policy::TestInterval() const {
  std::int64_t m = interval;
  if (m <= 0) m = 10;
  if (m > 1440) m = 1440;
  if (mode == "speed" && m < 30) m = 30;
  return m;
}

std::optional<std::vector<int>> Policy::DailyTimes() const {
  if (schedule != "daily") return std::nullopt;
  std::vector<int> out;
  for (const auto& t : times) {
    auto c = ParseClock(t);
    if (!c.ok || std::find(out.begin(), out.end(), c.minutes) != out.end()) continue;
    out.push_back(c.minutes);
  }
  if (out.empty()) out.push_back(kDefaultDailyTime);
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t Policy::Top() const {
  if (speedTop <= 0) return 5;
  if (speedTop > 20) return 20;
  return speedTop;
}

std::vector<std::string> Policy::Keywords() const {
  std::vector<std::string> out;
  std::string_view rest = keyword;
  auto flush = [&](std::string_view piece) {
    piece = common::trimSpace(piece);
    if (!piece.empty()) out.push_back(common::toLower(piece));
  };
  constexpr std::string_view kFullWidthComma = "，";
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t sepLen = 0;
    if (rest[i] == ' ' || rest[i] == ',' || rest[i] == '|') {
      sepLen = 1;
    } else if (rest.substr(i, kFullWidthComma.size()) == kFullWidthComma) {
      sepLen = kFullWidthComma.size();
    }
    if (sepLen == 0) {
      ++i;
      continue;
    }
    flush(rest.substr(start, i - start));
    i += sepLen;
    start = i;
  }
  flush(rest.substr(start));
  return out;
}

void Policy::Tidy() {
  if (mode != "select" && mode != "speed" && mode != "fallback") mode = "auto";
  interval = std::clamp<std::int64_t>(interval, 0, 1440);
  speedTop = std::clamp<std::int64_t>(speedTop, 0, 20);
  if (schedule == "daily") {
    const std::vector<int> minutes = DailyTimes().value_or(std::vector<int>{});
    std::vector<std::string> tidy;
    for (int m : minutes) tidy.push_back(formatClock(m));
    times = std::move(tidy);
  } else {
    schedule.clear();
    times.clear();
  }
}

ClockTime ParseClock(std::string_view text) {
  text = common::trimSpace(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view hourText = text.substr(0, colon);
  std::string_view minuteText = text.substr(colon + 1);
  auto hour = common::atoi(hourText);
  if (!hour.ok() || hour.value < 0 || hour.value > 23) return {};
  if (minuteText.size() != 2) return {};
  auto minute = common::atoi(minuteText);
  if (!minute.ok() || minute.value < 0 || minute.value > 59) return {};
  return {static_cast<int>(hour.value * 60 + minute.value), true};
}

std::string formatClock(int minutes) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
  return buf;
}

}  // namespace corvane::store
