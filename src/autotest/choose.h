#pragma once
// Which member a timed-test policy group switches to after a test. Both
// choices are pure functions of the results they are given.

#include <cstdint>
#include <map>
#include <vector>

namespace corvane::autotest {

// Member id -> latency in milliseconds (0 untested, negative failed).
using Latencies = std::map<std::int64_t, std::int64_t>;
// Member id -> measured speed (bytes per second; positive when measured).
using Speeds = std::map<std::int64_t, std::int64_t>;

// The member of a speed group. The best is the fastest member that also
// answers (positive latency and positive speed; equal speeds: the lower id).
// The current member stays while it answers, has a speed and 1.2 times its
// speed beats the best one's, so the group does not flap between members of
// similar speed. Without any measured member: the current member when it
// answers, else the lowest positive latency (equal: the lower id), else 0.
std::int64_t Choose(std::int64_t current, const Latencies& latency, const Speeds& speed);

// The first id of order whose latency is positive; 0 when none.
std::int64_t ChooseFirst(const std::vector<std::int64_t>& order, const Latencies& latency);

// The members whose speed a speed group measures: the n answering members
// of lowest latency (equal latencies: the lower id), in that order, and the
// current member after them when it answers and is not among them.
std::vector<std::int64_t> Candidates(const Latencies& latency, std::int64_t current, std::int64_t n);

}  // namespace corvane::autotest
