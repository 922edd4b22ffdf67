#include "sub/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "common/format.h"
#include "common/http.h"
#include "common/text.h"
#include "common/url.h"
#include "i18n/i18n.h"
#include "testing/compress.h"
#include "testing/forward_proxy.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/wine.h"

namespace corvane::sub {
namespace {

using i18n::T;
using testing::HttpReply;
using testing::HttpServer;
using namespace std::chrono_literals;

// A stand-in for the program's readers. A body is one node per line:
// "name" or "name|type"; a line "!text" is refused with the skipped line
// "text：坏行". An empty body fails with "内容为空".
class FakeReader final : public ContentReader {
 public:
  std::unique_ptr<Document> read(std::string_view body) const override;

  Parsed parse(std::string_view body) const {
    {
      std::lock_guard lock(mu_);
      bodies_.emplace_back(body);
    }
    Parsed out;
    if (common::trimSpace(body).empty()) {
      out.error = common::Error(T("内容为空"));
      return out;
    }
    for (const std::string& line : common::split(body, "\n")) {
      if (line.empty()) continue;
      if (line.front() == '!') {
        out.skipped.push_back(line.substr(1) + "：坏行");
        continue;
      }
      const std::size_t bar = line.find('|');
      const std::string type = bar == std::string::npos ? "vmess" : line.substr(bar + 1);
      out.nodes.push_back(link::Node{line.substr(0, bar), common::json{{"type", type}, {"server", "example.com"}}});
    }
    if (out.nodes.empty()) {
      out.error = out.skipped.empty() ? common::Error(T("没有找到可用的节点"))
                                      : common::Error(T("没有找到可用的节点。") + out.skipped.front());
    }
    return out;
  }

  std::vector<Provider> providers(const std::vector<link::Node>& nodes) const {
    {
      std::lock_guard lock(mu_);
      providerCalls_.push_back(nodes.size());
    }
    return providerList;
  }

  clash::ExtrasPtr extras() const {
    std::lock_guard lock(mu_);
    ++extrasCalls_;
    return extrasToGive;
  }

  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::size_t> providerCalls() const {
    std::lock_guard lock(mu_);
    return providerCalls_;
  }

  int extrasCalls() const {
    std::lock_guard lock(mu_);
    return extrasCalls_;
  }

  std::vector<Provider> providerList;
  clash::ExtrasPtr extrasToGive;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> bodies_;
  mutable std::vector<std::size_t> providerCalls_;
  mutable int extrasCalls_ = 0;
};

class FakeDocument final : public Document {
 public:
  FakeDocument(const FakeReader& reader, std::string_view body) : reader_(reader), body_(body) {}
  Parsed parse() const override { return reader_.parse(body_); }
  std::vector<Provider> providers(const std::vector<link::Node>& nodes) const override {
    return reader_.providers(nodes);
  }
  clash::ExtrasPtr extras() const override { return reader_.extras(); }

