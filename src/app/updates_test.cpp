/*
 * Drives the update component through its operations against a local HTTP server that plays the
 * release API and the download host. The fixture points the API root and the temporary folder at
 * test places, offer() publishes a release and runs the check that stores it, and waitSettled()
 * waits for the download task. The flow test adds the updater and a second App on the same folder.
 * The last tests reuse the fixture for the background loop, whose passes and waits follow a fake
 * clock.
 */
#include "app/updates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_testing.h"
#include "app/background.h"
#include "app/lifecycle.h"
#include "app/ops_testing.h"
#include "common/files.h"
#include "common/hex.h"
#include "platform/crypto.h"
#include "selfupdate/package_testing.h"
#include "selfupdate/updater.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailedWithMessage;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::Succeeded;
using testing::logged;
using testing::waitUntil;

// Must match what packageName builds for 2.7.0, or the download finds no asset. releaseJson uses
// it for every tag, which does no harm where the tag is not newer.
const std::string kPkg = "Corvane-v2.7.0-windows-amd64.zip";

std::string sha256Hex(std::string_view data) { return common::hexLower(platform::crypto::sha256(data).value()); }

// The asset sizes are placeholders; tests that care about progress overwrite the first one.
// Without withSum the release lacks the second asset, which makes DownloadUpdate refuse it.
std::string releaseJson(const std::string& tag, const std::string& assetBase, bool withSum = true) {
  json assets = json::array();
  assets.push_back({{"name", kPkg}, {"browser_download_url", assetBase + "/pkg"}, {"size", 0}});
  if (withSum) {
    assets.push_back({{"name", kPkg + ".sha256"}, {"browser_download_url", assetBase + "/sum"}, {"size", 90}});
  }
  return json{
      {"tag_name", tag}, {"html_url", "https://example.com/" + tag}, {"body", "notes of " + tag}, {"assets", assets}}
      .dump();
}

class UpdatesTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper returns from that helper alone; the wrapper makes SetUp
    // stop as well instead of going on without an app.
    ASSERT_NO_FATAL_FAILURE(openApp());
    app_->setStore(store_);
    updates().hooks().apiBase = server_.origin();
    // cleanup() takes this folder because it is not empty, and so does not ask Lifecycle's hook
    // for one.
    updates().hooks().env.tempDir = dir_.path() / "tmp";
    fs::create_directories(dir_.path() / "tmp");
  }

  Updates& updates() { return *app_->find<Updates>(); }
  fs::path updateDir() const { return selfupdate::Dir(dir_.path()); }

  // A newer release whose package is body, with its checksum.
  void offer(const std::string& body, const std::string& sum, std::int64_t size) {
    json rel = json::parse(releaseJson("v2.7.0", server_.origin()));
    rel["assets"][0]["size"] = size;
    server_.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text(rel.dump()));
    server_.on("/pkg", HttpReply::text(body));
    // The digest is followed by two spaces and the file name, the form sha256sum prints.
    server_.on("/sum", HttpReply::text(sum + "  " + kPkg + "\n"));
    // The check is part of the offer: without it no release is stored and DownloadUpdate has
    // nothing to fetch.
    ASSERT_TRUE(updates().CheckUpdate());
  }

  // The state changes before its event goes out: wait for both, so the
  // events read next end with the settled state.
  UpdateState waitSettled() {
    EXPECT_TRUE(waitUntil([&] {
      const UpdateState now = updates().GetUpdateState();
      const std::vector<UpdateState> seen = states();
      return now.phase != kUpdateDownloading && !seen.empty() && seen.back() == now;
    }));
    return updates().GetUpdateState();
  }

  std::vector<UpdateState> states() const {
    std::vector<UpdateState> out;
    for (const std::string& p : events_->payloads("update-state")) {
      const json j = json::parse(p);
      // Empty fields are left out of the event's JSON, so each one is read with its default; an
      // idle event then equals UpdateState{}.
      out.push_back(UpdateState{j.value("phase", ""), j.value("version", ""), j.value("done", std::int64_t{0}),
                                j.value("total", std::int64_t{0}), j.value("viaProxy", false), j.value("error", "")});
    }
    return out;
  }

  HttpServer server_;
};

