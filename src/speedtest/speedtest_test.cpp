#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/format.h"
#include "core/process.h"
#include "i18n/i18n.h"
#include "speedtest/download.h"
#include "speedtest/limits.h"
#include "testing/http_server.h"
#include "testing/proxy_core.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"
#include "testing/tick_clock.h"
#include "testing/wine.h"

namespace corvane::speedtest {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;
using testing::TickClock;

// A body of `total` bytes sent in pieces of 64 KiB, then the end.
HttpReply piecesOf(std::int64_t total) {
  auto sent = std::make_shared<std::int64_t>(0);
  HttpReply r;
  r.pieces = [sent, total]() -> std::optional<std::string> {
    if (*sent >= total) return std::nullopt;
    const std::int64_t n = std::min<std::int64_t>(65536, total - *sent);
    *sent += n;
    return std::string(static_cast<std::size_t>(n), 'd');
  };
  return r;
}

TEST(SpeedLimits, ClampsSecondsAndMegabytes) {
  struct Case {
    std::int64_t seconds, mb;
    common::Duration duration;
    std::int64_t bytes;
  };
  for (const Case& c : {Case{0, 2000, 10s, 1024LL << 20}, Case{90, 0, 60s, 50LL << 20}, Case{-3, -1, 10s, 50LL << 20},
                        Case{1, 1, 1s, 1LL << 20}, Case{60, 1024, 60s, 1024LL << 20}}) {
    store::Settings s;
    s.speedTestSeconds = c.seconds;
    s.speedTestMb = c.mb;
    auto l = Limits(s);
    EXPECT_EQ(l.duration, c.duration) << c.seconds;
    EXPECT_EQ(l.bytes, c.bytes) << c.mb;
    EXPECT_EQ(l.url, std::string(kDefaultEndpoint) + "?bytes=" + std::to_string(c.bytes));
  }
  store::Settings own;
  own.speedTestUrl = "http://127.0.0.1:1/file";
  EXPECT_EQ(Limits(own).url, "http://127.0.0.1:1/file");
}

TEST(SpeedFirstLine, ShowsTheLineAfterTheFirstBreakButNeverNothing) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"one line", "one line"}, Case{"start failed\ncore said no", "core said no"}, Case{"a\nb\nc", "b"},
        Case{"a\r\nb\r\n", "b"}, Case{"abc\n", "abc"}, Case{"abc\n\nlater", "abc\n\nlater"}, Case{"", ""}}) {
    EXPECT_EQ(FirstLine(c.in), c.out) << c.in;
  }
}

TEST(SpeedDownload, ServerThatClosesAfterOneMebibyteIsASuccess) {
  HttpServer server;
  server.on("/file", piecesOf(1 << 20));
  auto r = Download({}, "", server.url("/file"), 60s, 50LL << 20, 10s, {});
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Bytes, 1 << 20);
  EXPECT_GT(r.Speed, 0);
  EXPECT_EQ(r.ID, 0);
  EXPECT_EQ(r.At, 0);
  // The request asks for fresh bytes and no compression.
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Cache-Control"), "no-cache");
  EXPECT_FALSE(log[0].header("Accept-Encoding").has_value());
}

TEST(SpeedDownload, StatusOtherThan200IsTheError) {
  HttpServer server;
  for (int status : {404, 500, 204}) {
    server.on("/f", HttpReply::text("nope", status));
    auto r = Download({}, "", server.url("/f"), 1s, 1 << 20, 10s, {});
    EXPECT_EQ(r.Error, common::sprintf(i18n::T("测速文件返回 HTTP %d"), status));
    EXPECT_EQ(r.Bytes, 0);
    EXPECT_EQ(r.Speed, 0);
  }
}

TEST(SpeedDownload, EmptyBodyIsNoData) {
  HttpServer server;
  server.on("/empty", HttpReply::text(""));
  auto r = Download({}, "", server.url("/empty"), 1s, 1 << 20, 10s, {});
  EXPECT_EQ(r.Error, i18n::T("没有下载到数据"));
}

TEST(SpeedDownload, NothingUntilTheDeadlineIsNoData) {
  HttpServer server;
  HttpReply head = HttpReply::text(std::string(100, 'x'));
  head.stallAfterBody = 0;  // the head, then silence
  server.on("/slow", head);
  // The head comes at once; the measurement's deadline (duration plus
  // time-out) ends the silence.
  auto r = Download({}, "", server.url("/slow"), 100ms, 1 << 20, 2s, {});
  EXPECT_EQ(r.Error, i18n::T("没有下载到数据"));
}

TEST(SpeedDownload, NoHeadWithinTheTimeOutIsTheError) {
  CORVANE_SKIP_UNDER_WINE(
      "the exchange does not come back under Wine after the head time-out ends the wait (open: Wine's WinHTTP or this "
      "client)");
  HttpServer server;
  HttpReply silent;
  silent.stallBeforeHead = true;
  server.on("/silent", silent);
  // The duration is far longer: only the head limit ends it.
  auto r = Download({}, "", server.url("/silent"), 1h, 1 << 20, 150ms, {});
  EXPECT_NE(r.Error.find("timeout awaiting response headers"), std::string::npos) << r.Error;
  EXPECT_EQ(r.Bytes, 0);
}

