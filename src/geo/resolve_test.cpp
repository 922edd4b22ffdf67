/*
 * Runs ResolveWith with made-up look-ups, and Resolve once with the system's own. The look-up
 * functions run on the pool's threads, not on the caller's, so what they capture must be copied in
 * or outlive the call. The pool is shared by the whole process, so a test that blocks its threads
 * has to release them before a later look-up can be answered.
 */
#include "geo/resolve.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "testing/latch.h"

namespace corvane::geo {
namespace {

common::IpAddr ip(std::string_view s) { return common::parseAddr(s).value(); }

// The returned function holds its own copy of the addresses. An empty list gives a successful
// answer with nothing in it, not an error.
LookupFunc answering(std::vector<std::string> addrs) {
  return [addrs](const std::string&) -> common::Result<std::vector<common::IpAddr>> {
    std::vector<common::IpAddr> out;
    for (const auto& a : addrs) out.push_back(ip(a));
    return out;
  };
}

TEST(Resolve, PicksTheFirstIPv4Address) {
  struct Case {
    std::vector<std::string> answer;
    std::string want;
  };
  for (const Case& c : {Case{{"2001:db8::1", "192.0.2.1", "192.0.2.2"}, "192.0.2.1"},
                        Case{{"2001:db8::1", "::ffff:192.0.2.9"}, "192.0.2.9"},
                        Case{{"2001:db8::1", "2001:db8::2"}, "2001:db8::1"}, Case{{"192.0.2.3"}, "192.0.2.3"}}) {
    auto got = ResolveWith({}, "node.example", answering(c.answer));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->toString(), c.want);
  }
}

TEST(Resolve, LiteralsAreNotLookedUp) {
  LookupFunc never = [](const std::string&) -> common::Result<std::vector<common::IpAddr>> {
    ADD_FAILURE() << "looked up";
    return common::fail("no");
  };
  EXPECT_EQ(ResolveWith({}, "2001:db8::5", never)->toString(), "2001:db8::5");
  // A literal returns before the step that unmaps, so it keeps its mapped form, unlike the same
  // address in a look-up's answer.
  EXPECT_EQ(ResolveWith({}, "::ffff:192.0.2.1", never)->toString(), "::ffff:192.0.2.1");
}

TEST(Resolve, EmptyAnswerAndResolverErrors) {
  auto empty = ResolveWith({}, "void.example", answering({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no address for void.example");
  auto failed = ResolveWith({}, "bad.example", [](const std::string& h) -> common::Result<std::vector<common::IpAddr>> {
    return common::fail("lookup " + h + ": no such host");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "lookup bad.example: no such host");
}

TEST(Resolve, SystemResolverKnowsLocalhost) {
  auto got = Resolve({}, "localhost");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->isLoopback()) << got->toString();
}

// A look-up stuck in the resolver does not hold up a caller that cancels,
// and more stuck look-ups than threads still leave every caller free.
TEST(Resolve, CancelWhileTheResolverHangs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  corvane::testing::Latch started(kLookupThreads);
  LookupFunc stuck = [released, &started](const std::string&) -> common::Result<std::vector<common::IpAddr>> {
    started.count_down();
    released.wait();
    return common::fail("late");
  };
  // With 4 threads this makes 6 callers, two more than can be served at once.
  std::vector<std::stop_source> stops(kLookupThreads + 2);
  std::vector<std::future<common::Result<common::IpAddr>>> calls;
  for (auto& s : stops) {
    calls.push_back(std::async(
        std::launch::async, [&s, stuck] { return ResolveWith(core::Context(s.get_token()), "slow.example", stuck); }));
  }
  started.wait();  // every thread is stuck; two callers wait in the queue
  for (auto& s : stops) s.request_stop();
  // The results are collected before the release, so a caller that waited for its look-up would
  // hang the test here.
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(core::kCanceledCode)) << got.error().message();
  }
  release.set_value();
  // The threads come free again, and the abandoned queued look-ups are
  // skipped.
  auto after = ResolveWith({}, "node.example", answering({"192.0.2.7"}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->toString(), "192.0.2.7");
}

}  // namespace
}  // namespace corvane::geo