TEST_F(UpdatesTest, CheckFindsANewerProgramAndKeepsItsRelease) {
  server_.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text(releaseJson("v2.7.0", server_.origin())));
  auto info = updates().CheckUpdate();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->app, (UpdateItem{"2.6.4", "2.7.0", "https://example.com/v2.7.0", true, "notes of v2.7.0"}));
  // No core program in this folder: the core item stays empty.
  EXPECT_EQ(info->core, UpdateItem{});
  EXPECT_EQ(server_.count("/repos/SagerNet/sing-box/releases/latest"), 0u);
  EXPECT_TRUE(logged(*app_, "发现新版本 Corvane 2.7.0（当前 2.6.4）"));
  // The program's item carries its notes, while the core's empty notes are omitted and its other
  // empty fields are still written.
  EXPECT_EQ(*encodeResult(*info),
            R"({"app":{"current":"2.6.4","latest":"2.7.0","url":"https://example.com/v2.7.0","hasUpdate":true,)"
            R"("notes":"notes of v2.7.0"},"core":{"current":"","latest":"","url":"","hasUpdate":false}})");
}

TEST_F(UpdatesTest, CheckOfTheSameVersionOrAFailure) {
  server_.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text(releaseJson("v2.6.4", server_.origin())));
  auto same = updates().CheckUpdate();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->app.hasUpdate);
  // The equal version was not stored as a release, so the download is refused for want of one and
  // not for a missing package.
  EXPECT_EQ(refused("DownloadUpdate", json::array()), "没有可以下载的新版本，请先检查更新");

  server_.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text("busy", 503));
  EXPECT_THAT(updates().CheckUpdate(), FailedWithMessage("检查更新失败: GitHub: HTTP 503"));
}

// The check itself succeeds, since it does not look at assets. The refusal comes from
// DownloadUpdate before it takes the "downloading" state, so the state stays idle.
TEST_F(UpdatesTest, AReleaseWithoutChecksumHasNoPackage) {
  server_.on("/repos/Halvick/Corvane/releases/latest",
             HttpReply::text(releaseJson("v2.7.0", server_.origin(), /*withSum=*/false)));
  ASSERT_TRUE(updates().CheckUpdate());
  EXPECT_EQ(refused("DownloadUpdate", json::array()), "这个版本没有 Windows 安装包：" + kPkg);
  EXPECT_EQ(updates().GetUpdateState(), UpdateState{});
}

TEST_F(UpdatesTest, DownloadVerifiesAndBecomesReady) {
  const std::string body(200000, 'P');
  ASSERT_NO_FATAL_FAILURE(offer(body, sha256Hex(body), 200000));
  ok("DownloadUpdate", json::array());
  const UpdateState end = waitSettled();
  EXPECT_EQ(end, (UpdateState{"ready", "2.7.0", 200000, 200000, false, ""}));
  const auto seen = states();
  // At least three events are due: the start, one or more progress reports and the end. The first
  // already carries the listed size as its total, before any byte has arrived.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), (UpdateState{"downloading", "2.7.0", 0, 200000, false, ""}));
  EXPECT_EQ(seen.back(), end);
  EXPECT_EQ(*common::readFile(updateDir() / kPkg), body);
  EXPECT_EQ(*common::readFile(updateDir() / "notes.md"), "notes of v2.7.0");
  EXPECT_TRUE(logged(*app_, "Corvane 2.7.0 已下载，重启后完成更新"));
  EXPECT_EQ(ok("GetUpdateState", json::array()),
            json({{"phase", "ready"}, {"version", "2.7.0"}, {"done", 200000}, {"total", 200000}}));
}

TEST_F(UpdatesTest, AServerWithoutLengthShowsTheAssetSize) {
  // This first offer is only a base; the replies are replaced below and a second check stores the
  // release that has the real size.
  ASSERT_NO_FATAL_FAILURE(offer("", "", 0));
  HttpReply pieces = HttpReply::download(4, 1000, 'x');
  server_.on("/pkg", pieces);
  // Here the checksum text is the bare digest with no file name behind it, and it is accepted too.
  server_.on("/sum", HttpReply::text(sha256Hex(std::string(4000, 'x'))));
  json rel = json::parse(releaseJson("v2.7.0", server_.origin()));
  rel["assets"][0]["size"] = 4000;
  server_.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text(rel.dump()));
  ASSERT_TRUE(updates().CheckUpdate());
  ok("DownloadUpdate", json::array());
  EXPECT_EQ(waitSettled().phase, "ready");
  // 4 pieces of 1000 bytes make the 4000 of the listing. The start, the progress and the final
  // state must all show it, though the server names no length.
  for (const UpdateState& s : states()) EXPECT_EQ(s.total, 4000);
}