 private:
  const FakeReader& reader_;
  std::string body_;
};

std::unique_ptr<Document> FakeReader::read(std::string_view body) const {
  return std::make_unique<FakeDocument>(*this, body);
}

std::vector<std::string> names(const std::vector<link::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

std::string downloadFailed(const common::Error& cause) {
  return common::errorf(T("下载订阅失败: %w"), cause).message();
}

Provider provider(std::string name, std::string url) {
  Provider p;
  p.name = std::move(name);
  p.url = std::move(url);
  return p;
}

TEST(Fetch, ReadsNodesUsageAndTitle) {
  HttpServer server;
  HttpReply reply = HttpReply::text("a\nb|trojan\n!c");
  reply.headers = {{"Subscription-Userinfo", "upload=1; download=2; total=3; expire=4"},
                   {"subscription-userinfo", "upload=9"},
                   {"profile-title", "Airport"}};
  server.on("/sub", reply);
  FakeReader reader;
  auto res = Fetch({}, "  " + server.url("/sub") + "\n", "ua/1", "", reader);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(names(res->nodes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(res->nodes[1].type(), "trojan");
  EXPECT_EQ(res->skipped, std::vector<std::string>{"c：坏行"});
  EXPECT_EQ(res->usage, (store::SubscriptionInfo{1, 2, 3, 4}));
  EXPECT_EQ(res->title, "Airport");
  EXPECT_EQ(AutoName("", &*res), "Airport");
}

TEST(Fetch, RedirectChainReadsTheFinalHeadersOnly) {
  HttpServer server;
  HttpReply hop1 = HttpReply::redirect("/hop2", 302);
  hop1.headers.emplace_back("subscription-userinfo", "total=100");
  hop1.headers.emplace_back("profile-title", "Hop");
  HttpReply hop2 = HttpReply::redirect(server.url("/final"), 301);
  hop2.headers.emplace_back("profile-title", "Hop 2");
  HttpReply last = HttpReply::text("node");
  last.headers.emplace_back("Content-Disposition", "attachment; filename=\"Final.yaml\"");
  server.on("/hop1", hop1);
  server.on("/hop2", hop2);
  server.on("/final", last);
  FakeReader reader;
  auto res = Fetch({}, server.url("/hop1"), "", "", reader);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(names(res->nodes), std::vector<std::string>{"node"});
  EXPECT_FALSE(res->usage.has_value());
  EXPECT_EQ(res->title, "Final");
}

TEST(Fetch, OnlyStatus200IsAccepted) {
  HttpServer server;
  FakeReader reader;
  for (int status : {204, 206, 201, 404, 500}) {
    const std::string path = "/s" + std::to_string(status);
    server.on(path, HttpReply::text(status == 204 ? "" : "body", status));
    auto res = Fetch({}, server.url(path), "", "", reader);
    ASSERT_FALSE(res) << status;
    EXPECT_EQ(res.error().message(), common::sprintf(T("下载订阅失败: HTTP %d"), status));
  }
  EXPECT_TRUE(reader.bodies().empty());
}

TEST(Fetch, SendsTheUserAgentOnlyWhenGiven) {
  HttpServer server;
  server.on("/sub", HttpReply::text("n"));
  FakeReader reader;
  ASSERT_TRUE(Fetch({}, server.url("/sub"), "clash-verge/v2", "", reader));
  ASSERT_TRUE(Fetch({}, server.url("/sub"), "", "", reader));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("User-Agent"), "clash-verge/v2");
  EXPECT_FALSE(log[1].header("User-Agent").has_value());
  // The client asks for gzip by itself.
  EXPECT_EQ(log[0].header("Accept-Encoding"), "gzip");
}

TEST(Fetch, InflatesCompressedBodies) {
  HttpServer server;
  // A gzip file served as it is, without a content encoding.
  server.on("/file", HttpReply::text(testing::gzip("g1\ng2")));
  // A zlib body inside a gzip content encoding: both layers come off.
  HttpReply encoded = HttpReply::text(testing::zlibCompress("z1"));
  encoded.gzip = true;
  server.on("/encoded", encoded);
  // A body of just the gzip magic is read as it came.
  server.on("/magic", HttpReply::text("\x1f\x8b"));

  FakeReader reader;
  auto file = Fetch({}, server.url("/file"), "", "", reader);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(names(file->nodes), (std::vector<std::string>{"g1", "g2"}));
  auto enc = Fetch({}, server.url("/encoded"), "", "", reader);
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(names(enc->nodes), std::vector<std::string>{"z1"});
  auto magic = Fetch({}, server.url("/magic"), "", "", reader);
  ASSERT_TRUE(magic);
  EXPECT_EQ(reader.bodies().back(), "\x1f\x8b");
}

TEST(Fetch, CutsOverlongBodiesWithoutError) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "same node\n";
  const std::string gz = testing::gzip(lines);
  HttpServer server;
  server.on("/long", HttpReply::text("first\nsecond\nthird"));
  server.on("/longgz", HttpReply::text(gz));
  FakeReader reader;
  Limits limits;
  limits.body = 9;
  auto res = Fetch({}, server.url("/long"), "", "", reader, limits);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(reader.bodies().back(), "first\nsec");
  EXPECT_EQ(names(res->nodes), (std::vector<std::string>{"first", "sec"}));

  // The compressed body fits; its inflated form is cut at the same limit.
  limits.body = 100;
  ASSERT_LT(gz.size(), limits.body);
  ASSERT_TRUE(Fetch({}, server.url("/longgz"), "", "", reader, limits));
  EXPECT_EQ(reader.bodies().back(), lines.substr(0, 100));

  // A cut compressed body is no stream: it is read as it came.
  limits.body = 20;
  (void)Fetch({}, server.url("/longgz"), "", "", reader, limits);
  EXPECT_EQ(reader.bodies().back(), gz.substr(0, 20));
}

TEST(Fetch, StalledServerFailsPromptlyWithTheLimit) {
  HttpServer server;
  HttpReply silent;
  silent.stallBeforeHead = true;
  server.on("/silent", silent);
  HttpReply half = HttpReply::text("aaaa\nbbbb\n");
  half.stallAfterBody = 3;
  server.on("/half", half);
  FakeReader reader;
  Limits limits;
  limits.request = 300ms;

  // The server stalls forever: a return at all shows the limit ended it.
  auto res = Fetch({}, server.url("/silent"), "", "", reader, limits);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(common::http::kTimeoutError));
  EXPECT_TRUE(common::hasPrefix(res.error().message(), downloadFailed(common::Error("")))) << res.error().message();

  // Breaking off inside the body: the read error comes back as it is.
  auto body = Fetch({}, server.url("/half"), "", "", reader, limits);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(common::http::kTimeoutError));
  EXPECT_TRUE(body.error().is(common::http::kBodyError));
  EXPECT_FALSE(common::hasPrefix(body.error().message(), downloadFailed(common::Error(""))));
  EXPECT_TRUE(reader.bodies().empty());
}

TEST(Fetch, CancellationEndsTheFetchPromptly) {
  HttpServer server;
  std::stop_source stop;
  HttpReply silent;
  silent.stallBeforeHead = true;
  silent.onStall = [&] { stop.request_stop(); };
  server.on("/silent", silent);
  HttpReply half = HttpReply::text("aaaa\nbbbb\n");
  half.stallAfterBody = 3;
  std::stop_source stop2;
  half.onStall = [&] { stop2.request_stop(); };
  server.on("/half", half);
  FakeReader reader;

  // The server stalls forever: a return at all shows the cancel ended it.
  for (auto [path, source] : {std::pair{"/silent", &stop}, std::pair{"/half", &stop2}}) {
    auto res = Fetch(source->get_token(), server.url(path), "", "", reader);
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(res.error().is(common::http::kCanceledError)) << path;
    EXPECT_TRUE(common::hasPrefix(res.error().message(), downloadFailed(common::Error("")))) << path;
  }
}

TEST(Fetch, GoesThroughTheProxyWhenGiven) {
  CORVANE_SKIP_UNDER_WINE("Wine's WinHTTP sends loopback requests past the named proxy");
  HttpServer server;
  server.on("/sub", HttpReply::text("n"));
  server.on("/p", HttpReply::text("from provider"));
  testing::ForwardProxy proxy;
  FakeReader reader;
  auto res = Fetch({}, server.url("/sub?token=t"), "", proxy.url(), reader);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, server.url("/sub?token=t"));

