/*
 * Fetches a file into a side file that is moved over the destination only once complete, fetches
 * short texts, and checks a file against a SHA-256 text. Download hands the HTTP client two
 * callbacks: the head callback vets the answer and opens the side file, the body callback writes,
 * counts, re-arms the stall timer and reports progress. The caller's stop and the stall timer both
 * end the exchange through one stop source, so the code after send has to work out which of them
 * acted. Downloading does not check the content; VerifySHA256 is a separate call made on the
 * finished file.
 */
#include "update/download.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "common/hex.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "platform/crypto.h"
#include "update/release.h"

namespace corvane::update {

using i18n::T;

namespace {

// The checksum reads the file this much at a time.
constexpr std::size_t kHashBlock = 64 * 1024;

// The exchange needs an outer bound; the user's cancel and the stall limit
// are what really end a slow download.
constexpr common::Duration kDownloadOuterLimit = std::chrono::hours(24);
constexpr common::Duration kConnectLimit = std::chrono::seconds(30);
// A checksum text fetched without a limit of the caller's gets this one.
constexpr common::Duration kTextLimit = std::chrono::seconds(60);

common::Error canceled() { return common::Error("context canceled", std::string(kCanceledCode)); }

// True for an empty text as well, so VerifySHA256 tests the length before it relies on this.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Ends the exchange when no byte came for the limit: a timer re-armed at
// every block, which only ever asks the exchange to stop.
class StallWatch {
 public:
  // Armed at construction, so the wait for the connection and the head counts against the limit
  // too.
  StallWatch(common::Clock& clock, common::Duration limit) : clock_(clock), limit_(limit) { arm(); }
  ~StallWatch() { timer_.reset(); }

  std::stop_token token() const { return shared_->source.get_token(); }
  void stop() { shared_->source.request_stop(); }
  bool stalled() const { return shared_->stalled.load(); }
  void poke() { arm(); }

 private:
  // Held by shared_ptr because the timer's callback keeps its own reference: it never touches the
  // StallWatch itself, only this state.
  struct Shared {
    std::stop_source source;
    std::atomic<bool> stalled{false};
  };
  void arm() {
    // Without a limit no timer exists and stalled() stays false, yet token() and stop() still
    // work, which the caller's cancel depends on.
    if (limit_ <= common::Duration::zero()) return;
    timer_.reset();
    timer_ = clock_.afterFunc(limit_, [s = shared_] {
      // Set before the stop request, so whoever sees the exchange ended by this timer also finds
      // stalled() true.
      s->stalled = true;
      s->source.request_stop();
    });
  }

  common::Clock& clock_;
  const common::Duration limit_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<common::Timer> timer_;
};

// A missing, unreadable, zero or negative length all become 0, which the rest of Download takes as
// "total unknown" and skips the length checks for.
std::int64_t contentLength(const common::http::Response& head) {
  const auto n = common::parseInt(common::trimSpace(head.headers.get("Content-Length")));
  return n.ok() && n.value > 0 ? n.value : 0;
}

}  // namespace

common::Status Download(std::stop_token stop, const common::http::Proxied& http, std::string_view url,
                        const std::filesystem::path& dest, const ProgressFn& progress, const DownloadOptions& opts) {
  if (auto s = checkAddress(url); !s) return s;
  common::Clock& clock = opts.clock ? *opts.clock : common::systemClock();
  std::filesystem::path part = dest;
  part += ".part";

  std::ofstream file;
  bool opened = false;
  // The partial file goes on every way out but success.
  struct DropPart {
    std::ofstream& file;
    const std::filesystem::path& part;
    bool keep = false;
    ~DropPart() {
      if (keep) return;
      // Closed before the removal, since Windows does not normally delete a file that is still
      // open.
      if (file.is_open()) file.close();
      (void)common::removeAll(part);
    }
  } drop{file, part};

  StallWatch watch(clock, opts.stallLimit);
  // The client sees only the watch's token, so the caller's stop is passed on here. If stop was
  // already requested, the callback runs at once and the exchange starts out stopped. Declared
  // after watch, it is unregistered before watch goes.
  std::stop_callback relay(stop, [&watch] { watch.stop(); });

  std::int64_t done = 0;
  std::int64_t total = 0;
  std::optional<common::SteadyTime> lastReport;
  // The head callback can only answer yes or no, so the reason for a refusal travels to the code
  // after send through this variable.
  std::optional<common::Error> refused;

  common::http::Request req = http.get(std::string(url));
  req.timeout = http.timeout > common::Duration::zero() ? http.timeout : kDownloadOuterLimit;
  req.connectTimeout = std::min(req.timeout, kConnectLimit);
  req.userAgent = std::string(kUserAgent);
  req.maxBody = static_cast<std::size_t>(kMaxDownload);
  req.onHead = [&](const common::http::Response& head) {
    // Checks the address again where the redirects ended: an https start could otherwise lead to a
    // plain http host.
    if (auto s = checkAddress(head.finalUrl); !head.finalUrl.empty() && !s) {
      refused = s.error();
      return false;
    }
    // Decided before the file is opened, so the body of an error page is never written; the status
    // is reported after send.
    if (head.status != 200) return false;
    total = contentLength(head);
    file.open(part, std::ios::binary | std::ios::trunc | std::ios::out);
    if (!file) {
      refused = common::Error("open " + common::pathToUtf8(part) + ": cannot create the file");
      return false;
    }
    opened = true;
    return true;
  };
  req.onBody = [&](std::string_view chunk) -> common::Result<bool> {
    file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!file) return common::fail("write " + common::pathToUtf8(part) + ": the write failed");
    done += static_cast<std::int64_t>(chunk.size());
    watch.poke();
    const common::SteadyTime now = clock.steadyNow();
    // The limit is strict: after a report at 0 ms, a block at 250 ms stays silent and one at 251
    // ms reports.
    if (!lastReport || now - *lastReport > kProgressEvery) {
      lastReport = now;
      if (progress) progress(done, total);
    }
    return true;
  };

