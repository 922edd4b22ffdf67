#include "store/policy.h"

#include <gtest/gtest.h>

#include "common/json_fields.h"

namespace corvane::store {

using common::toJsonText;
namespace {

TEST(Policy, AutomaticAndPicked) {
  struct Case {
    std::string_view mode;
    bool automatic;
    bool picked;
  };
  const Case cases[] = {
      {"select", false, false}, {"auto", true, false},  {"speed", true, true},
      {"fallback", true, true}, {"Auto", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    Policy p{.mode = std::string(c.mode)};
    EXPECT_EQ(p.Automatic(), c.automatic) << c.mode;
    EXPECT_EQ(p.Picked(), c.picked) << c.mode;
  }
}

TEST(Policy, TestInterval) {
  struct Case {
    std::int64_t interval;
    std::string_view mode;
    std::int64_t want;
  };
  const Case cases[] = {
      {0, "auto", 10},   {-5, "auto", 10}, {5000, "auto", 1440}, {1440, "auto", 1440},  {15, "auto", 15},
      {10, "speed", 30}, {0, "speed", 30}, {45, "speed", 45},    {5000, "speed", 1440},
  };
  for (const auto& c : cases) {
    Policy p{.mode = std::string(c.mode), .interval = c.interval};
    EXPECT_EQ(p.TestInterval(), c.want) << c.interval << " " << c.mode;
  }
}

TEST(Policy, Top) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 5}, {-1, 5}, {1, 1}, {20, 20}, {21, 20}, {1000, 20}};
  for (const auto& [in, want] : cases) {
    Policy p{.speedTop = in};
    EXPECT_EQ(p.Top(), want) << in;
  }
}

TEST(ParseClock, Table) {
  struct Case {
    std::string_view text;
    bool ok;
    int minutes;
  };
  const Case cases[] = {
      {"7:05", true, 425}, {"07:05", true, 425}, {" 21:00 ", true, 1260}, {"00:00", true, 0},   {"23:59", true, 1439},
      {"7:5", false, 0},   {"24:00", false, 0},  {"12:60", false, 0},     {"12:005", false, 0}, {"-1:00", false, 0},
      {"ab:cd", false, 0}, {"12", false, 0},     {"", false, 0},          {":30", false, 0},    {"12:3a", false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseClock(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.minutes, c.minutes) << c.text;
    }
  }
  EXPECT_EQ(formatClock(425), "07:05");
  EXPECT_EQ(formatClock(1439), "23:59");
}

TEST(Policy, DailyTimes) {
  Policy p{.schedule = "daily", .times = {"22:30", "word", "08:00", "08:00", "8:00"}};
  EXPECT_EQ(p.DailyTimes(), (std::vector<int>{480, 1350}));
  p.times = {"x", "25:00"};
  EXPECT_EQ(p.DailyTimes(), std::vector<int>{1260});
  p.times.clear();
  EXPECT_EQ(p.DailyTimes(), std::vector<int>{1260});
  p.schedule = "Daily";
  p.times = {"08:00"};
  EXPECT_FALSE(p.DailyTimes().has_value());
  p.schedule.clear();
  EXPECT_FALSE(p.DailyTimes().has_value());
}

TEST(Policy, Keywords) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"HK, Tokyo | 新加坡", {"hk", "tokyo", "新加坡"}},
      {"香港，台湾,US", {"香港", "台湾", "us"}},
      {"  ", {}},
      {"", {}},
      {"a||b,,c  d", {"a", "b", "c", "d"}},
      {"\tJP\t", {"jp"}},
  };
  for (const auto& c : cases) {
    Policy p{.keyword = std::string(c.text)};
    EXPECT_EQ(p.Keywords(), c.want) << c.text;
  }
}

TEST(Policy, Tidy) {
  struct Case {
    std::string_view mode;
    std::string_view wantMode;
  };
  const Case modes[] = {{"fallback", "fallback"}, {"select", "select"}, {"speed", "speed"},
                        {"auto", "auto"},         {"", "auto"},         {"Auto", "auto"}};
  for (const auto& c : modes) {
    Policy p{.mode = std::string(c.mode)};
    p.Tidy();
    EXPECT_EQ(p.mode, c.wantMode) << c.mode;
  }

  Policy p{.mode = "auto", .interval = 5000, .schedule = "weekly", .times = {"08:00"}, .speedTop = 99};
  p.Tidy();
  EXPECT_EQ(p.interval, 1440);
  EXPECT_EQ(p.speedTop, 20);
  EXPECT_TRUE(p.schedule.empty());
  EXPECT_TRUE(p.times.empty());

  Policy daily{
      .mode = "speed", .interval = -3, .schedule = "daily", .times = {"22:30", "7:05", "22:30", "no"}, .speedTop = -1};
  daily.Tidy();
  EXPECT_EQ(daily.interval, 0);
  EXPECT_EQ(daily.speedTop, 0);
  EXPECT_EQ(daily.schedule, "daily");
  EXPECT_EQ(daily.times, (std::vector<std::string>{"07:05", "22:30"}));

  Policy empty{.schedule = "daily"};
  empty.Tidy();
  EXPECT_EQ(empty.times, std::vector<std::string>{"21:00"});
}

TEST(PolicyJson, OmissionsAndRoundTrip) {
  Policy minimal{.id = 1, .name = "P", .match = "manual", .mode = "select"};
  auto text = toJsonText(minimal);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"id":1,"name":"P","match":"manual","mode":"select"})");

  Policy full{.id = 2,
              .name = "<HK>",
              .match = "keyword",
              .country = "HK",
              .keyword = "hk|香港",
              .members = {3, 4},
              .groupId = 5,
              .mode = "speed",
              .selected = 4,
              .interval = 30,
              .schedule = "daily",
              .times = {"08:00"},
              .speedTop = 3,
              .from = 6};
  text = toJsonText(full);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"id":2,"name":"\u003cHK\u003e","match":"keyword","country":"HK","keyword":"hk|香港",)"
                   R"("members":[3,4],"groupId":5,"mode":"speed","selected":4,"interval":30,"schedule":"daily",)"
                   R"("times":["08:00"],"speedTop":3,"from":6})");
  auto parsed = common::parseJson(*text);
  ASSERT_TRUE(parsed.has_value());
  Policy back;
  ASSERT_TRUE(readValue(*parsed, back).has_value());
  EXPECT_EQ(back, full);
}

TEST(PolicyJson, IntegerFieldsTakeOnlyIntegers) {
  for (const char* bad :
       {R"({"interval":1.5})", R"({"members":["1"]})", R"({"id":"1"})", R"({"speedTop":99999999999999999999})"}) {
    auto v = common::parseJson(bad);
    ASSERT_TRUE(v.has_value()) << bad;
    Policy p;
    EXPECT_FALSE(readValue(*v, p).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvane::store
