/*
 * Runs the download, text fetch and checksum functions against a local HTTP server and files in a
 * temporary directory. The fixture passes a hand-driven clock to Download, so progress pacing and
 * stalls depend on what a test does with time and not on real waiting. Failure tests look at the
 * disk as well as the error: the side file must be gone and an older destination untouched. The
 * checksum tests build their expected digest with the platform's own one-shot hash.
 */
#include "update/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/hex.h"
#include "platform/crypto.h"
#include "testing/fake_clock.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "testing/tick_clock.h"

namespace corvane::update {
namespace {

using corvane::testing::FailedWithCode;
using corvane::testing::FailedWithMessage;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::Succeeded;
using corvane::testing::TempDir;

using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;

common::http::Proxied direct() { return {common::http::defaultClient(), "", {}}; }

// A failed read becomes a marker text, so a comparison fails with a readable message and no empty
// result is dereferenced.
std::string read(const std::filesystem::path& p) {
  auto s = common::readFile(p);
  return s ? *s : "<missing>";
}

class DownloadTest : public ::testing::Test {
 protected:
  std::filesystem::path dest() const { return dir_.file("pkg.zip"); }
  bool noPart() const { return !std::filesystem::exists(dir_.file("pkg.zip.part")); }

  // Puts in the fixture's clock unless the test brings its own, and records each progress call as
  // a pair of done and total when calls is given.
  common::Status get(const std::string& path, Calls* calls = nullptr, DownloadOptions opts = {}) {
    if (!opts.clock) opts.clock = &clock_;
    return Download(
        {}, direct(), server_.url(path), dest(),
        [calls](std::int64_t d, std::int64_t t) {
          if (calls) calls->emplace_back(d, t);
        },
        opts);
  }

  // The server goes first: its thread may still use the clock.
  corvane::testing::FakeClock clock_;
  TempDir dir_;
  HttpServer server_;
};

TEST_F(DownloadTest, WritesTheFileAndReportsFirstAndFinalProgress) {
  const std::string body(300000, 'z');
  server_.on("/len", HttpReply::text(body));
  Calls calls;
  ASSERT_THAT(get("/len", &calls), Succeeded());
  EXPECT_EQ(read(dest()), body);
  EXPECT_TRUE(noPart());
  // The clock stands still: the first block reports, then only the end.
  ASSERT_EQ(calls.size(), 2u);
  // How much the first block holds depends on how the bytes arrive, so only its being non-empty is
  // certain.
  EXPECT_GT(calls[0].first, 0);
  EXPECT_EQ(calls[0].second, 300000);
  EXPECT_EQ(calls[1], (std::pair<std::int64_t, std::int64_t>{300000, 300000}));
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "Corvane");
}

TEST_F(DownloadTest, ReportsEveryBlockWhenTimePassesAndTotalZeroWithoutLength) {
  server_.on("/pieces", HttpReply::download(6, 20000, 'p'));
  // Steps of 300 ms lie above the 250 ms of kProgressEvery, so the pacing does not hold back a
  // block's report.
  corvane::testing::TickClock ticking(std::chrono::milliseconds(300));
  Calls calls;
  ASSERT_THAT(get("/pieces", &calls, {.clock = &ticking}), Succeeded());
  EXPECT_EQ(read(dest()).size(), 120000u);
  ASSERT_GE(calls.size(), 2u);
  // The last call is left out: it repeats the count of the last block, so it is not strictly
  // greater than the one before.
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  // Six pieces of 20000 bytes make 120000; the total stays 0 because no length was stated.
  EXPECT_EQ(calls.back(), (std::pair<std::int64_t, std::int64_t>{120000, 0}));
}

TEST_F(DownloadTest, FailuresLeaveNoPartAndKeepTheOldFile) {
  // An older file stands at the destination, so the end of the test can show that neither failure
  // touched it.
  ASSERT_TRUE(common::writeFile(dest(), "old"));
  HttpReply shortBody;
  // States 1000 bytes and sends 400. Whether the client reports a body error or a plain end,
  // Download gives the same message.
  shortBody.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 's');
  server_.on("/short", shortBody);
  server_.on("/missing", HttpReply::text("no", 404));

  EXPECT_THAT(get("/short"), FailedWithMessage("下载不完整"));
  EXPECT_TRUE(noPart());
  EXPECT_THAT(get("/missing"), FailedWithMessage("HTTP 404"));
  EXPECT_TRUE(noPart());
  EXPECT_EQ(read(dest()), "old");
}

TEST_F(DownloadTest, CancelIsToldApartAndLeavesNothing) {
  auto served = std::make_shared<std::atomic<int>>(0);
  HttpReply reply;
  reply.pieces = [served]() -> std::optional<std::string> {
    // Bounds the reply at 2001 pieces of 4096 bytes, about 8 MB, so the test still ends, with a
    // failure, if the cancel has no effect.
    if ((*served)++ > 2000) return std::nullopt;
    return std::string(4096, 'c');
  };
  server_.on("/slow", reply);
  std::stop_source stop;
  // The stop is requested from inside the first progress call, so it falls in the middle of the
  // body with the side file already open.
  auto s = Download(stop.get_token(), direct(), server_.url("/slow"), dest(),
                    [&stop](std::int64_t, std::int64_t) { stop.request_stop(); }, {.clock = &clock_});
  EXPECT_THAT(s, FailedWithCode(std::string(kCanceledCode)));
  EXPECT_TRUE(noPart());
  EXPECT_FALSE(std::filesystem::exists(dest()));
}