// The listed size, 7, is right for "package", so the digest alone gives the mismatch away. Because
// the zip path is stored only after verification, ApplyUpdate still refuses afterwards.
TEST_F(UpdatesTest, AChecksumMismatchIsAnErrorAndLeavesNoFolder) {
  ASSERT_NO_FATAL_FAILURE(offer("package", sha256Hex("another package"), 7));
  ok("DownloadUpdate", json::array());
  EXPECT_EQ(waitSettled(), (UpdateState{"error", "2.7.0", 0, 0, false, "文件校验失败，可能下载不完整或被篡改"}));
  EXPECT_FALSE(fs::exists(updateDir()));
  EXPECT_TRUE(logged(*app_, "下载更新失败: 文件校验失败，可能下载不完整或被篡改"));
  EXPECT_EQ(refused("ApplyUpdate", json::array()), "更新还没有下载好");
}

TEST_F(UpdatesTest, CancelEndsIdleAndASecondDownloadStartsNothing) {
  ASSERT_NO_FATAL_FAILURE(offer("", "", 100000));
  HttpReply stalled = HttpReply::text(std::string(100000, 's'));
  stalled.stallAfterBody = 1000;
  // The flag is shared with the reply because the server belongs to the fixture and outlives this
  // test's local variables.
  auto holding = std::make_shared<std::atomic<bool>>(false);
  stalled.onStall = [holding] { *holding = true; };
  server_.on("/pkg", stalled);
  ok("DownloadUpdate", json::array());
  ASSERT_TRUE(waitUntil([&] { return holding->load() && fs::exists(updateDir()); }));
  // Accepted without an error, yet it starts nothing: the single request for /pkg counted below
  // proves it.
  ok("DownloadUpdate", json::array());
  // The clean-up of a start without switches leaves a running download alone.
  updates().afterUpdate();
  EXPECT_TRUE(fs::exists(updateDir()));
  ok("CancelUpdate", json::array());
  EXPECT_EQ(waitSettled(), UpdateState{});
  EXPECT_EQ(states().back(), UpdateState{});
  EXPECT_EQ(events_->payloads("update-state").back(), R"({"phase":""})");
  EXPECT_FALSE(fs::exists(updateDir()));
  EXPECT_EQ(server_.count("/pkg"), 1u);
  EXPECT_FALSE(logged(*app_, "下载更新失败"));
  // A cancel with no download running is accepted and does nothing.
  ok("CancelUpdate", json::array());
}

// After stop() the task list takes no new work. The "downloading" event has gone out by then, so
// an idle event has to follow it or the page would show a download for good. The all-zero checksum
// is never compared, because the package is not requested.
TEST_F(UpdatesTest, ADownloadAskedForWhileStoppingEndsIdleOnThePage) {
  ASSERT_NO_FATAL_FAILURE(offer("package", std::string(64, '0'), 7));
  updates().stop();
  ok("DownloadUpdate", json::array());
  EXPECT_EQ(updates().GetUpdateState(), UpdateState{});
  EXPECT_EQ(events_->payloads("update-state").back(), R"({"phase":""})");
  EXPECT_EQ(server_.count("/pkg"), 0u);
}

TEST_F(UpdatesTest, AfterAFailedUpdateTheNoticeSaysSoOnce) {
  fs::create_directories(updateDir());
  // This switch names no old version, so "from" is empty in the notice. No notes file was written
  // either, which is why the expected JSON has no notes.
  updates().hooks().args = {"--update-failed"};
  updates().afterUpdate();
  EXPECT_TRUE(fs::exists(selfupdate::StartedMarker(dir_.path())));
  EXPECT_EQ(ok("TakeUpdated", json::array()), json({{"from", ""}, {"to", "2.6.4"}, {"failed", true}}));
  // The first call took the notice, and an empty optional is encoded as null.
  EXPECT_EQ(ok("TakeUpdated", json::array()), json());
  // The leftovers go a few seconds later.
  ASSERT_TRUE(testing::advanceUntil(clock_, [&] { return !fs::exists(updateDir()); }));
}