  // The providers of the fetch go through the same proxy.
  reader.providerList = {provider("p", server.url("/p?key=k"))};
  auto withProvider = Fetch({}, server.url("/sub"), "", proxy.url(), reader);
  ASSERT_TRUE(withProvider) << withProvider.error().message();
  EXPECT_EQ(names(withProvider->nodes), (std::vector<std::string>{"n", "from provider"}));
  const auto log = proxy.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].target, server.url("/sub"));
  EXPECT_EQ(log[2].target, server.url("/p?key=k"));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(Fetch, GoesThroughAGivenSocksProxy) {
  HttpServer server;
  server.on("/sub", HttpReply::text("n"));
  testing::ForwardProxy proxy;
  FakeReader reader;
  auto res = Fetch({}, server.url("/sub"), "", proxy.socksUrl(), reader);
#ifdef _WIN32
  // WinHTTP speaks only plain HTTP to a proxy: the download fails before
  // anything is sent.
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("unsupported proxy"), std::string::npos) << res.error().message();
  EXPECT_TRUE(proxy.requests().empty());
  GTEST_SKIP() << "WinHTTP has no SOCKS proxies";
#endif
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "SOCKS5");
}

// With no proxy given, the environment's proxy variables decide. Loopback
// targets always go direct, so the subscriptions here have names: the test
// proxy records them and, since it reaches only loopback, refuses them.
TEST(Fetch, WithoutAProxyFollowsTheEnvironment) {
  CORVANE_SKIP_UNDER_WINE("Wine's WinHTTP looks the name up itself instead of asking the named proxy (open)");
  HttpServer server;
  server.on("/sub", HttpReply::text("n"));
  testing::ForwardProxy httpProxy;
  testing::ForwardProxy socksProxy;
  FakeReader reader;
  {
    testing::ScopedEnv env({{"HTTP_PROXY", httpProxy.url()},
                            {"HTTPS_PROXY", socksProxy.socksUrl()},
                            {"NO_PROXY", "skip.invalid"},
                            {"REQUEST_METHOD", ""}});
    auto plain = Fetch({}, "http://sub.invalid:8080/sub?token=t", "", "", reader);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), common::sprintf(T("下载订阅失败: HTTP %d"), 403));
    auto secure = Fetch({}, "https://sub.invalid/sub", "", "", reader);
    ASSERT_FALSE(secure);
    EXPECT_TRUE(common::hasPrefix(secure.error().message(), downloadFailed(common::Error(""))));
    // Loopback is never sent to a proxy.
    auto local = Fetch({}, server.url("/sub"), "", "", reader);
    ASSERT_TRUE(local) << local.error().message();
    // A proxy given by the caller wins over the environment.
    auto given = Fetch({}, "http://other.invalid/sub", "", socksProxy.url(), reader);
    ASSERT_FALSE(given);
  }
  const auto viaHttp = httpProxy.requests();
  ASSERT_EQ(viaHttp.size(), 1u);
  EXPECT_EQ(viaHttp[0].method, "GET");
  EXPECT_EQ(viaHttp[0].target, "http://sub.invalid:8080/sub?token=t");
  const auto viaSocks = socksProxy.requests();
