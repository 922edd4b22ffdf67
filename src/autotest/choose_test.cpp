/*
 * Checks the member-selection functions Choose, ChooseFirst and Candidates with tables of literal
 * maps and expected results. Latencies and speeds are keyed by member id. A latency counts as an
 * answer only when it is above zero: 0, -1 and a missing entry all rule a member out. An expected
 * id of 0 means that no member is chosen, so the tables use real ids from 1 up.
 */
#include "autotest/choose.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::autotest {
namespace {

struct ChooseCase {
  std::string name;
  std::int64_t current;
  Latencies latency;
  Speeds speed;
  std::int64_t want;
};

TEST(Choose, Table) {
  // The 1.2 margin protects the current member only while its speed times 1.2 is strictly above
  // the best: 100 gives 120, which holds against 119 but yields to 120. Without usable speeds
  // there is no such comparison: a current member that answers stays even at 500 against 10.
  const ChooseCase cases[] = {
      {"nothing measured", 0, {}, {}, 0},
      {"fastest answering member", 0, {{1, 100}, {2, 300}, {3, 50}}, {{1, 10}, {2, 30}, {3, 20}}, 2},
      {"a speed without latency does not count", 0, {{1, 100}, {2, -1}}, {{1, 10}, {2, 99}}, 1},
      {"a speed with untested latency does not count", 0, {{1, 100}}, {{1, 10}, {2, 99}}, 1},
      {"equal speeds pick the lower id", 0, {{4, 10}, {2, 10}, {9, 10}}, {{4, 50}, {2, 50}, {9, 50}}, 2},
      {"current stays within 1.2 times", 1, {{1, 100}, {2, 100}}, {{1, 100}, {2, 119}}, 1},
      {"current goes at exactly 1.2 times", 1, {{1, 100}, {2, 100}}, {{1, 100}, {2, 120}}, 2},
      {"current beyond 1.2 times goes", 1, {{1, 100}, {2, 100}}, {{1, 100}, {2, 121}}, 2},
      {"current that fails goes", 1, {{1, -1}, {2, 100}}, {{1, 1000}, {2, 10}}, 2},
      {"current without speed goes", 1, {{1, 5}, {2, 100}}, {{2, 10}}, 2},
      {"current is the best", 2, {{1, 100}, {2, 100}}, {{1, 10}, {2, 20}}, 2},
      {"no speeds: current answering stays", 3, {{1, 10}, {3, 500}}, {}, 3},
      {"no speeds: lowest latency", 7, {{1, 80}, {2, 40}, {3, -1}}, {}, 2},
      {"no speeds: equal latencies pick the lower id", 0, {{5, 40}, {2, 40}}, {}, 2},
      {"no speeds, nothing answers", 1, {{1, -1}, {2, 0}}, {}, 0},
      {"speeds only on failed members", 0, {{1, -1}, {2, 70}}, {{1, 100}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choose(c.current, c.latency, c.speed), c.want) << c.name;
  }
}

TEST(Choose, TheMarginIsComputedInDoubles) {
  // 7 * 1.2 = 8.4 beats 8; an integer product (7 * 12 / 10 = 8) would not.
  EXPECT_EQ(Choose(1, {{1, 10}, {2, 10}}, {{1, 7}, {2, 8}}), 1);
  // 5 * 1.2 = 6 does not beat 6.
  EXPECT_EQ(Choose(1, {{1, 10}, {2, 10}}, {{1, 5}, {2, 6}}), 2);
  // Large speeds must not overflow an integer product.
  constexpr std::int64_t big = std::int64_t{1} << 62;
  // The rival is 1.1 times big and still fits in 64 bits, so the current member stays within the
  // margin. Multiplying big by 12 in integers would overflow.
  EXPECT_EQ(Choose(1, {{1, 10}, {2, 10}}, {{1, big}, {2, big + big / 10}}), 1);
}

// Position in the order list alone decides among answering members: 9 with latency 900 wins over 4
// with latency 1.
TEST(ChooseFirst, Table) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> order;
    Latencies latency;
    std::int64_t want;
  } cases[] = {
      {"empty", {}, {}, 0},
      {"first answering in order", {3, 1, 2}, {{1, 10}, {2, 5}, {3, -1}}, 1},
      {"order, not id or latency", {9, 4}, {{4, 1}, {9, 900}}, 9},
      {"none answers", {1, 2}, {{1, 0}, {2, -1}}, 0},
      {"ids without results are skipped", {8, 2}, {{2, 30}}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseFirst(c.order, c.latency), c.want) << c.name;
}

TEST(Candidates, Table) {
  struct Case {
    std::string name;
    Latencies latency;
    std::int64_t current;
    std::int64_t n;
    // Compared as a vector, so the sequence matters too. It can hold n + 1 ids, since an answering
    // current member is appended when the best n lack it: n = 2 with current 3 gives 1, 2, 3.
    std::vector<std::int64_t> want;
  } cases[] = {
      {"lowest latencies first, equal ones by id", {{5, 30}, {2, 30}, {9, 10}, {4, 80}}, 0, 3, {9, 2, 5}},
      {"failed and untested members never", {{1, -1}, {2, 0}, {3, 50}}, 0, 5, {3}},
      {"the current member after the best few", {{1, 10}, {2, 20}, {3, 30}}, 3, 2, {1, 2, 3}},
      {"a current member among them is not repeated", {{1, 10}, {2, 20}, {3, 30}}, 2, 2, {1, 2}},
      {"a current member that failed is left out", {{1, 10}, {2, -1}}, 2, 1, {1}},
      {"a count of 0: only the current member", {{1, 10}, {2, 20}}, 2, 0, {2}},
      {"a count of 0 and no answering current member", {{1, 10}}, 7, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Candidates(c.latency, c.current, c.n), c.want) << c.name;
}

}  // namespace
}  // namespace corvane::autotest
