// Rule-set files: downloads from a loopback server, compilation by the
// stand-in core (its compiled form starts with "SRS\x01\n"), the lists
// carried in the program, and the background refresh of the ad-block list.
#include "app/rule_set_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/app_testing.h"
#include "app/connection.h"
#include "common/files.h"
#include "common/url.h"
#include "config/ads.h"
#include "ruleset/tags.h"
#include "store/store.h"
#include "testing/forward_proxy.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Failed;
using corvane::testing::FailedWithMessage;
using corvane::testing::HttpReply;
using corvane::testing::Succeeded;
using testing::ProgramFolder;
namespace fs = std::filesystem;

// The core's JSON source format, which fetchURLRuleSet has to compile before storing.
constexpr std::string_view kSourceJson = R"({"version":2,"rules":[{"domain":["ads.example"]}]})";
// Begins with the "SRS" that marks a compiled list; the bytes after it tell the test core's output
// from a list stored as downloaded.
constexpr std::string_view kStandinMagic = "SRS\x01\n";
// Two spellings of a domain suffix, a typed rule and a "+." pattern, so the conversion has both to
// handle.
constexpr std::string_view kClashPayload = "payload:\n  - DOMAIN-SUFFIX,ads.example\n  - '+.track.example'\n";

// Sends every request to the loopback server, keeping its path, so lists
// whose addresses are fixed public ones are served by the test.
class ToLoopback final : public common::http::Client {
 public:
  explicit ToLoopback(const corvane::testing::HttpServer& server) : server_(server) {}
  common::Result<common::http::Response> send(const common::http::Request& request,
                                              std::stop_token stop) const override {
    common::http::Request r = request;
    auto u = common::parseUrl(request.url);
    if (!u) return common::fail(u.error());
    // Only the path is carried over: scheme, host and query of the original address are dropped.
    // Two lists with equal paths on different hosts would therefore get the same reply.
    r.url = server_.url(u->path);
    return common::http::defaultClient().send(r, stop);
  }

 private:
  const corvane::testing::HttpServer& server_;
};

// A missing file reads as empty, so a comparison with expected content fails cleanly instead of
// needing its own existence check.
std::string readAll(const fs::path& p) {
  auto text = common::readFile(p);
  return text ? *text : std::string();
}

class RuleSetFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.writeCore();
    app_ = std::make_unique<App>(folder_.options());
    files_ = app_->find<RuleSetFiles>();
    ASSERT_NE(files_, nullptr);
    // The hooks are set before the store is handed over. Each fetching operation asks for the
    // store first, so none can use the real carried lists or public addresses.
    files_->hooks().builtin = &builtin_;
    files_->hooks().defaultMirror = web_.url("/default/{kind}/{name}.srs");
    files_->hooks().http = &http_;
    auto st = store::Store::Open(app_->dataDir());
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    app_->setStore(store_);
  }

  void settings(const std::function<void(store::Settings&)>& change) {
    // A failed assertion returns from this helper only; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(store_->UpdateSettings([&](store::Settings& s) -> common::Status {
      change(s);
      return {};
    }));
  }
  // Rule mode with one enabled set rule naming these geosite lists.
  void needSites(std::vector<std::string> names, std::string mirror = "local") {
    settings([&](store::Settings& s) {
      s.routeMode = "rule";
      s.ruleSetMirror = mirror;
      // Ad blocking and the scenes are turned off because they could require lists of their own,
      // and the tests count files and requests exactly. The name "cn" then leads to the tag
      // "geosite-cn".
      s.blockAds = false;
      for (auto& scene : s.scenes) scene.enabled = false;
      store::Rule r;
      r.kind = "geosite";
      r.values = names;
      r.target = "direct";
      s.rules = {r};
    });
  }
  fs::path file(std::string_view tag) { return ruleset::ruleSetFile(common::pathToUtf8(app_->ruleSetDir()), tag); }
  // Copied into a member so that the returned reference outlives the call.
  const fs::path& core() { return corePath_ = app_->corePath(); }

  // Uses the default client, not http_, because the callers already pass addresses of the loopback
  // server.
  common::http::Proxied direct() { return {common::http::defaultClient(), "", kRuleSetRequestLimit}; }

  ProgramFolder folder_;
  corvane::testing::HttpServer web_;
  // Keeps a reference to web_, so it is declared after it. The app comes later still and is
  // destroyed earlier, while the client and lists its hooks point to exist.
  ToLoopback http_{web_};
  const std::string carried_ = std::string(kStandinMagic) + R"({"rules":[{"domain":["carried.example"]}],"version":2})";
  // Reads carried_ in its initializer, so carried_ must stay above it. Only "geosite-cn" is
  // carried; any other tag has to be downloaded.
  ruleset::BuiltinRuleSets builtin_{{{"geosite-cn.srs", carried_}}};
  std::unique_ptr<App> app_;
  std::shared_ptr<store::Store> store_;
  RuleSetFiles* files_ = nullptr;
  fs::path corePath_;
};