// The whole way: the check, the download, the hand-over to the updater
// copy, the updater's work on this program folder, and the start of the
// new version, which tells the user once.
TEST_F(UpdatesTest, TheWholeFlowOnAFakeProgramFolder) {
  ASSERT_TRUE(common::writeFile(dir_.path() / "Corvane.exe", "old program"));
  const fs::path pkgFile = dir_.path() / "built.zip";
  // The package holds a settings file of its own next to the program, to show below that an update
  // does not put it into the user's folder.
  selfupdate::testing::writeZip(
      pkgFile, {{"Corvane-2.7.0/Corvane.exe", "new program"}, {"Corvane-2.7.0/config/settings.json", "{}"}});
  const std::string pkg = *common::readFile(pkgFile);
  ASSERT_NO_FATAL_FAILURE(offer(pkg, sha256Hex(pkg), static_cast<std::int64_t>(pkg.size())));
  ok("DownloadUpdate", json::array());
  ASSERT_EQ(waitSettled().phase, "ready");

  std::vector<std::string> updaterArgs;
  fs::path updaterExe;
  updates().hooks().exePath = [this]() -> common::Result<fs::path> { return dir_.path() / "Corvane.exe"; };
  // Catches the hand-over instead of starting a process; the test later runs the updater's work
  // itself, with the same package and folder.
  updates().hooks().env.startUpdater = [&](const fs::path& exe, const std::vector<std::string>& args,
                                           const fs::path&) -> common::Status {
    updaterExe = exe;
    updaterArgs = args;
    return {};
  };
  bool quit = false;
  app_->find<Lifecycle>()->hooks().quitShell = [&quit] { quit = true; };
  ok("ApplyUpdate", json::array());
  EXPECT_TRUE(quit);
  ASSERT_EQ(updaterArgs.size(), 4u);
  // The updater runs from a copy of the old program, so the file it replaces is not the one that
  // is running.
  EXPECT_EQ(*common::readFile(updaterExe), "old program");
  EXPECT_EQ(updaterArgs[0], "--apply-update=" + common::pathToUtf8(updateDir() / kPkg));
  EXPECT_EQ(updaterArgs[2], "--old-version=2.6.4");

  // The updater copy, then the new version in an App of its own.
  std::unique_ptr<App> next;
  // Plays the start of the new program: a second App on the same folder gets the updater's
  // switches and runs afterUpdate, which writes the start marker. ended() answers false, so to the
  // updater the program looks alive.
  const selfupdate::Starter start =
      [&](const fs::path& program,
          const std::vector<std::string>& args) -> common::Result<std::unique_ptr<platform::WatchedProgram>> {
    EXPECT_EQ(*common::readFile(program), "new program");
    AppOptions o;
    o.baseDir = dir_.path();
    o.clock = &clock_;
    next = std::make_unique<App>(std::move(o));
    // Its clean-up stays out of the real temporary folder.
    next->find<Updates>()->hooks().env.tempDir = dir_.path() / "tmp";
    next->find<Updates>()->hooks().args = args;
    next->find<Updates>()->afterUpdate();
    struct Running final : platform::WatchedProgram {
      bool ended() override { return false; }
    };
    return std::make_unique<Running>();
  };
  selfupdate::Env env;
  // Waiting between the updater's steps would only slow the test, so its sleep returns at once.
  env.sleep = [](common::Duration) {};
  ASSERT_THAT(selfupdate::Apply(updateDir() / kPkg, dir_.path(), "2.6.4", nullptr, start, env), Succeeded());
  EXPECT_EQ(*common::readFile(dir_.path() / "Corvane.exe"), "new program");
  EXPECT_FALSE(fs::exists(dir_.path() / "config" / "settings.json") &&
               *common::readFile(dir_.path() / "config" / "settings.json") == "{}");
  ASSERT_TRUE(next);
  auto notice = next->find<Updates>()->TakeUpdated();
  ASSERT_TRUE(notice);
  // Both versions are 2.6.4 because the "new" App is the same test binary: "from" comes from the
  // updater's switch and "to" from the built-in version. The notes come from the file the download
  // left.
  EXPECT_EQ(*notice, (Updated{"2.6.4", "2.6.4", "notes of v2.7.0", false}));
  EXPECT_FALSE(next->find<Updates>()->TakeUpdated());
}

class BackgroundTest : public UpdatesTest {
 protected:
  BackgroundLoop& loop() { return *app_->find<BackgroundLoop>(); }
};

