// The exit check against the stand-in core: its probe inbound carries the
// check through the selected node (a forward proxy of the test's own) to a
// loopback web server that plays the test URL, the trace page and the
// network service. The loop's waits run on the fake clock.
#include "app/exit_check.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/run_testing.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::HttpReply;
using testing::advanceUntil;

constexpr const char* kTrace = "fl=1\nip=192.0.2.7\nloc=JP\n";
constexpr const char* kNetwork = R"({"asn":64500,"asn_organization":"Example Net"})";

class ExitCheckTest : public testing::RunFixture {
 protected:
  void makeExitApp() {
    makeApp([&](store::Settings& s) { s.testUrl = web_.url("/test"); });
    check_ = app_->find<ExitCheck>();
    ASSERT_NE(check_, nullptr);
    geo::Endpoints& ep = check_->hooks().endpoints;
    ep.connectivity = web_.url("/fallback");
    ep.connectivityAlt = web_.url("/fallback-alt");
    ep.traceHost = ep.traceAddr = ep.ipInfo = web_.origin();
    ep.asnFirst = ep.asnSecond = web_.origin();
  }
  std::vector<ExitInfo> exits() const {
    std::vector<ExitInfo> out;
    for (const auto& j : eventsNamed("exit")) {
      ExitInfo e;
      EXPECT_TRUE(readValue(j, e));
      out.push_back(e);
    }
    return out;
  }
  // Moves the fake clock until n "exit" events have gone out.
  bool advanceToExits(std::size_t n) {
    return advanceUntil(folder_.clock(), [&] { return events_->payloads("exit").size() >= n; });
  }

  ExitCheck* check_ = nullptr;
};

TEST_F(ExitCheckTest, FirstCheckAfterConnectFindsExitAndNetworkThenUsesTheCache) {
  web_.on("/test", HttpReply::text("", 204));
  web_.on("/cdn-cgi/trace", HttpReply::text(kTrace));
  web_.on("/geoip/192.0.2.7", HttpReply::text(kNetwork));
  makeExitApp();
  ASSERT_TRUE(call("Connect"));
  EXPECT_TRUE(events_->payloads("exit").empty());  // nothing before 500 ms

  ASSERT_TRUE(advanceToExits(3));
  auto got = exits();
  EXPECT_EQ(got[0], (ExitInfo{.nodeId = ids_[0], .checking = true}));
  EXPECT_EQ(got[1].nodeId, ids_[0]);
  EXPECT_FALSE(got[1].checking);
  EXPECT_EQ(got[1].ip, "192.0.2.7");
  EXPECT_EQ(got[1].country, "JP");
  EXPECT_GE(got[1].latency, 1);
  EXPECT_EQ(got[1].asn, 0);
  EXPECT_TRUE(got[1].failed.empty());
  EXPECT_GT(got[1].at, 0);
  ExitInfo withNetwork = got[1];
  withNetwork.asn = 64500;
  withNetwork.org = "Example Net";
  EXPECT_EQ(got[2], withNetwork);
  EXPECT_EQ(result("GetExitInfo"), *common::parseJson(*encodeResult(withNetwork)));
  // The check went through the node.
  EXPECT_FALSE(proxies_[0]->requests().empty());

  // A check on request: the same exit's network comes from the cache.
  ASSERT_TRUE(call("RefreshExit"));
  events_->waitFor("exit", 6);
  EXPECT_EQ(exits()[5].asn, 64500);
  EXPECT_EQ(web_.count("/geoip/192.0.2.7"), 1u);

  ASSERT_TRUE(call("Disconnect"));
  EXPECT_EQ(result("GetExitInfo"), *common::parseJson(*encodeResult(ExitInfo{})));
}

struct FailCase {
  const char* name;
  bool testAnswers;  // the test URL answers and only the trace fails
  const char* failed;
};