#ifdef _WIN32
  // WinHTTP has no SOCKS proxies: the https download through the socks5
  // HTTPS_PROXY failed above without reaching it.
  ASSERT_EQ(viaSocks.size(), 1u);
  EXPECT_EQ(viaSocks[0].method, "GET");
  EXPECT_EQ(server.count("/sub"), 1u);
  return;
#endif
  ASSERT_EQ(viaSocks.size(), 2u);
  EXPECT_EQ(viaSocks[0].method, "SOCKS5");
  EXPECT_EQ(viaSocks[0].target, "sub.invalid:443");
  EXPECT_EQ(viaSocks[1].method, "GET");
  EXPECT_EQ(viaSocks[1].target, "http://other.invalid/sub");
  EXPECT_EQ(server.count("/sub"), 1u);
}

TEST(Fetch, UnparsableAddressesComeBackUnchanged) {
  FakeReader reader;
  const std::string badProxy = "127.0.0.1:7890";
  auto proxyError = common::parseUrl(badProxy);
  ASSERT_FALSE(proxyError);
  auto res = Fetch({}, "http://127.0.0.1/", "", badProxy, reader);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), proxyError.error().message());

  const std::string badUrl = "http://host/%zz";
  auto urlError = common::parseUrl(badUrl);
  ASSERT_FALSE(urlError);
  auto bad = Fetch({}, badUrl, "", "", reader);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), urlError.error().message());

  // A socks5 proxy that is not there fails the download.
  auto socks = Fetch({}, "http://127.0.0.1:1/", "", "socks5://127.0.0.1:1", reader);
  ASSERT_FALSE(socks);
  EXPECT_TRUE(common::hasPrefix(socks.error().message(), downloadFailed(common::Error(""))));
}

TEST(Fetch, BodyErrorsFailTheFetch) {
  HttpServer server;
  server.on("/empty", HttpReply::text(""));
  server.on("/bad", HttpReply::text("!one\n!two"));
  FakeReader reader;
  auto empty = Fetch({}, server.url("/empty"), "", "", reader);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), T("内容为空"));
  auto bad = Fetch({}, server.url("/bad"), "", "", reader);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), T("没有找到可用的节点。") + "one：坏行");
}

