#include "geo/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "core/process.h"
#include "i18n/i18n.h"
#include "testing/http_server.h"
#include "testing/proxy_core.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::geo {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;

// Steady times handed out in order (the last one repeats).
class ScriptedClock final : public common::Clock {
 public:
  explicit ScriptedClock(std::vector<common::Duration> times) : times_(times.begin(), times.end()) {}
  common::SysTime now() const override { return common::systemClock().now(); }
  common::SteadyTime steadyNow() const override {
    std::lock_guard lock(mu_);
    common::Duration d = times_.front();
    if (times_.size() > 1) times_.pop_front();
    return common::SteadyTime{} + d;
  }
  std::unique_ptr<common::Timer> afterFunc(common::Duration d, std::function<void()> fn) override {
    return common::systemClock().afterFunc(d, std::move(fn));
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<common::Duration> times_;
};

HttpReply silent() {
  HttpReply r;
  r.stallBeforeHead = true;
  return r;
}

TEST(Measure, AnyAnswerBelow500Counts) {
  HttpServer server;
  server.on("/gone", HttpReply::text("", 404));
  server.on("/broken", HttpReply::text("", 503));
  auto ok = Measure({}, "", server.url("/gone"), 5s);
  EXPECT_FALSE(ok.err);
  EXPECT_GE(ok.latency, 1);
  auto bad = Measure({}, "", server.url("/broken"), 5s);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "HTTP 503");
  EXPECT_EQ(bad.latency, -1);
  EXPECT_EQ(MeasureRTT({}, "", server.url("/broken"), 5s).error().message(), "HTTP 503");
}

TEST(Measure, TakesTheWarmRequestOnTheSameConnection) {
  HttpServer server;
  server.on("/204", HttpReply::text("", 204));
  // 120 ms cold, 0.4 ms warm.
  ScriptedClock clock({0ms, 120ms, 120ms, 120ms + 400us});
  auto m = Measure({}, "", server.url("/204"), 5s, clock);
  EXPECT_FALSE(m.err);
  EXPECT_EQ(m.latency, 1);
  EXPECT_EQ(m.first, 120ms);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);
}

TEST(Measure, ColdRequestWhenTheWarmOneFails) {
  HttpServer server;
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.on("/once",
            [calls](const testing::HttpRequestLog&) { return ++*calls == 1 ? HttpReply::text("", 204) : silent(); });
  ScriptedClock clock({0ms, 57ms});
  // Long enough for the cold request on a loaded machine; the warm one
  // runs into it.
  auto m = Measure({}, "", server.url("/once"), 3s, clock);
  EXPECT_FALSE(m.err);
  EXPECT_EQ(m.latency, 57);
}

TEST(Measure, TimeOutBecomesTheShortText) {
  HttpServer server;
  server.on("/slow", silent());
  auto m = Measure({}, "", server.url("/slow"), 200ms);
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->message(), i18n::T("超时"));
  EXPECT_EQ(m.latency, -1);
}

TEST(Measure, RefusedConnectionIsItsCause) {
  auto m = Measure({}, "http://127.0.0.1:1", "http://127.0.0.1:2/x", 5s);
  ASSERT_TRUE(m.err);
  // The request's prefix is gone: what failed remains.
  EXPECT_EQ(m.err->message().find("Get \""), std::string::npos) << m.err->message();
  EXPECT_FALSE(m.err->message().empty());
}

TEST(SimplifyErr, KeepsWhatFailed) {
  const common::Error cause("connection refused");
  EXPECT_EQ(SimplifyErr(common::Error("Get \"http://x\": connection refused", cause)).message(), "connection refused");
  EXPECT_EQ(SimplifyErr(common::Error("plain")).message(), "plain");
  EXPECT_EQ(SimplifyErr(core::deadlineError()).message(), i18n::T("超时"));
}

// Loopback stand-ins of the public services.
struct Services {
  HttpServer connectivity, connectivityAlt, traceHost, traceAddr, ipInfo, asnFirst, asnSecond;
  Endpoints endpoints() const {
    Endpoints e;
    e.connectivity = connectivity.url("/generate_204");
    e.connectivityAlt = connectivityAlt.url("/generate_204");
    e.traceHost = traceHost.origin();
    e.traceAddr = traceAddr.origin();
    e.ipInfo = ipInfo.origin();
    e.asnFirst = asnFirst.origin();
    e.asnSecond = asnSecond.origin();
    return e;
  }
};