TEST(SpeedDownload, EndsAtTheByteLimit) {
  HttpServer server;
  server.on("/big", piecesOf(8 << 20));
  auto r = Download({}, "", server.url("/big"), 60s, 1 << 20, 10s, {});
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Bytes, 1 << 20);
  // Beyond what the HTTP client keeps of a body by default.
  server.on("/huge", piecesOf(48 << 20));
  auto large = Download({}, "", server.url("/huge"), 60s, 40 << 20, 10s, {});
  EXPECT_EQ(large.Error, "");
  EXPECT_EQ(large.Bytes, 40 << 20);
}

TEST(SpeedDownload, RefusedConnectionIsTheErrorText) {
  HttpServer server;
  const std::string url = server.url("/x");
  // A proxy port nobody listens on.
  auto r = Download({}, "http://127.0.0.1:1", url, 1s, 1 << 20, 1s, {});
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Error.find('\n'), std::string::npos);
  EXPECT_EQ(r.Bytes, 0);
}

TEST(SpeedDownload, CancelWhileWaitingForTheHeadEndsWithoutData) {
  HttpServer server;
  std::stop_source stop;
  HttpReply silent;
  silent.stallBeforeHead = true;
  silent.onStall = [&] { stop.request_stop(); };
  server.on("/silent", silent);
  auto r = Download(stop.get_token(), "", server.url("/silent"), 1h, 1 << 20, 1h, {});
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.Bytes, 0);
}

TEST(SpeedDownload, CancelDuringTheBodyKeepsWhatArrived) {
  HttpServer server;
  constexpr std::int64_t kTotal = 64LL << 20;
  server.on("/endless", piecesOf(kTotal));
  std::stop_source stop;
  // 300 ms per piece: the second piece brings the first report, which
  // cancels; the download must end there with what it has.
  TickClock clock(300ms);
  int reports = 0;
  auto r = Download(
      stop.get_token(), "", server.url("/endless"), 1h, kTotal, 1h,
      [&](const Result&) {
        ++reports;
        stop.request_stop();
      },
      clock);
  EXPECT_EQ(r.Error, "");
  EXPECT_GT(r.Bytes, 0);
  EXPECT_LT(r.Bytes, kTotal);
  EXPECT_GE(reports, 1);
}

// Through the stand-in core's mixed inbound, with the node's user and
// password, as the test runner does: the duration ends the download and the
// progress reports come about four times per (virtual) second.
TEST(SpeedDownload, ThroughTheCoresProxyForTheDuration) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in core is a Linux program";
#endif
  testing::TempDir tmp;
  testing::ProxyCore proxy(corvane::testing::kStandinCorePath, tmp.path() / "run");
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  HttpServer server;
  constexpr std::int64_t kTotal = 64LL << 20;
  server.on("/down", piecesOf(kTotal));
  TickClock clock(20ms);
  std::mutex mu;
  std::vector<Result> reports;
  auto r = Download(
      {}, proxy.url(), server.url("/down"), 1s, kTotal, 10s,
      [&](const Result& so) {
        std::lock_guard lock(mu);
        reports.push_back(so);
      },
      clock);
  // The core checks the node's password: the request took the proxy path.
  auto refused = Download({}, "http://tester:wrong@127.0.0.1:" + std::to_string(proxy.port()), server.url("/down"), 1s,
                          kTotal, 10s, {});
  EXPECT_EQ(refused.Error, common::sprintf(i18n::T("测速文件返回 HTTP %d"), 407));

  EXPECT_EQ(r.Error, "");
  EXPECT_GT(r.Bytes, 0);
  EXPECT_LT(r.Bytes, kTotal);  // the duration ended it, not the end of the file
  // At least one virtual second passed after the first piece.
  EXPECT_LE(r.Speed, r.Bytes);
  EXPECT_GT(r.Speed, 0);
  // 20 ms per piece and a report every 250 ms: about four reports in 1 s.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_LE(reports.size(), 5u);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].Bytes, reports[i - 1].Bytes);
  for (const auto& rep : reports) {
    EXPECT_GT(rep.Speed, 0);
    EXPECT_EQ(rep.Error, "");
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SpeedResult, JsonLeavesOutEmptyErrorAndTime) {
  Result r{.ID = 7, .Speed = 1000, .Bytes = 5000};
  EXPECT_EQ(common::toJsonText(r).value(), R"({"id":7,"speed":1000,"bytes":5000})");
  r.Error = "x";
  r.At = 9;
  EXPECT_EQ(common::toJsonText(r).value(), R"({"id":7,"speed":1000,"bytes":5000,"error":"x","at":9})");
}

}  // namespace
}  // namespace corvane::speedtest