TEST(Fetch, TokenNeverAppearsInErrors) {
  HttpServer server;
  HttpReply silent;
  silent.stallBeforeHead = true;
  server.on("/silent", silent);
  server.on("/gone", HttpReply::text("", 410));
  HttpReply loop = HttpReply::redirect("/loop?token=s3cr3t-loop");
  server.on("/loop", loop);
  server.on("/main", HttpReply::text("n1"));
  FakeReader reader;
  reader.providerList = {Provider{"p", server.url("/silent?token=s3cr3t-provider"), "", "", {}, {}}};
  Limits limits;
  limits.request = 300ms;

  const std::string origin = server.origin();
  const std::string withUser = "http://bob:s3cr3t-pass@" + origin.substr(7);
  std::vector<std::string> texts;
  for (const std::string& url :
       {withUser + "/silent?token=s3cr3t-tok", withUser + "/gone?token=s3cr3t-tok", withUser + "/loop?token=s3cr3t-tok",
        std::string("http://127.0.0.1:1/x?token=s3cr3t-tok"),
        std::string("https://bob:s3cr3t-pass@127.0.0.1:1/p?s3cr3t-raw")}) {
    auto res = Fetch({}, url, "", "", FakeReader(), limits);
    ASSERT_FALSE(res) << url;
    texts.push_back(res.error().message());
  }
  auto withProvider = Fetch({}, server.url("/main"), "", "", reader, limits);
  ASSERT_TRUE(withProvider);
  texts.insert(texts.end(), withProvider->skipped.begin(), withProvider->skipped.end());
  ASSERT_EQ(texts.size(), 6u);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("bob"), std::string::npos) << text;
    EXPECT_EQ(text.find("token"), std::string::npos) << text;
  }
  EXPECT_NE(texts[0].find(origin), std::string::npos) << texts[0];
}

TEST(Fetch, ProvidersAfterTheTwentiethAreNotDownloaded) {
  HttpServer server;
  server.on("/main", HttpReply::text("main"));
  FakeReader reader;
  for (int i = 1; i <= 21; ++i) {
    const std::string path = "/p" + std::to_string(i);
    server.on(path, HttpReply::text("node" + std::to_string(i)));
    reader.providerList.push_back(provider("prov" + std::to_string(i), server.url(path)));
  }
  auto res = Fetch({}, server.url("/main"), "ua", "", reader);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->nodes.size(), 21u);
  EXPECT_EQ(res->nodes.front().name, "main");
  EXPECT_EQ(res->nodes[1].name, "node1");
  EXPECT_EQ(res->nodes.back().name, "node20");
  EXPECT_EQ(res->skipped,
            std::vector<std::string>{common::sprintf(T("proxy-providers 超过 %d 个，其余的没有下载"), 20)});
  auto log = server.requests();
  ASSERT_EQ(log.size(), 21u);
  EXPECT_EQ(server.count("/p21"), 0u);
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].path, "/p" + std::to_string(i));  // one after another, in order
    EXPECT_EQ(log[i].header("User-Agent"), "ua");
  }
  // The dial-through resolver sees the body's own nodes.
  EXPECT_EQ(reader.providerCalls(), std::vector<std::size_t>{1});
}

TEST(Fetch, FailingProvidersBecomeSkippedLines) {
  HttpServer server;
  server.on("/main", HttpReply::text("main"));
  server.on("/missing", HttpReply::text("no", 404));
  server.on("/empty", HttpReply::text(""));
  server.on("/refused", HttpReply::text("!x\n!y"));
  server.on("/good", HttpReply::text("g1\n!z"));
  FakeReader reader;
  reader.providerList = {provider("missing", server.url("/missing")), provider("empty", server.url("/empty")),
                         provider("refused", server.url("/refused")), provider("bad-url", "http://h/%zz"),
                         provider("good", server.url("/good"))};
  auto res = Fetch({}, server.url("/main"), "", "", reader);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(names(res->nodes), (std::vector<std::string>{"main", "g1"}));
  const std::vector<std::string> want = {
      "missing：" + common::sprintf(T("下载订阅失败: HTTP %d"), 404),
      "empty：" + T("内容为空"),
      "x：坏行",
      "y：坏行",
      "bad-url：" + common::parseUrl("http://h/%zz").error().message(),
      "z：坏行",
  };
  EXPECT_EQ(res->skipped, want);
  // Providers add neither usage nor title.
  EXPECT_FALSE(res->usage.has_value());
  EXPECT_EQ(res->title, "");
}

