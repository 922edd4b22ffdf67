/*
 * Checks Pending against a fake clock that moves only when told to, so the lifetime limit can be
 * hit exactly and without waiting. The last test covers AutoName, which picks between a typed name
 * and the title of a result.
 */
#include "sub/pending.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace corvane::sub {
namespace {

using namespace std::chrono_literals;

Result named(std::string title) {
  Result r;
  r.title = std::move(title);
  r.skipped = {"x：y"};
  return r;
}

TEST(Pending, TakeWithinLifetimeExactlyAtTheEnd) {
  testing::FakeClock clock;
  Pending pending(clock);
  pending.Keep("https://a/sub?token=1", named("A"));
  clock.advance(300s);
  auto got = pending.Take("https://a/sub?token=1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "A");
  EXPECT_EQ(got->skipped, std::vector<std::string>{"x：y"});
  // Taken means gone.
  EXPECT_FALSE(pending.Take("https://a/sub?token=1"));
}

TEST(Pending, ExpiredAfterTheLifetime) {
  testing::FakeClock clock;
  Pending pending(clock);
  pending.Keep("u", named("A"));
  // One millisecond past the limit is already too late.
  clock.advance(300s + 1ms);
  EXPECT_FALSE(pending.Take("u"));

  pending.Keep("u", named("B"));
  clock.advance(301s);
  EXPECT_FALSE(pending.Take("u"));
}

TEST(Pending, OtherAddressEmptiesTheSlot) {
  testing::FakeClock clock;
  Pending pending(clock);
  pending.Keep("https://a/sub", named("A"));
  // The trailing space makes this a different address. The miss still empties the slot, which is
  // why the correct address fails next.
  EXPECT_FALSE(pending.Take("https://a/sub "));  // byte for byte
  EXPECT_FALSE(pending.Take("https://a/sub"));
}

TEST(Pending, KeepReplacesAndRestartsTheClock) {
  testing::FakeClock clock;
  Pending pending(clock);
  // A fresh slot has an empty address too, so only the missing result keeps this from matching.
  EXPECT_FALSE(pending.Take(""));
  pending.Keep("u1", named("A"));
  clock.advance(200s);
  pending.Keep("u2", named("B"));
  clock.advance(200s);
  EXPECT_FALSE(pending.Take("u1"));
  pending.Keep("u2", named("C"));
  // C is 250 s old here, although 650 s have passed since the first Keep.
  clock.advance(250s);
  auto got = pending.Take("u2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "C");
}

TEST(Pending, WallClockJumpsDoNotMatter) {
  testing::FakeClock clock;
  Pending pending(clock);
  pending.Keep("u", named("A"));
  // Age is measured on the steady clock, so moving the wall clock a day ahead expires nothing.
  clock.setNow(clock.now() + std::chrono::hours(24));
  EXPECT_TRUE(pending.Take("u"));
}

TEST(AutoName, Table) {
  Result titled = named("  From Server ");
  Result untitled = named("");
  EXPECT_EQ(AutoName("  Mine ", &titled), "Mine");
  // A name of nothing but white space counts as not given, and the title is used, trimmed.
  EXPECT_EQ(AutoName(" \t", &titled), "From Server");
  EXPECT_EQ(AutoName("", &untitled), "");
  EXPECT_EQ(AutoName("", nullptr), "");
  // The ideographic space U+3000 is trimmed like an ASCII one.
  EXPECT_EQ(AutoName("\u3000全角\u3000", nullptr), "全角");
}

}  // namespace
}  // namespace corvane::sub