TEST_F(RuleSetFilesTest, URLListsAreStoredCompiledConvertedOrRefused) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string_view starts;  // of the stored file
  };
  // One case for each way through fetchURLRuleSet. The \x03 differs from the test core's \x01,
  // which shows that a compiled list is stored without passing through the compiler. The page
  // starts with a newline, so it is recognised only if the text is trimmed before looking for '<'.
  const Case cases[] = {
      {"compiled", "SRS\x03 real core bytes", true, "SRS\x03"},
      {"source", std::string(kSourceJson), true, kStandinMagic},
      {"clash", std::string(kClashPayload), true, kStandinMagic},
      {"html", "\n<!DOCTYPE html>\n<html>\n<body>Not here</body>\n</html>\n", false, ""},
  };
  // The step functions do not create the folder; in the program createFolder has done so before
  // them.
  fs::create_directories(app_->ruleSetDir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_.on(std::string("/") + c.name, HttpReply::text(c.body));
    const fs::path target = file(std::string("url-") + c.name);
    auto got = fetchURLRuleSet({}, direct(), core(), web_.url(std::string("/") + c.name), target);
    fs::path src = target;
    src += ".src";
    // Checked before the outcome, as the download has to be gone after success and failure alike.
    EXPECT_FALSE(fs::exists(src));
    if (!c.ok) {
      ASSERT_THAT(got, Failed());
      EXPECT_TRUE(got.error().message().starts_with("不是 sing-box 规则集（.srs 或 .json），也不是 Clash 规则源: "))
          << got.error().message();
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    ASSERT_THAT(got, Succeeded());
    EXPECT_TRUE(readAll(target).starts_with(c.starts));
  }
  // The Clash list became rules the core matches.
  EXPECT_NE(readAll(file("url-clash")).find("track.example"), std::string::npos);
}

TEST_F(RuleSetFilesTest, DownloadsTakeOnlyStatus200AndRefuseOversizedBodies) {
  fs::create_directories(app_->ruleSetDir());
  const fs::path target = file("geosite-x");
  // Existing content that must survive the failed downloads below.
  ASSERT_TRUE(common::writeFile(target, "earlier"));

  web_.on("/missing", HttpReply::text("gone", 404));
  // 203 is a success status too, yet it is refused: only 200 is taken.
  web_.on("/moved", HttpReply::text("elsewhere", 203));
  EXPECT_THAT(downloadFile({}, direct(), web_.url("/missing"), target), FailedWithMessage("HTTP 404"));
  EXPECT_THAT(downloadFile({}, direct(), web_.url("/moved"), target), FailedWithMessage("HTTP 203"));

  // One byte more than the limit, streamed in pieces.
  HttpReply huge;
  std::size_t sent = 0;
  huge.pieces = [&]() -> std::optional<std::string> {
    if (sent > kMaxRuleSetDownload) return std::nullopt;
    // Gives 64 pieces of 1 MiB and then a last one of a single byte: 67108864 + 1 in all. The next
    // call sees sent above the limit and ends the body.
    const std::size_t n = std::min<std::size_t>(1 << 20, kMaxRuleSetDownload + 1 - sent);
    sent += n;
    return std::string(n, 'x');
  };
  web_.on("/huge", huge);
  EXPECT_THAT(downloadFile({}, direct(), web_.url("/huge"), target), FailedWithMessage("下载的文件超过 64 MiB"));
  // Compared inside EXPECT_TRUE so that a failure does not print a body of up to 64 MiB.
  EXPECT_TRUE(readAll(target) == "earlier");
  fs::path part = target;
  part += ".download";
  EXPECT_FALSE(fs::exists(part));

  web_.on("/fine", HttpReply::text("new"));
  ASSERT_THAT(downloadFile({}, direct(), web_.url("/fine"), target), Succeeded());
  EXPECT_EQ(readAll(target), "new");
}

