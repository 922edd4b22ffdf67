#include "common/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/url.h"
#include "testing/compress.h"
#include "testing/forward_proxy.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/wine.h"

namespace corvane::common::http {
namespace {

using testing::ForwardProxy;
using testing::HttpReply;
using testing::HttpServer;
using namespace std::chrono_literals;

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

TEST(HttpClient, GetsStatusHeadersAndBody) {
  HttpServer server;
  HttpReply reply = HttpReply::text("hello", 201);
  reply.headers = {{"X-One", "1"}, {"X-Multi", "a"}, {"x-multi", "b"}};
  server.on("/x", reply);

  auto res = send(get(server.url("/x?a=1")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hello");
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->headers.get("x-one"), "1");
  EXPECT_EQ(res->headers.get("X-MULTI"), "a");
  EXPECT_EQ(res->headers.values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(res->finalUrl, server.url("/x?a=1"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/x?a=1");
}

TEST(HttpClient, NonSuccessStatusIsAResponse) {
  HttpServer server;
  auto res = send(get(server.url("/missing")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(HttpClient, RedirectChainKeepsOnlyFinalHeaders) {
  HttpServer server;
  HttpReply first = HttpReply::redirect("/b", 301);
  first.headers.emplace_back("X-Step", "a");
  first.headers.emplace_back("Set-Cookie", "s=1");
  HttpReply second = HttpReply::redirect(server.url("/c"), 307);
  second.headers.emplace_back("X-Step", "b");
  HttpReply last = HttpReply::text("done");
  last.headers.emplace_back("X-Final", "c");
  server.on("/a", first);
  server.on("/b", second);
  server.on("/c", last);

  auto res = send(get(server.url("/a")));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(res->finalUrl, server.url("/c"));
  EXPECT_EQ(res->headers.get("X-Final"), "c");
  EXPECT_FALSE(res->headers.has("X-Step"));
  EXPECT_FALSE(res->headers.has("Set-Cookie"));
  EXPECT_FALSE(res->headers.has("Location"));
  EXPECT_EQ(server.count("/a") + server.count("/b") + server.count("/c"), 3u);
}

TEST(HttpClient, RedirectBodyDoesNotReachHeadCallback) {
  HttpServer server;
  HttpReply hop = HttpReply::redirect("/end");
  hop.body = "moved here";
  server.on("/start", hop);
  server.on("/end", HttpReply::text("final"));
  Request r = get(server.url("/start"));
  std::vector<int> seen;
  r.onHead = [&](const Response& head) {
    seen.push_back(head.status);
    return true;
  };
  auto res = send(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "final");
  EXPECT_EQ(seen, std::vector<int>{200});
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
  HttpServer server;
  for (int i = 0; i < 11; ++i) {
    server.on("/r" + std::to_string(i), HttpReply::redirect("/r" + std::to_string(i + 1)));
  }
  server.on("/r11", HttpReply::text("end"));

  auto ten = send(get(server.url("/r1")));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "end");

  auto eleven = send(get(server.url("/r0")));
  ASSERT_FALSE(eleven);
}

TEST(HttpClient, NoFollowReturnsTheRedirect) {
  HttpServer server;
  server.on("/a", HttpReply::redirect("/b"));
  Request r = get(server.url("/a"));
  r.followRedirects = false;
  auto res = send(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.get("Location"), "/b");
  EXPECT_EQ(server.count("/b"), 0u);
}

TEST(HttpClient, RedirectToOtherSchemeFails) {
  HttpServer server;
  server.on("/a", HttpReply::redirect("ftp://127.0.0.1/file"));
  auto res = send(get(server.url("/a")));
  ASSERT_FALSE(res);
}

TEST(HttpClient, UserAgentOnlyWhenGiven) {
  HttpServer server;
  Request with = get(server.url("/ua"));
  with.userAgent = "clash.meta/1.0";
  ASSERT_TRUE(send(with));
  ASSERT_TRUE(send(get(server.url("/ua"))));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("User-Agent"), "clash.meta/1.0");
  EXPECT_FALSE(log[1].header("User-Agent").has_value());
}

TEST(HttpClient, GzipOnlyWhenAskedAndThenDecoded) {
  HttpServer server;
  HttpReply reply = HttpReply::text("compressed text body");
  reply.gzip = true;
  server.on("/z", reply);

  Request asked = get(server.url("/z"));
  asked.acceptGzip = true;
  auto decoded = send(asked);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->body, "compressed text body");

  auto raw = send(get(server.url("/z")));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, testing::gzip("compressed text body"));

  auto log = server.requests();
  EXPECT_EQ(log[0].header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(log[1].header("Accept-Encoding").has_value());
}

TEST(HttpClient, BodyCapTruncatesWithoutError) {
  HttpServer server;
  const std::string body(5000, 'x');
  server.on("/big", HttpReply::text(body));
  HttpReply chunked = HttpReply::text(body);
  chunked.chunked = true;
  server.on("/chunked", chunked);

  struct Case {
    std::string path;
    std::size_t cap;
    std::size_t want;
    bool truncated;
  };
  for (const Case& c : {Case{"/big", 100, 100, true}, Case{"/big", 5000, 5000, false}, Case{"/big", 0, 0, true},
                        Case{"/chunked", 4321, 4321, true}}) {
    Request r = get(server.url(c.path));
    r.maxBody = c.cap;
    auto res = send(r);
    ASSERT_TRUE(res) << c.path << " " << c.cap << ": " << res.error().message();
    EXPECT_EQ(res->body.size(), c.want) << c.cap;
    EXPECT_EQ(res->truncated, c.truncated) << c.cap;
    EXPECT_EQ(res->status, 200);
  }
}

TEST(HttpClient, GzipCapCountsDecodedBytes) {
  HttpServer server;
  HttpReply reply = HttpReply::text(std::string(100000, 'a'));
  reply.gzip = true;
  server.on("/z", reply);
  Request r = get(server.url("/z"));
  r.acceptGzip = true;
  r.maxBody = 1000;
  auto res = send(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string(1000, 'a'));
  EXPECT_TRUE(res->truncated);
}

TEST(HttpClient, StreamsBodyThroughCallback) {
  HttpServer server;
  std::string body;
  for (int i = 0; i < 20000; ++i) body += static_cast<char>('a' + i % 26);
  server.on("/s", HttpReply::text(body));

  Request r = get(server.url("/s"));
  std::string streamed;
  r.onBody = [&](std::string_view chunk) -> Result<bool> {
    streamed.append(chunk);
    return true;
  };
  r.maxBody = 15000;
  auto res = send(r);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(streamed, body.substr(0, 15000));
  EXPECT_TRUE(res->truncated);

  Request failing = get(server.url("/s"));
  failing.onBody = [](std::string_view) -> Result<bool> { return fail("disk full", "test.disk"); };
  auto err = send(failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "disk full");
  EXPECT_EQ(err.error().code(), "test.disk");
}

TEST(HttpClient, BodyCallbackCanStopReadingAsASuccess) {
  HttpServer server;
  HttpReply endless = HttpReply::text(std::string(4096, 'x'));
  endless.stallAfterBody = 4096;  // the body never ends on its own
  server.on("/s", endless);
  Request r = get(server.url("/s"));
  r.timeout = 1h;
  std::size_t seen = 0;
  r.onBody = [&](std::string_view chunk) -> Result<bool> {
    seen += chunk.size();
    return seen < 4096;
  };
  auto res = send(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->stopped);
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(seen, 4096u);
}

TEST(HttpClient, HeadCallbackCanSkipTheBody) {
  HttpServer server;
  HttpReply reply = HttpReply::text(std::string(100000, 'e'), 500);
  reply.headers.emplace_back("X-Why", "broken");
  server.on("/e", reply);
  Request r = get(server.url("/e"));
  int calls = 0;
  r.onHead = [&](const Response& head) {
    ++calls;
    EXPECT_EQ(head.status, 500);
    EXPECT_EQ(head.headers.get("X-Why"), "broken");
    return head.status == 200;
  };
  auto res = send(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(res->body.empty());
}

TEST(HttpClient, PostsBodyAsGiven) {
  HttpServer server;
  Request r = get(server.url("/post"));
  r.method = "POST";
  r.body = std::string("{\"k\":1}");
  r.headers.add("Content-Type", "application/json");
  ASSERT_TRUE(send(r));

  Request put = get(server.url("/put"));
  put.method = "PUT";
  put.body = std::string("raw");
  ASSERT_TRUE(send(put));

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "{\"k\":1}");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(log[0].header("Expect").has_value());
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].body, "raw");
  EXPECT_FALSE(log[1].header("Content-Type").has_value());
}

TEST(HttpClient, StalledServerHitsTheTimeLimitPromptly) {
  HttpServer server;
  HttpReply silent;
  silent.stallBeforeHead = true;
  server.on("/silent", silent);
  HttpReply half = HttpReply::text(std::string(1000, 'h'));
  half.stallAfterBody = 10;
  server.on("/half", half);

  for (std::string path : {"/silent", "/half"}) {
    Request r = get(server.url(path));
    r.timeout = 300ms;
    // The server stalls forever: a return at all shows the limit ended it.
    auto res = send(r);
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(res.error().is(kTimeoutError)) << res.error().message();
    EXPECT_EQ(res.error().is(kBodyError), path == "/half") << path;
  }
}

// Every 3xx with a Location is followed, so a stall after any of them
// happens before the final head, not inside its body.
TEST(HttpClient, StallAfterAnyFollowedRedirectIsNoBodyError) {
  HttpServer server;
  HttpReply silent;
  silent.stallBeforeHead = true;
  server.on("/silent", silent);
  for (int status : {300, 304, 305, 306}) {
    const std::string path = "/r" + std::to_string(status);
    server.on(path, HttpReply::redirect("/silent", status));
    Request r = get(server.url(path));
    r.timeout = 300ms;
    auto res = send(r);
    ASSERT_FALSE(res) << status;
    EXPECT_TRUE(res.error().is(kTimeoutError)) << status << ": " << res.error().message();
    EXPECT_FALSE(res.error().is(kBodyError)) << status;
  }
  EXPECT_EQ(server.count("/silent"), 4u);
}

TEST(HttpClient, StopRequestEndsAStalledExchangePromptly) {
  HttpServer server;
  std::stop_source stop;
  HttpReply silent;
  silent.stallBeforeHead = true;
  silent.onStall = [&] { stop.request_stop(); };
  server.on("/silent", silent);

  Request r = get(server.url("/silent"));
  // Far beyond the test's own time-out: only the stop can end the exchange.
  r.timeout = 1h;
  auto res = send(r, stop.get_token());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kCanceledError)) << res.error().message();
}

TEST(HttpClient, HeadTimeLimitEndsTheWaitForTheHeadOnly) {
  CORVANE_SKIP_UNDER_WINE(
      "the exchange does not come back under Wine after the head time-out ends the wait (open: Wine's WinHTTP or this "
      "client)");
  HttpServer server;
  HttpReply silent;
  silent.stallBeforeHead = true;
  server.on("/silent", silent);
  HttpReply slowBody = HttpReply::text(std::string(100, 'b'));
  slowBody.stallAfterBody = 10;
  server.on("/slow-body", slowBody);

  Request r = get(server.url("/silent"));
  r.timeout = 1h;  // only the head limit can end it
  r.headTimeout = 200ms;
  auto res = send(r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kTimeoutError)) << res.error().message();
  EXPECT_FALSE(res.error().is(kBodyError));