  auto resp = http.client.send(req, watch.token());
  if (!resp) {
    // Asked before the stall, as both end the exchange the same way; if both happened, the user's
    // cancel wins.
    if (stop.stop_requested()) return common::fail(canceled());
    if (watch.stalled()) {
      return common::fail(common::sprintf(T("下载停滞：%d 秒没有收到数据"),
                                          std::chrono::duration_cast<std::chrono::seconds>(opts.stallLimit).count()));
    }
    // A connection that broke early, say after 400 of 1000 stated bytes, is told as an incomplete
    // download with the transport error kept as its cause.
    if (resp.error().is(common::http::kBodyError) && total > 0 && done < total) {
      return common::fail(common::Error(T("下载不完整"), resp.error()));
    }
    return common::fail(resp.error());
  }
  // Comes before the status check, so a refused address is reported as such whatever status came
  // with it.
  if (refused) return common::fail(std::move(*refused));
  if (resp->status != 200) return common::fail(common::sprintf("HTTP %d", resp->status));
  if (resp->truncated) return common::fail(common::sprintf("the file is larger than %d bytes", kMaxDownload));
  if (!opened) return common::fail("open " + common::pathToUtf8(part) + ": no body");
  // Closing flushes what the stream still buffers, so a full disk may show only here. It must
  // precede the move onto dest.
  file.close();
  if (!file) return common::fail("close " + common::pathToUtf8(part) + ": the write failed");
  if (total > 0 && done != total) return common::fail(T("下载不完整"));
  // Runs before the move, so the final count does not yet mean that dest is in place. A body of
  // one block reports the same numbers twice.
  if (progress) progress(done, total);
  if (auto s = common::replaceFile(part, dest); !s) return s;
  drop.keep = true;
  return {};
}

common::Result<std::string> FetchText(std::stop_token stop, const common::http::Proxied& http, std::string_view url) {
  if (auto s = checkAddress(url); !s) return common::fail(s.error());
  common::http::Request req = http.get(std::string(url));
  if (http.timeout <= common::Duration::zero()) {
    req.timeout = kTextLimit;
    req.connectTimeout = kConnectLimit;
  }
  req.userAgent = std::string(kUserAgent);
  // A longer text is cut, not refused: truncated is not looked at here, unlike in Download.
  req.maxBody = kMaxText;
  auto resp = http.client.send(req, stop);
  if (!resp) return common::fail(resp.error());
  if (auto s = checkAddress(resp->finalUrl); !resp->finalUrl.empty() && !s) return common::fail(s.error());
  if (resp->status != 200) return common::fail(common::sprintf("HTTP %d", resp->status));
  return std::move(resp->body);
}

common::Status VerifySHA256(const std::filesystem::path& file, std::string_view checksum) {
  const std::vector<std::string> parts = common::fields(checksum);
  if (parts.empty() || parts[0].size() != 64 || !isHex(parts[0])) return common::fail(T("校验文件无法识别"));
  // In blocks: a package may be far larger than is worth holding whole.
  std::ifstream in(file, std::ios::binary);
  if (!in) return common::fail("open " + common::pathToUtf8(file) + ": cannot open the file");
  platform::crypto::Sha256 hash;
  std::vector<char> block(kHashBlock);
  // The last read comes up short and ends the loop, but gcount still gives its bytes: 200000 bytes
  // hash as three blocks of 65536 and one of 3392.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // Reaching the end sets only the eof and fail bits; bad means a real read error, which must
    // not pass for the end of the file.
    if (in.bad()) return common::fail("read " + common::pathToUtf8(file) + ": the read failed");
    if (auto s = hash.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount()))); !s) return s;
  }
  auto digest = hash.finish();
  if (!digest) return common::fail(digest.error());
  if (common::hexLower(*digest) != common::asciiLower(parts[0])) {
    return common::fail(T("文件校验失败，可能下载不完整或被篡改"));
  }
  return {};
}

}  // namespace corvane::update