TEST_F(RuleSetFilesTest, LocalMirrorInstallsCarriedListsAndDownloadsTheRest) {
  // The path shows how the template is filled in: {kind} is "geosite" and {name} is the whole tag
  // "geosite-google".
  web_.on("/default/geosite/geosite-google.srs", HttpReply::text("SRS google"));
  needSites({"cn", "google"});

  // No core is running, so the download goes out directly and no core has to be restarted.
  auto msg = files_->UpdateRuleSets();
  ASSERT_THAT(msg, Succeeded());
  EXPECT_EQ(*msg, "已更新 2 个规则集");
  EXPECT_EQ(readAll(file("geosite-cn")), carried_);
  EXPECT_EQ(readAll(file("geosite-google")), "SRS google");
  // The carried list was installed without asking the mirror first.
  EXPECT_EQ(web_.count("/default/geosite/geosite-cn.srs"), 0u);
  EXPECT_TRUE(testing::logged(*app_, "已加载内置规则集: geosite-cn"));
}

TEST_F(RuleSetFilesTest, FailingMirrorFallsBackToTheCarriedCopyOnlyWhenNoFileExists) {
  needSites({"cn"}, web_.url("/broken/{name}.srs"));
  // fetchRuleSetsLocked expects its caller to hold this mutex.
  std::lock_guard lock(app_->ruleSetMu());

  // The server has no reply for "/broken", so the mirror answers 404. With no file in place the
  // carried copy is installed and the call counts as a success.
  ASSERT_THAT(files_->fetchRuleSetsLocked({"geosite-cn"}, ""), Succeeded());
  EXPECT_EQ(readAll(file("geosite-cn")), carried_);
  EXPECT_TRUE(testing::logged(*app_, "已改用内置规则集: geosite-cn"));

  // The same failure with a file in place: the file stays, and this time the error reaches the
  // caller.
  ASSERT_TRUE(common::writeFile(file("geosite-cn"), "SRS kept"));
  auto again = files_->fetchRuleSetsLocked({"geosite-cn"}, "");
  ASSERT_THAT(again, Failed());
  EXPECT_NE(again.error().message().find("下载规则集 geosite-cn 失败: HTTP 404"), std::string::npos);
  EXPECT_EQ(readAll(file("geosite-cn")), "SRS kept");
}

TEST_F(RuleSetFilesTest, HostileTagsNeverBecomeFiles) {
  // Every path gets a good reply, so nothing but the tag check can keep a file from being written.
  web_.onAny([](const corvane::testing::HttpRequestLog&) { return HttpReply::text("SRS evil"); });
  needSites({"cn"}, web_.url("/m/{name}"));
  std::lock_guard lock(app_->ruleSetMu());
  // The good tag comes last, which also shows that refused tags do not end the loop.
  auto got = files_->fetchRuleSetsLocked({"../../evil", "geosite-a/../../b", "geosite-ok"}, "");
  ASSERT_THAT(got, Failed());
  EXPECT_NE(got.error().message().find("无效的规则集名称"), std::string::npos);
  EXPECT_FALSE(fs::exists(app_->dataDir() / "evil.srs"));
  // Two levels above the rule-set folder is where "../../evil" would lead.
  EXPECT_FALSE(fs::exists(app_->ruleSetDir().parent_path().parent_path() / "evil.srs"));
  EXPECT_EQ(readAll(file("geosite-ok")), "SRS evil");
  // The single request belongs to "geosite-ok"; the refused tags never reached the network.
  EXPECT_EQ(web_.requests().size(), 1u);
}

TEST_F(RuleSetFilesTest, EnsureFetchesWhatIsMissingAndReportsWhatStaysMissing) {
  web_.on("/default/geosite/geosite-google.srs", HttpReply::text("SRS google"));
  // One list for each outcome: "cn" is carried, "google" is on the server, and "nowhere" is in
  // neither place and so stays missing.
  needSites({"cn", "google", "nowhere"});

  EXPECT_EQ(files_->ensureRuleSets(), (std::vector<std::string>{"geosite-nowhere"}));
  EXPECT_EQ(readAll(file("geosite-cn")), carried_);
  // Nothing missing: no request at all.
  const auto before = web_.requests().size();
  needSites({"cn"});
  EXPECT_TRUE(files_->ensureRuleSets().empty());
  EXPECT_EQ(web_.requests().size(), before);
}