  // Once the head is in, the head limit no longer applies: the overall
  // limit ends the stalled body.
  Request body = get(server.url("/slow-body"));
  body.timeout = 3s;
  body.headTimeout = 2s;  // the head comes at once
  std::size_t got = 0;
  body.onBody = [&](std::string_view chunk) -> Result<bool> {
    got += chunk.size();
    return true;
  };
  auto cut = send(body);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(kTimeoutError));
  EXPECT_TRUE(cut.error().is(kBodyError));
  EXPECT_EQ(got, 10u);
}

TEST(HttpClient, ConnectTimeLimitCoversTheProxyTunnel) {
  CORVANE_SKIP_UNDER_WINE("Wine's WinHTTP sends loopback requests past the named proxy");
  // A "proxy" that never answers the CONNECT: the connection phase never
  // ends, so only the connect limit can end the exchange.
  HttpServer proxy;
  proxy.onAny([](const testing::HttpRequestLog&) {
    HttpReply r;
    r.stallBeforeHead = true;
    return r;
  });
  Request r = get("https://127.0.0.1:9/x");
  r.proxy = proxy.origin();
  r.timeout = 1h;
  r.connectTimeout = 200ms;
  auto res = send(r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kTimeoutError)) << res.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

TEST(HttpClient, StopRequestEndsAStreamingBody) {
  HttpServer server;
  std::stop_source stop;
  HttpReply half = HttpReply::text(std::string(1000, 'h'));
  half.stallAfterBody = 100;
  server.on("/half", half);
  Request r = get(server.url("/half"));
  r.timeout = 1h;
  r.onBody = [&](std::string_view) -> Result<bool> {
    stop.request_stop();
    return true;
  };
  auto res = send(r, stop.get_token());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kCanceledError));
  EXPECT_TRUE(res.error().is(kBodyError));
}