TEST(Fetch, ProviderFiltersExcludedTypesAndOverrides) {
  HttpServer server;
  server.on("/main", HttpReply::text("main"));
  server.on("/p", HttpReply::text("HK 01\nHK 02 expired\nUS 01\nHK 03|shadowsocks\nJP 01"));
  FakeReader reader;
  Provider p = provider("p", server.url("/p"));
  p.filter = "HK|JP";
  p.exclude = "(?i)EXPIRED";
  p.excluded = [](const link::Node& n) { return n.type() == "shadowsocks"; };
  p.apply = [](link::Node& n) -> std::string {
    n.name = "[P] " + n.name;
    return n.name == "[P] JP 01" ? n.name + "：找不到中转节点 relay，改为直接连接" : "";
  };
  Provider broken = provider("broken", server.url("/p"));
  broken.filter = "([unclosed";
  reader.providerList = {p, broken};
  auto res = Fetch({}, server.url("/main"), "", "", reader);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(names(res->nodes), (std::vector<std::string>{"main", "[P] HK 01", "[P] JP 01", "HK 01", "HK 02 expired",
                                                         "US 01", "HK 03", "JP 01"}));
  EXPECT_EQ(res->skipped, std::vector<std::string>{"[P] JP 01：找不到中转节点 relay，改为直接连接"});
}

TEST(Fetch, NodesFromProvidersAloneReplaceTheBodyError) {
  HttpServer server;
  server.on("/main", HttpReply::text("!only providers here"));
  server.on("/p", HttpReply::text("p1"));
  server.on("/down", HttpReply::text("", 503));
  FakeReader reader;
  reader.providerList = {provider("p", server.url("/p"))};
  auto res = Fetch({}, server.url("/main"), "", "", reader);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(names(res->nodes), std::vector<std::string>{"p1"});
  EXPECT_EQ(res->skipped, std::vector<std::string>{"only providers here：坏行"});

  // No node anywhere: the first provider line says why.
  reader.providerList = {provider("down", server.url("/down")), provider("p", server.url("/empty-404"))};
  auto none = Fetch({}, server.url("/main"), "", "", reader);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            T("没有找到可用的节点。") + "down：" + common::sprintf(T("下载订阅失败: HTTP %d"), 503));

  // Without providers the body's own error stays.
  reader.providerList.clear();
  auto plain = Fetch({}, server.url("/main"), "", "", reader);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), T("没有找到可用的节点。") + "only providers here：坏行");
}

TEST(Fetch, ExtrasComeWithASuccessfulFetchOnly) {
  HttpServer server;
  server.on("/main", HttpReply::text("a"));
  server.on("/bad", HttpReply::text("!x"));
  FakeReader reader;
  auto extras = std::make_shared<clash::Extras>();
  extras->RuleTotal = 3;
  reader.extrasToGive = extras;
  auto res = Fetch({}, server.url("/main"), "", "", reader);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->clash, extras);
  EXPECT_EQ(reader.extrasCalls(), 1);
  ASSERT_FALSE(Fetch({}, server.url("/bad"), "", "", reader));
  EXPECT_EQ(reader.extrasCalls(), 1);
}

TEST(ResultNodeHosts, ServerNamesWithFixedAddresses) {
  auto node = [](std::string name, common::json outbound) { return link::Node{std::move(name), outbound}; };
  Result res;
  res.nodes = {node("a", {{"type", "trojan"}, {"server", "A.Example."}}),
               node("b", {{"server", "b.example"}}),
               node("c", {{"server", 5}}),
               node("d", {{"server", ""}}),
               node("e", common::json::array()),
               link::Node{"f", nullptr},
               node("g", {{"server", "a.example"}})};
  EXPECT_FALSE(res.NodeHosts());  // no extras

  auto extras = std::make_shared<clash::Extras>();
  res.clash = extras;
  EXPECT_FALSE(res.NodeHosts());  // extras without hosts

  extras->Hosts = store::HostMap{{"a.example", {"10.0.0.1"}}, {"c.example", {"10.0.0.3"}}};
  EXPECT_EQ(res.NodeHosts(), (store::HostMap{{"a.example", {"10.0.0.1"}}}));

  extras->Hosts = store::HostMap{{"z.example", {"10.0.0.9"}}};
  EXPECT_FALSE(res.NodeHosts());  // no server name has an entry
}

TEST(NameFilter, EmptyAndBrokenPatternsFilterNothing) {
  EXPECT_FALSE(nameFilter(""));
  EXPECT_FALSE(nameFilter("(unclosed"));
  auto re = nameFilter("港|HK");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->match("香港 01"));
  EXPECT_FALSE(re->match("hk 01"));  // case-sensitive unless the pattern says so
  EXPECT_TRUE(nameFilter("(?i)hk")->match("HK 01"));
}

}  // namespace
}  // namespace corvane::sub
