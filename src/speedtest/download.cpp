#include "speedtest/download.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/format.h"
#include "common/http.h"
#include "common/text.h"
#include "i18n/i18n.h"

namespace corvane::speedtest {

namespace http = common::http;
using i18n::T;

namespace {

std::int64_t speedOf(std::int64_t bytes, common::Duration span) {
  const double seconds = std::chrono::duration<double>(std::max<common::Duration>(span, kMinSpan)).count();
  return static_cast<std::int64_t>(static_cast<double>(bytes) / seconds);
}

Result failed(std::string text) {
  Result r;
  r.Error = std::move(text);
  return r;
}

}  // namespace

std::string FirstLine(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(nl + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A text that ends at its first line break would otherwise show nothing.
  if (common::trimSpace(line).empty()) return std::string(common::trimSpace(text));
  return std::string(line);
}

Result Download(const core::Context& ctx, std::string_view proxyUrl, std::string_view url, common::Duration duration,
                std::int64_t maxBytes, common::Duration timeout, const ProgressFunc& progress, common::Clock& clock) {
  if (timeout <= common::Duration::zero()) timeout = kDefaultTimeout;
  const core::Context run = ctx.withTimeout(duration + timeout);
  if (auto err = run.err(); !err) return failed(err.error().message());

  // One client per measurement, its connection closed at the end.
  auto client = http::newSession();
  http::Request req;
  req.url = std::string(url);
  req.proxy = std::string(proxyUrl);
  req.headers.add("Cache-Control", "no-cache");
  req.timeout = run.remaining(duration + timeout);
  req.headTimeout = timeout;
  req.http2 = false;
  req.acceptGzip = false;                                 // the bytes counted are the bytes on the wire
  req.maxBody = std::numeric_limits<std::size_t>::max();  // the byte limit is kept below

  req.onHead = [](const http::Response& head) { return head.status == 200; };
  std::int64_t bytes = 0;
  std::optional<common::SteadyTime> first;
  common::SteadyTime lastReport{};
  req.onBody = [&](std::string_view piece) -> common::Result<bool> {
    if (piece.empty()) return true;
    const auto now = clock.steadyNow();
    if (!first) {
      // Connection set-up and the wait for the first byte do not count.
      first = now;
      lastReport = now;
    }
    bytes += std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), maxBytes - bytes);
    if (now - lastReport >= kReportEvery) {
      if (progress) {
        Result so;
        so.Bytes = bytes;
        so.Speed = speedOf(bytes, now - *first);
        progress(so);
      }
      lastReport = now;
    }
    return bytes < maxBytes && now - *first < duration;
  };

  auto res = client->send(req, run.stop);
  if (!res) {
    const common::Error& err = res.error();
    if (!err.is(http::kBodyError)) return failed(FirstLine(err.message()));
    // A read that fails after data, or at a deadline, ends the download
    // normally; another failure before any data is the result.
    if (bytes == 0 && !err.is(http::kTimeoutError)) return failed(FirstLine(err.message()));
  } else if (res->status != 200) {
    return failed(common::sprintf(T("测速文件返回 HTTP %d"), res->status));
  }
  if (bytes == 0) return failed(T("没有下载到数据"));
  Result out;
  out.Bytes = bytes;
  out.Speed = speedOf(bytes, clock.steadyNow() - *first);
  return out;
}

}  // namespace corvane::speedtest