TEST(HttpClient, SessionReusesItsIdleConnection) {
  HttpServer server;
  server.on("/a", HttpReply::text("a"));
  {
    auto session = newSession();
    for (int i = 0; i < 3; ++i) {
      auto res = session->send(get(server.url("/a")), {});
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "a");
    }
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(log[1].connection, log[2].connection);

  // The default client opens a connection per request.
  CORVANE_SKIP_UNDER_WINE("Wine's WinHTTP keeps idle connections for the whole process, not per session");
  ASSERT_TRUE(send(get(server.url("/a"))));
  ASSERT_TRUE(send(get(server.url("/a"))));
  log = server.requests();
  EXPECT_NE(log[3].connection, log[4].connection);
  EXPECT_NE(log[3].connection, log[2].connection);
}

TEST(HttpClient, SessionServesConcurrentRequests) {
  HttpServer server;
  server.on("/a", HttpReply::text("a"));
  auto session = newSession();
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto res = session->send(get(server.url("/a")), {});
        if (res && res->body == "a") ++good;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), 30);
}

TEST(HttpClient, AlreadyStoppedTokenSendsNothing) {
  HttpServer server;
  std::stop_source stop;
  stop.request_stop();
  auto res = send(get(server.url("/x")), stop.get_token());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kCanceledError));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, GoesThroughTheGivenProxy) {
  CORVANE_SKIP_UNDER_WINE("Wine's WinHTTP sends loopback requests past the named proxy");
  HttpServer server;
  server.on("/via", HttpReply::text("proxied"));
  ForwardProxy proxy;
  Request r = get(server.url("/via?x=1"));
  r.proxy = proxy.url();
  auto res = send(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "GET");
  EXPECT_EQ(proxy.requests()[0].target, server.url("/via?x=1"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/via?x=1");
}

TEST(HttpClient, HttpsThroughProxyUsesConnect) {
  CORVANE_SKIP_UNDER_WINE("Wine's WinHTTP sends loopback requests past the named proxy");
  // The loopback server speaks plain HTTP, so the TLS handshake fails after
  // the tunnel is up; what matters is the tunnel request.
  HttpServer server;
  ForwardProxy proxy;
  Request r = get("https://127.0.0.1:" + std::to_string(server.port()) + "/secret?token=abc");
  r.proxy = proxy.url();
  auto res = send(r);
  ASSERT_FALSE(res);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, EnvironmentProxySettingsAreNeverUsed) {
  CORVANE_SKIP_UNDER_WINE("Wine's WinHTTP sends loopback requests past the named proxy");
  HttpServer server;
  ForwardProxy envProxy;
  ForwardProxy given;
  corvane::testing::ScopedEnv env({{"http_proxy", envProxy.url()},
                                   {"HTTP_PROXY", envProxy.url()},
                                   {"ALL_PROXY", envProxy.url()},
                                   {"NO_PROXY", "127.0.0.1,localhost"},
                                   {"no_proxy", "127.0.0.1,localhost"}});

  auto direct = send(get(server.url("/direct")));
  ASSERT_TRUE(direct) << direct.error().message();
  Request viaGiven = get(server.url("/given"));
  viaGiven.proxy = given.url();
  auto proxied = send(viaGiven);
  ASSERT_TRUE(proxied) << proxied.error().message();

  EXPECT_TRUE(envProxy.requests().empty());
  ASSERT_EQ(given.requests().size(), 1u);
  EXPECT_EQ(given.requests()[0].target, server.url("/given"));
  EXPECT_EQ(server.count("/direct") + server.count("/given"), 2u);
}

TEST(HttpClient, GoesThroughSocksProxiesThatResolveNamesThemselves) {
  HttpServer server;
  server.on("/via-socks5", HttpReply::text("a"));
  server.on("/via-socks5h", HttpReply::text("b"));
  ForwardProxy proxy;
  const std::string port = std::to_string(server.port());
#ifdef _WIN32
  // WinHTTP speaks only plain HTTP to a proxy: SOCKS and TLS proxies are
  // refused before anything is sent.
  for (std::string scheme : {"socks5", "socks5h", "https"}) {
    Request r = get("http://localhost:" + port + "/via-" + scheme);
    r.proxy = scheme + "://127.0.0.1:" + std::to_string(proxy.port());
    auto res = send(r);
    ASSERT_FALSE(res) << scheme;
    EXPECT_TRUE(res.error().is(kRequestError)) << res.error().message();
    EXPECT_NE(res.error().message().find("unsupported proxy \"" + scheme + "://127.0.0.1:"), std::string::npos)
        << res.error().message();
  }
  EXPECT_TRUE(proxy.requests().empty());
  GTEST_SKIP() << "WinHTTP has no SOCKS or TLS proxies";
#endif
  for (std::string scheme : {"socks5", "socks5h"}) {
    Request r = get("http://localhost:" + port + "/via-" + scheme);
    r.proxy = scheme + "://127.0.0.1:" + std::to_string(proxy.port());
    auto res = send(r);
    ASSERT_TRUE(res) << scheme << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  // The proxy got the name, not an address looked up here.
  const auto log = proxy.requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.method, "SOCKS5");
    EXPECT_EQ(entry.target, "localhost:" + port);
  }
  EXPECT_EQ(server.count("/via-socks5") + server.count("/via-socks5h"), 2u);
}

TEST(HttpClient, EncodesSpacesAndHighBytesBeforeSending) {
  HttpServer server;
  auto res = send(get(server.url("/a b/\xE4\xBD\xA0?q=x y&n=\xC3\xA9#frag ment")));
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/a%20b/%E4%BD%A0?q=x%20y&n=%C3%A9");
}

TEST(HttpClient, WireUrl) {
  struct Case {
    std::string in;
    std::string want;  // "" for an error
  };
  for (const Case& c : {
           Case{"http://h/p", "http://h/p"},
           Case{"https://h:8443", "https://h:8443"},
           Case{"http://h?a b", "http://h?a%20b"},
           Case{"http://u:p@h/x y?z#f", "http://u:p@h/x%20y?z"},
           Case{"HTTP://h/%41", "HTTP://h/%41"},
           Case{"ftp://h/x", ""},
           Case{"http:opaque", ""},
           Case{"http:///nohost", ""},
           Case{"/relative", ""},
       }) {
    auto got = wireUrl(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(HttpClient, UnparsableUrlErrorComesBackUnchanged) {
  const std::string bad = "http://h/\x7f";
  auto parsed = parseUrl(bad);
  ASSERT_FALSE(parsed);
  auto res = send(get(bad));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), parsed.error().message());
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  HttpServer server;
  Request r = get(server.url("/h"));
  r.headers.add("X-Bad", "a\r\nInjected: 1");
  auto res = send(r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kRequestError));

  Request ua = get(server.url("/h"));
  ua.userAgent = "agent\nInjected: 1";
  EXPECT_FALSE(send(ua));

  Request name = get(server.url("/h"));
  name.headers.add("Bad Name", "v");
  EXPECT_FALSE(send(name));

  Request proxy = get(server.url("/h"));
  proxy.proxy = "ftp://127.0.0.1:1080";
  auto refused = send(proxy);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kRequestError));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ErrorsNameSchemeAndHostOnly) {
  // Port 1 on loopback refuses the connection.
  Request r = get("http://alice:hunter22@127.0.0.1:1/sub/path-secret?token=tok3n-value");
  auto res = send(r);
  ASSERT_FALSE(res);
  const std::string& text = res.error().message();
  EXPECT_NE(text.find("http://127.0.0.1:1"), std::string::npos) << text;
  for (const char* secret : {"alice", "hunter22", "path-secret", "tok3n", "token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // The cause is what failed, without the request.
  ASSERT_NE(res.error().cause(), nullptr);
  EXPECT_EQ(text, "Get \"http://127.0.0.1:1\": " + res.error().cause()->message());
}

TEST(HttpClient, DisplayUrl) {
  EXPECT_EQ(displayUrl("https://user:pw@sub.example.com:8443/api/v1?token=x#f"), "https://sub.example.com:8443");
  EXPECT_EQ(displayUrl("http://[::1]:80/x"), "http://[::1]:80");
  EXPECT_EQ(displayUrl("not a url"), "");
  EXPECT_EQ(displayUrl("http://h/\x7f"), "");
}

TEST(HttpClient, ConcurrentRequests) {
  HttpServer server;
  server.on("/c", HttpReply::text("same"));
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto res = send(get(server.url("/c")));
      if (res && res->body == "same") ++good;
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace corvane::common::http