TEST_F(DownloadTest, StallEndsTheDownloadAsAFailure) {
  HttpReply reply = HttpReply::text(std::string(10000, 'q'));
  reply.stallAfterBody = 100;
  // Once 100 bytes are out, the clock jumps 61 s, past the 60 s limit, and the stall timer fires
  // without a real wait.
  reply.onStall = [this] { clock_.advance(std::chrono::seconds(61)); };
  server_.on("/stall", reply);
  auto s = get("/stall", nullptr, {.clock = &clock_, .stallLimit = std::chrono::seconds(60)});
  ASSERT_FALSE(s);
  // A stall must not carry the cancel code, or callers would take it for the user's own choice.
  EXPECT_FALSE(s.error().is(kCanceledCode));
  // The 60 is the configured limit, not the 61 s that passed.
  EXPECT_EQ(s.error().message(), "下载停滞：60 秒没有收到数据");
  EXPECT_TRUE(noPart());
}

TEST_F(DownloadTest, RefusesPlainHttpToAnotherHost) {
  // The address check comes first in Download, so no request is made and the empty progress
  // function is never reached.
  EXPECT_FALSE(Download({}, direct(), "http://example.com/pkg.zip", dest(), nullptr));
  EXPECT_TRUE(server_.requests().empty());
}

TEST(FetchText, TakesStatus200AndCutsLongTexts) {
  HttpServer server;
  server.on("/sum", HttpReply::text("abc  file.zip\n"));
  // 100 characters over the limit: the fetch still succeeds and returns exactly the first 65536.
  server.on("/long", HttpReply::text(std::string(kMaxText + 100, 'l')));
  server.on("/gone", HttpReply::text("", 410));
  EXPECT_EQ(FetchText({}, direct(), server.url("/sum")).value_or("?"), "abc  file.zip\n");
  EXPECT_EQ(FetchText({}, direct(), server.url("/long")).value_or("").size(), kMaxText);
  EXPECT_THAT(FetchText({}, direct(), server.url("/gone")), FailedWithMessage("HTTP 410"));
}

TEST(VerifySHA256, ChecksTheFirstField) {
  TempDir dir;
  const auto file = dir.file("pkg.zip");
  ASSERT_TRUE(common::writeFile(file, "package bytes"));
  auto digest = platform::crypto::sha256("package bytes");
  ASSERT_TRUE(digest);
  const std::string hex = common::hexLower(*digest);
  std::string upper = hex;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = hex;
  // Changing one digit to another keeps the text well formed, so the failure comes from comparing
  // digests and not from the format check.
  wrong[10] = wrong[10] == '0' ? '1' : '0';

  EXPECT_THAT(VerifySHA256(file, hex), Succeeded());
  EXPECT_THAT(VerifySHA256(file, upper + "  Corvane-v2.7.0-windows-amd64.zip\n"), Succeeded());
  EXPECT_THAT(VerifySHA256(file, "\n\t" + hex + "\tname"), Succeeded());
  EXPECT_THAT(VerifySHA256(file, wrong), FailedWithMessage("文件校验失败，可能下载不完整或被篡改"));
  // In order: nothing, only white space, 63 digits, 65 digits, 64 characters that are not
  // hexadecimal, and a digest split in two, whose first field has just 32.
  for (const std::string& bad : {std::string(), std::string("  \n"), hex.substr(1), hex + "a", std::string(64, 'g'),
                                 hex.substr(0, 32) + " " + hex.substr(32)}) {
    EXPECT_THAT(VerifySHA256(file, bad), FailedWithMessage("校验文件无法识别")) << bad;
  }
  // The checksum is well formed, so it is the opening of the absent file that fails.
  EXPECT_FALSE(VerifySHA256(dir.file("absent.zip"), hex));
}

TEST(VerifySHA256, AFileOfManyBlocks) {
  TempDir dir;
  const auto file = dir.file("big.zip");
  std::string content;
  // The running numbers make the blocks differ, so a block skipped, repeated or out of order would
  // change the digest. 200000 bytes fill three blocks of 64 KiB and part of a fourth.
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  ASSERT_TRUE(common::writeFile(file, content));
  const std::string digest = common::hexLower(platform::crypto::sha256(content).value());
  EXPECT_THAT(VerifySHA256(file, digest), Succeeded());
  // Only the very last byte changes, which shows that the partly filled final block is hashed too.
  content.back() = ';';
  ASSERT_TRUE(common::writeFile(file, content));
  EXPECT_THAT(VerifySHA256(file, digest), FailedWithMessage("文件校验失败，可能下载不完整或被篡改"));
}

}  // namespace
}  // namespace corvane::update