TEST(Locate, ChainOfSources) {
  struct Case {
    std::string name;
    std::function<void(Services&)> script;
    std::optional<Location> want;
  };
  const std::vector<Case> cases = {
      {"trace by name",
       [](Services& s) { s.traceHost.on("/cdn-cgi/trace", HttpReply::text("fl=1\nip=203.0.113.9\nloc=jp\n")); },
       Location{"203.0.113.9", "JP"}},
      {"trace without country, then the JSON service",
       [](Services& s) {
         s.traceHost.on("/cdn-cgi/trace", HttpReply::text("ip=203.0.113.9\nloc=XX\n"));
         s.ipInfo.on("/json", HttpReply::text(R"({"ip":"2001:db8::9","country":"DE"})"));
       },
       Location{"2001:db8::9", "DE"}},
      {"trace by address last",
       [](Services& s) {
         s.traceHost.on("/cdn-cgi/trace", HttpReply::text("", 403));
         s.ipInfo.on("/json", HttpReply::text(R"({"ip":"bad","country":"DE"})"));
         s.traceAddr.on("/cdn-cgi/trace", HttpReply::text("ip=198.51.100.1\nloc=SG\n"));
       },
       Location{"198.51.100.1", "SG"}},
      {"nothing answers", [](Services&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Services s;
    c.script(s);
    EXPECT_EQ(Locate({}, "", 5s, s.endpoints()), c.want) << c.name;
  }
  Services s;
  s.ipInfo.on("/json", HttpReply::text(R"({"ip":"192.0.2.1","country":"FR"})"));
  Locate({}, "", 5s, s.endpoints());
  ASSERT_EQ(s.ipInfo.requests().size(), 1u);
  EXPECT_EQ(s.ipInfo.requests()[0].header("Accept"), "application/json");
}

TEST(ProbeExit, TestUrlAnswers) {
  Services s;
  HttpServer test;
  test.on("/t", HttpReply::text("", 204));
  s.traceHost.on("/cdn-cgi/trace", HttpReply::text("ip=203.0.113.9\nloc=JP\n"));
  ScriptedClock clock({0ms, 120ms, 120ms, 120ms + 400us});
  auto p = ProbeExit({}, "", test.url("/t"), 5s, s.endpoints(), clock);
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.latency, 1);
  EXPECT_EQ(p.ip, "203.0.113.9");
  EXPECT_EQ(p.country, "JP");
  EXPECT_FALSE(p.firstErr);
  const std::string host = "127.0.0.1:" + std::to_string(test.port());
  EXPECT_EQ(p.log, host + ": first 120 ms, then 1 ms; location: cloudflare");
  EXPECT_EQ(s.connectivity.requests().size(), 0u);
}

TEST(ProbeExit, FallsBackToTheConnectivityUrl) {
  Services s;
  HttpServer test;
  test.on("/t", HttpReply::text("", 502));
  s.connectivity.on("/generate_204", HttpReply::text("", 204));
  s.traceHost.on("/cdn-cgi/trace", HttpReply::text("loc=JP\n"));  // no address
  s.ipInfo.on("/json", HttpReply::text(R"({"ip":"192.0.2.8","country":"kr"})"));
  auto p = ProbeExit({}, "", test.url("/t"), 5s, s.endpoints());
  EXPECT_FALSE(p.err);
  EXPECT_GE(p.latency, 1);
  ASSERT_TRUE(p.firstErr);
  EXPECT_EQ(p.firstErr->message(), "HTTP 502");
  EXPECT_EQ(p.ip, "");  // the trace page had the country but no address: it won
  EXPECT_EQ(p.country, "JP");
  // Two measurement parts and the location.
  EXPECT_EQ(std::count(p.log.begin(), p.log.end(), ';'), 2) << p.log;
  EXPECT_NE(p.log.find(": HTTP 502; "), std::string::npos) << p.log;
}

TEST(ProbeExit, TheFallBackOfTheFallBackUrlIsTheOtherOne) {
  Services s;
  s.connectivity.on("/generate_204", HttpReply::text("", 500));
  s.connectivityAlt.on("/generate_204", HttpReply::text("", 204));
  s.traceHost.on("/cdn-cgi/trace", HttpReply::text("ip=192.0.2.1\nloc=US\n"));
  // The test URL is the connectivity URL itself, which fails.
  auto p = ProbeExit({}, "", s.endpoints().connectivity, 5s, s.endpoints());
  EXPECT_FALSE(p.err);
  EXPECT_EQ(s.connectivityAlt.requests().size(), 2u);
  EXPECT_EQ(p.country, "US");
}

TEST(ProbeExit, NoUrlAnswers) {
  Services s;
  s.connectivity.on("/generate_204", HttpReply::text("", 503));
  auto p = ProbeExit({}, "", "http://127.0.0.1:1/t", 5s, s.endpoints());
  ASSERT_TRUE(p.err);
  EXPECT_EQ(ProbeStep(*p.err), "test");
  ASSERT_NE(p.err->cause(), nullptr);
  EXPECT_EQ(p.err->message(), p.err->cause()->message());
  EXPECT_EQ(p.latency, -1);
  EXPECT_EQ(std::count(p.log.begin(), p.log.end(), ';'), 1) << p.log;
  EXPECT_EQ(p.err->message(), "HTTP 503");  // the last error
  EXPECT_TRUE(s.traceHost.requests().empty());
}

TEST(ProbeExit, LocationFails) {
  Services s;
  s.connectivity.on("/generate_204", HttpReply::text("", 204));
  s.traceHost.on("/cdn-cgi/trace", HttpReply::text("ip=192.0.2.4\n"));
  auto p = ProbeExit({}, "", s.endpoints().connectivity, 5s, s.endpoints());
  ASSERT_TRUE(p.err);
  EXPECT_EQ(ProbeStep(*p.err), "trace");
  EXPECT_EQ(p.err->message(), "no country in the answer");
  EXPECT_GE(p.latency, 1);
  EXPECT_EQ(p.ip, "192.0.2.4");  // what the chain found
  EXPECT_EQ(p.country, "");
  EXPECT_NE(p.log.find("; location: no country in the answer"), std::string::npos) << p.log;
}

TEST(LookupASN, ServicesInTurn) {
  {
    // The first service times out; the second answers.
    Services s;
    s.asnFirst.onAny([](const testing::HttpRequestLog&) { return silent(); });
    s.asnSecond.on("/192.0.2.1/json", HttpReply::text(R"({"org":" AS4134 Chinanet Backbone "})"));
    auto session = common::http::newSession();
    auto n = LookupASN({}, common::http::Proxied{*session, "", 3s}, "192.0.2.1", s.endpoints());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, (Network{4134, "Chinanet Backbone"}));
    ASSERT_EQ(s.asnFirst.requests().size(), 1u);
    EXPECT_EQ(s.asnFirst.requests()[0].path, "/geoip/192.0.2.1");
  }
  {
    Services s;
    s.asnFirst.on("/geoip/2001:db8::1", HttpReply::text(R"({"asn":13335,"asn_organization":"","isp":" CF "})"));
    auto session = common::http::newSession();
    auto n = LookupASN({}, common::http::Proxied{*session, "", 5s}, "2001:db8::1", s.endpoints());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, (Network{13335, "CF"}));
    EXPECT_TRUE(s.asnSecond.requests().empty());
  }
  {
    Services s;
    s.asnFirst.on("/geoip/192.0.2.1", HttpReply::text(R"({"asn":0})"));
    s.asnSecond.on("/192.0.2.1/json", HttpReply::text(R"({"org":"Private network"})"));
    auto session = common::http::newSession();
    auto n = LookupASN({}, common::http::Proxied{*session, "", 5s}, "192.0.2.1", s.endpoints());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "no ASN in the answer\nno ASN in the answer");
  }
  auto session = common::http::newSession();
  auto bad = LookupASN({}, common::http::Proxied{*session, "", 5s}, "not-an-ip");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not an IP");
}