class ExitCheckFailTest : public ExitCheckTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ExitCheckFailTest, FailedCheckIsRetriedOnceAndNamesItsStep) {
  const FailCase& c = GetParam();
  web_.on("/test", HttpReply::text("", c.testAnswers ? 204 : 503));
  web_.on("/fallback", HttpReply::text("", 503));
  web_.on("/cdn-cgi/trace", HttpReply::text("", 404));
  web_.on("/json", HttpReply::text("", 404));
  makeExitApp();
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(advanceToExits(2));
  const ExitInfo failed = exits()[1];
  EXPECT_EQ(failed.failed, c.failed);
  if (c.testAnswers) {
    EXPECT_GE(failed.latency, 1);  // the node itself worked
    EXPECT_EQ(failed.error, "HTTP 404");
  } else {
    EXPECT_EQ(failed.latency, -1);
    EXPECT_EQ(failed.error, "HTTP 503");
  }
  // Two probes: the first and its retry (an answering test URL gets a cold
  // and a warm request each time).
  EXPECT_EQ(web_.count("/test"), c.testAnswers ? 4u : 2u);
  EXPECT_TRUE(logged("落地检测："));
  const std::string password = app_->state().read()->probe->Password;
  for (const auto& line : app_->logs().Snapshot().lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Steps, ExitCheckFailTest,
                         ::testing::Values(FailCase{"test", false, "test"}, FailCase{"trace", true, "trace"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExitCheckTest, AfterAFailedCheckTheNextComesSoonerThanAfterAGoodOne) {
  web_.on("/test", HttpReply::text("", 503));
  web_.on("/fallback", HttpReply::text("", 503));
  makeExitApp();
  ASSERT_TRUE(call("Connect"));
  ASSERT_TRUE(advanceToExits(2));
  // In whole seconds until the next check begins.
  corvane::testing::FakeClock& clock = folder_.clock();
  const auto from = clock.steadyNow();
  ASSERT_TRUE(testing::waitUntil([&] {
    if (events_->payloads("exit").size() >= 3) return true;
    clock.advance(1s);
    return false;
  }));
  const auto waited = clock.steadyNow() - from;
  EXPECT_GT(waited, 25s);
  EXPECT_LT(waited, 60s);
  EXPECT_TRUE(exits()[2].checking);
}

TEST(ExitLimits, StepIsAtLeastThreeSecondsAndTheWholeCheckEightStepsAndFive) {
  EXPECT_EQ(exitLimits(1000), (ExitLimits{3000ms, 29s}));
  EXPECT_EQ(exitLimits(8000), (ExitLimits{8000ms, 69s}));
}

TEST_F(ExitCheckTest, NetworkCacheStartsAfreshAbove200EntriesAndForgetsAfterADay) {
  makeExitApp();
  const geo::Network net{64500, "Example Net"};
  for (int i = 0; i <= 200; ++i) check_->cacheNetwork("10.0.0." + std::to_string(i), net);
  EXPECT_EQ(check_->cachedNetwork("10.0.0.0"), net);  // 201 entries: none dropped yet
  check_->cacheNetwork("192.0.2.1", net);
  EXPECT_EQ(check_->cachedNetwork("10.0.0.0"), std::nullopt);
  EXPECT_EQ(app_->state().read()->asnCache.size(), 1u);
  folder_.clock().advance(23h);
  EXPECT_EQ(check_->cachedNetwork("192.0.2.1"), net);
  folder_.clock().advance(1h);
  EXPECT_EQ(check_->cachedNetwork("192.0.2.1"), std::nullopt);
}

TEST_F(ExitCheckTest, ExitLookupIsWantedWhenTheNodeHasNoFreshExitCountry) {
  makeExitApp();
  const std::int64_t now = common::unixSeconds(folder_.clock().now());
  struct Case {
    const char* name;
    const char* setting;
    const char* country;
    const char* source;
    std::int64_t age;  // seconds
    bool want;
  };
  for (const Case& c :
       {Case{"fresh exit country", "exit", "JP", "exit", 3600, false},
        Case{"stale exit country", "exit", "JP", "exit", 25 * 3600, true},
        Case{"server country", "exit", "JP", "server", 60, true}, Case{"no country", "exit", "", "", 0, true},
        Case{"server setting", "server", "", "", 0, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
      s.countrySource = c.setting;
      return {};
    }));
    store_->SetCountry(ids_[0], c.country, "", c.source, now - c.age);
    EXPECT_EQ(check_->wantsExitLookup(ids_[0]), c.want);
  }
  EXPECT_FALSE(check_->wantsExitLookup(ids_[0] + 1000));
}

}  // namespace
}  // namespace corvane::app
