#pragma once
// One timed-test policy group as the scheduler of timed tests takes it. The
// configuration builder fills it from the built configuration; the
// application starts the scheduler with the list.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::autotest {

// Why a group is tested.
enum Why : int {
  WhySchedule = 0,  // its interval passed, or one of its daily times came
  WhyNetwork = 1,   // the network changed
  WhyStartup = 2,   // the run once soon after the start
};

struct Group {
  std::string Tag{};                              // the policy group's outbound tag in the run
  std::int64_t Policy = 0;                        // policy group id
  std::chrono::nanoseconds Every{};               // test interval
  std::vector<int> Times{};                       // daily test times, minutes after midnight; used instead of Every
  bool Speed = false;                             // picks by measured speed
  std::map<std::int64_t, std::string> Members{};  // member id -> tag; speed and fallback groups only
  bool Now = false;                               // test once soon after the scheduler starts
  bool Fallback = false;                          // picks the first working member
  std::vector<std::int64_t> Order{};              // member ids in the group's order; speed and fallback only
  bool HasPick = false;                           // the stored pick is one of Members

  // The scheduler takes a group only with a tag and an interval or times.
  bool Schedulable() const { return !Tag.empty() && (Every.count() > 0 || !Times.empty()); }
  // The application, not the core, chooses the member.
  bool Picked() const { return Speed || Fallback; }
  // The run for this reason measures latency only: after a network change,
  // always for a fallback group, and at start-up when a pick is stored
  // already (the speed test costs download volume).
  bool StartLatencyOnly(Why why) const {
    if (why == WhyNetwork || Fallback) return true;
    return why == WhyStartup && HasPick;
  }

  friend bool operator==(const Group&, const Group&) = default;
};

}  // namespace corvane::autotest