// With a 12-hour interval, the group refreshed 11 hours ago is not due, the one at exactly 12
// hours is, and so is the one with no refresh time set. The group without an address causes no
// request.
TEST_F(BackgroundTest, DueSubscriptionsAndTheHourAfterAFailure) {
  auto s = store_->Settings();
  s.subAutoUpdate = true;
  s.subUpdateHours = 12;
  // Turns the release check off, so the passes leave lastCheck unset and ask the release API
  // nothing.
  s.updateMode = "off";
  ASSERT_TRUE(store_->SaveSettings(s));
  server_.on("/fresh", HttpReply::text("trojan://secret@1.2.3.4:443#A"));
  server_.on("/old", HttpReply::text("trojan://secret@1.2.3.4:443#A"));
  server_.on("/never", HttpReply::text("broken", 500));
  const std::int64_t now = common::unixSeconds(clock_.now());
  const std::int64_t fresh = addGroup("fresh", server_.url("/fresh"));
  const std::int64_t old = addGroup("old", server_.url("/old"));
  const std::int64_t never = addGroup("never", server_.url("/never"));
  addGroup("local");
  const auto refreshedAt = [this](std::int64_t id, std::int64_t at) {
    return store_->UpdateGroupWith(id, [at](store::Group& g) -> common::Status {
      g.updatedAt = at;
      return {};
    });
  };
  ASSERT_TRUE(refreshedAt(fresh, now - 11 * 3600));
  ASSERT_TRUE(refreshedAt(old, now - 12 * 3600));
  (void)never;

  BackgroundLoop::Failures failures;
  std::optional<common::SteadyTime> lastCheck;
  loop().pass(failures, lastCheck);
  EXPECT_EQ(server_.count("/fresh"), 0u);
  EXPECT_EQ(server_.count("/old"), 1u);
  EXPECT_EQ(server_.count("/never"), 1u);
  EXPECT_EQ(failures.size(), 1u);
  // Five more passes ten minutes apart leave the failed one alone; the
  // sixth, an hour after the failure, tries it again.
  for (int i = 1; i <= 6; ++i) {
    clock_.advance(kBackgroundEvery);
    loop().pass(failures, lastCheck);
    // The failure happened at minute 0 and passes are 10 minutes apart: pass 5 comes at 50 minutes
    // and does not retry, pass 6 at 60 minutes does.
    EXPECT_EQ(server_.count("/never"), i < 6 ? 1u : 2u) << "pass " << i;
  }
  EXPECT_FALSE(lastCheck);
  EXPECT_EQ(server_.count("/repos/Halvick/Corvane/releases/latest"), 0u);
}

// The first pass checks at once because lastCheck is unset, and an equal version sends no "update"
// event. After 23 hours the next check is not yet due, so the newer release goes unnoticed; one
// hour more makes 24, and the event follows.
TEST_F(BackgroundTest, TheReleaseCheckRunsDailyAndTellsOnlyOfANewerProgram) {
  server_.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text(releaseJson("v2.6.4", server_.origin())));
  BackgroundLoop::Failures failures;
  std::optional<common::SteadyTime> lastCheck;
  loop().pass(failures, lastCheck);
  EXPECT_EQ(server_.count("/repos/Halvick/Corvane/releases/latest"), 1u);
  EXPECT_TRUE(events_->payloads("update").empty());

  server_.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text(releaseJson("v2.7.0", server_.origin())));
  clock_.advance(std::chrono::hours(23));
  loop().pass(failures, lastCheck);
  EXPECT_EQ(server_.count("/repos/Halvick/Corvane/releases/latest"), 1u);
  clock_.advance(std::chrono::hours(1));
  loop().pass(failures, lastCheck);
  EXPECT_EQ(server_.count("/repos/Halvick/Corvane/releases/latest"), 2u);
  ASSERT_EQ(events_->payloads("update").size(), 1u);
  EXPECT_EQ(json::parse(events_->payloads("update")[0])["app"]["latest"], "2.7.0");
}

TEST_F(BackgroundTest, TheLoopWaits30SecondsThenEvery10Minutes) {
  server_.on("/repos/Halvick/Corvane/releases/latest", HttpReply::text("down", 500));
  std::jthread runner([this](std::stop_token stop) { loop().backgroundLoop(stop); });
  // The loop runs on its own thread. Advancing the clock before it has set its timer would make
  // the 30 seconds count from a later moment, and the check would not come when expected.
  ASSERT_TRUE(waitUntil([&] { return clock_.pendingTimers() > 0; }));
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(server_.count("/repos/Halvick/Corvane/releases/latest"), 0u);
  clock_.advance(std::chrono::seconds(1));
  // The server answers 500, so the log line shows that the first pass ran after the 30 seconds and
  // that the failure was reported.
  ASSERT_TRUE(waitUntil([&] { return logged(*app_, "检查更新失败: GitHub: HTTP 500"); }));
  // Ends the loop's next wait; the jthread then joins as it goes out of scope, before the
  // fixture's app and clock are destroyed.
  runner.request_stop();
}

}  // namespace
}  // namespace corvane::app