TEST_F(RuleSetFilesTest, CheckRuleSetURLNeedsAnHttpAddress) {
  // Refused by normalization, before the store or the network is used.
  EXPECT_THAT(files_->CheckRuleSetURL("ftp://example.test/x"),
              FailedWithMessage("请输入以 http:// 或 https:// 开头的规则集地址"));
  web_.on("/list.json", HttpReply::text(std::string(kSourceJson)));
  const std::string url = web_.url("/list.json");
  ASSERT_THAT(files_->CheckRuleSetURL(url), Succeeded());
  // The JSON was compiled, and the file is found under the tag derived from the URL.
  EXPECT_TRUE(readAll(file(ruleset::URLRuleSetTag(url))).starts_with(kStandinMagic));
}

TEST_F(RuleSetFilesTest, AdListIsRefreshedOnceADay) {
  settings([](store::Settings& s) {
    s.blockAds = true;
    s.adBlockSource = "anti-ad";
  });
  const std::string tag = config::AdBlockTag(store_->Settings());
  auto u = common::parseUrl(config::adBlockURL(store_->Settings()));
  ASSERT_TRUE(u);
  // The list has a fixed public address; http_ keeps its path, so the reply is registered under
  // that path.
  web_.on(u->path, HttpReply::text("SRS list"));
  fs::create_directories(app_->ruleSetDir());
  ASSERT_TRUE(common::writeFile(file(tag), "SRS old"));

  const auto now = app_->clock().now();
  // The age is set through the file time: 23 hours is under the limit of 24 and leaves the file
  // alone, while 25 hours below makes it due.
  fs::last_write_time(file(tag), std::chrono::file_clock::from_sys(now - 23h));
  files_->refreshAdList();
  EXPECT_EQ(readAll(file(tag)), "SRS old");
  fs::last_write_time(file(tag), std::chrono::file_clock::from_sys(now - 25h));
  files_->refreshAdList();
  EXPECT_EQ(readAll(file(tag)), "SRS list");
  EXPECT_EQ(web_.count(u->path), 1u);

  settings([](store::Settings& s) { s.blockAds = false; });
  // A missing file would be due at once, so the unchanged request count shows that turning ad
  // blocking off is what prevents the fetch.
  fs::remove(file(tag));
  files_->refreshAdList();
  EXPECT_EQ(web_.count(u->path), 1u);
}

TEST_F(RuleSetFilesTest, AnAdListThatArrivesAfterTheConnectRestartsTheCore) {
  corvane::testing::ForwardProxy node;
  auto port = core::FreePort();
  ASSERT_TRUE(port);
  settings([&](store::Settings& s) {
    s.listenAddress = "127.0.0.1";
    s.mixedPort = *port;
    s.routeMode = "global";
    // Keeps the test from changing the proxy settings of the machine it runs on.
    s.systemProxy = false;
    s.blockAds = true;
    s.adBlockSource = "anti-ad";
  });
  auto added = store_->AddProfiles(store_->Groups().front().id, {testing::socksNode("Node", node.port())});
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(store_->SetSelected(added.value.front()));
  const std::string tag = config::AdBlockTag(store_->Settings());
  auto u = common::parseUrl(config::adBlockURL(store_->Settings()));
  ASSERT_TRUE(u);
  // Served as JSON source, so the background fetch also has to run the compiler.
  web_.on(u->path, HttpReply::text(std::string(kSourceJson)));

  // The connect starts without the list; the refresh after it fetches the
  // list (through the running core) and connects once more.
  ASSERT_THAT(app_->find<Connection>()->Connect(), Succeeded());
  // Two starts: the connect without the list, then the restart after it arrived. The wait is
  // needed because this may still be going on when Connect returns.
  ASSERT_TRUE(testing::waitUntil([&] { return folder_.starts() == 2; }));
  EXPECT_TRUE(readAll(file(tag)).starts_with(kStandinMagic));
  // The refresh after the second start found the new file and did not download it again.
  EXPECT_EQ(web_.count(u->path), 1u);
  ASSERT_THAT(app_->find<Connection>()->Disconnect(), Succeeded());
}

}  // namespace
}  // namespace corvane::app