// The probes through the stand-in core's proxy with the node's user, as
// the exit check and the test runners use them.
class ThroughCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.ok()) << proxy_.error(); }
  testing::TempDir tmp_;
  testing::ProxyCore proxy_{corvane::testing::kStandinCorePath, tmp_.path() / "run"};
};

TEST_F(ThroughCore, ProbeAndNetwork) {
  Services s;
  HttpServer test;
  test.on("/t", HttpReply::text("", 204));
  s.traceHost.on("/cdn-cgi/trace", HttpReply::text("ip=192.0.2.77\nloc=NL\n"));
  s.asnFirst.on("/geoip/192.0.2.77", HttpReply::text(R"({"asn":64500,"asn_organization":"Test Net"})"));
  auto p = ProbeExit({}, proxy_.url(), test.url("/t"), 5s, s.endpoints());
  EXPECT_FALSE(p.err) << p.err->message();
  EXPECT_GE(p.latency, 1);
  EXPECT_EQ(p.ip, "192.0.2.77");
  EXPECT_EQ(p.country, "NL");
  auto n = ExitNetwork({}, proxy_.url(), p.ip, 5s, s.endpoints());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, (Network{64500, "Test Net"}));
  auto loc = Locate({}, proxy_.url(), 5s, s.endpoints());
  EXPECT_EQ(loc, (Location{"192.0.2.77", "NL"}));
}

// A refusal of the node's credentials by the local proxy is a failure,
// not an answer below 500.
TEST_F(ThroughCore, ProxyRefusalIsAFailure) {
  HttpServer test;
  test.on("/t", HttpReply::text("", 204));
  auto wrong = "http://tester:wrong@127.0.0.1:" + std::to_string(proxy_.port());
  auto rtt = MeasureRTT({}, wrong, test.url("/t"), 5s);
  ASSERT_FALSE(rtt);
  EXPECT_EQ(rtt.error().message(), "HTTP 407");
  EXPECT_TRUE(MeasureRTT({}, proxy_.url(), test.url("/t"), 5s));
}

}  // namespace
}  // namespace corvane::geo
