/*
 * Plays the six services on loopback servers and checks what CheckWith() and Check() make of their
 * answers. A table test gives runTable() a slot number and its cases; for each case new servers
 * get their replies from the script, all six checks run, and one slot is compared. Further tests
 * cover request headers, time limits, a refusing proxy, a cancel and the way through a proxy core.
 * Slot numbers follow the order of Services().
 */
#include "unlock/unlock.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/process.h"
#include "testing/http_server.h"
#include "testing/proxy_core.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::unlock {
namespace {

using namespace std::chrono_literals;
using store::UnlockResult;
using testing::HttpReply;
using testing::HttpServer;

// One loopback server per service site playing that service's answers.
struct Sites {
  HttpServer netflix, disney, youtube, chatgpt, gemini, tiktok;
  Hosts hosts() const {
    Hosts h;
    h.netflix = netflix.origin();
    h.disney = disney.origin();
    h.youtube = youtube.origin();
    h.chatgpt = chatgpt.origin();
    // Both ChatGPT hosts share one server, since their paths differ; its request log therefore
    // mixes trace and API calls.
    h.chatgptApi = chatgpt.origin();
    h.gemini = gemini.origin();
    h.tiktok = tiktok.origin();
    return h;
  }
};

// The empty proxy string sends the requests straight to the servers.
std::vector<UnlockResult> checkDirect(const Sites& sites, common::Duration timeout = 10s) {
  auto session = common::http::newSession();
  return CheckWith({}, Client{*session, "", timeout}, sites.hosts());
}

// The service stays empty here, because runTable() fills it in from the slot.
UnlockResult expect(std::string status, std::string region = {}, std::string note = {}) {
  return UnlockResult{"", std::move(status), std::move(region), std::move(note)};
}

// A case with this reply also shows that the check sees the unpacked text.
HttpReply gzipped(std::string body, int status = 200) {
  HttpReply r = HttpReply::text(std::move(body), status);
  r.gzip = true;
  return r;
}

HttpReply reset() {
  HttpReply r;
  r.raw = "";  // the connection closes without an answer
  return r;
}

// The script sets the replies on fresh servers. A note of "*" in want asks for some note, whatever
// its text.
struct Case {
  std::string name;
  std::function<void(Sites&)> script;
  UnlockResult want;
};

// New servers for each case keep the replies of one case out of the next. The checks of the other
// services run too, but their results are ignored.
void runTable(std::size_t slot, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Sites sites;
    c.script(sites);
    auto got = checkDirect(sites);
    // An ASSERT, because it leaves the function on failure and got[slot] below needs the entry to
    // exist.
    ASSERT_EQ(got.size(), 6u);
    UnlockResult want = c.want;
    want.service = Services()[slot].ID;
    // A reset's note is the client's error text; only its presence is fixed.
    if (want.note == "*") {
      EXPECT_EQ(got[slot].status, want.status) << c.name;
      EXPECT_FALSE(got[slot].note.empty()) << c.name;
      EXPECT_EQ(got[slot].region, want.region) << c.name;
      continue;
    }
    EXPECT_EQ(got[slot], want) << c.name << ": got " << got[slot].status << "/" << got[slot].region << "/"
                               << got[slot].note;
  }
}

// Pins the order that the slot numbers and the pairing with kChecks depend on.
TEST(Unlock, ServiceTableInOrder) {
  std::vector<std::string> ids, names;
  for (const auto& s : Services()) {
    ids.push_back(s.ID);
    names.push_back(s.Name);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"netflix", "disney", "youtube", "chatgpt", "gemini", "tiktok"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Netflix", "Disney+", "YouTube Premium", "ChatGPT", "Gemini", "TikTok"}));
}

TEST(Unlock, Netflix) {
  // The scripts capture these by reference, which holds because runTable() calls them before it
  // returns.
  const std::string licensed = "/title/81280792", originals = "/title/80018499";
  // In "neither title" the second path has no reply set, so the expected no relies on that path
  // not answering 200.
  runTable(
      0,
      {
          {"full catalogue", [&](Sites& s) { s.netflix.on(licensed, HttpReply::text(R"({"countryCode":"US"})")); },
           expect("yes", "US")},
          {"requesting country wins",
           [&](Sites& s) { s.netflix.on(licensed, gzipped(R"({"region":"US","requestCountry":{"x":1,"id":"JP"}})")); },
           expect("yes", "JP")},
          {"originals only",
           [&](Sites& s) {
             // The pattern allows the spaces around the colon, and the region found on the 404
             // page is kept for the partial result.
             s.netflix.on(licensed, HttpReply::text(R"("currentCountry" : "KR")", 404));
             s.netflix.on(originals, HttpReply::text("ok"));
           },
           expect("partial", "KR", "originals")},
          {"neither title", [&](Sites& s) { s.netflix.on(licensed, HttpReply::text("", 404)); }, expect("no")},
          {"localised URL names the region",
           [&](Sites& s) {
             // The text names no country, so the region comes from the final URL:
             // "/jp/title/81280792" gives "jp", then JP.
             s.netflix.on(licensed, HttpReply::redirect("/jp/title/81280792"));
             s.netflix.on("/jp/title/81280792", HttpReply::text("<html>no country here</html>"));
           },
           expect("yes", "JP")},
          {"localised URL with a country part",
           [&](Sites& s) {
             // Only the part before the hyphen counts, so "pt-br" becomes PT and not BR. The 403
             // makes it a no, with the region kept.
             s.netflix.on(licensed, HttpReply::redirect("/pt-br/title/81280792", 301));
             s.netflix.on("/pt-br/title/81280792", HttpReply::text("", 403));
           },
           expect("no", "PT")},
          {"blocked", [&](Sites& s) { s.netflix.on(licensed, HttpReply::text("denied", 403)); }, expect("no")},
          {"reset", [&](Sites& s) { s.netflix.on(licensed, reset()); }, expect("failed", "", "*")},
      });
}

TEST(Unlock, Disney) {
  // Two refusals carry the region CN in their page and still expect none, since a no from this
  // check leaves the region out.
  runTable(
      1, {
             {"home with region", [](Sites& s) { s.disney.on("/", gzipped(R"({"countryCode" :"DE"})")); },
              expect("yes", "DE")},
             {"home without region", [](Sites& s) { s.disney.on("/", HttpReply::text("welcome")); }, expect("yes")},
             {"forbidden", [](Sites& s) { s.disney.on("/", HttpReply::text(R"("region":"CN")", 403)); }, expect("no")},
             {"sent to the unavailable page",
              [](Sites& s) {
                // The final URL alone marks this refusal; the page it leads to does not hold the
                // refusal text.
                s.disney.on("/", HttpReply::redirect("/unavailable"));
                s.disney.on("/unavailable", HttpReply::text(R"("region":"CN")"));
              },
              expect("no")},
             {"region-locked text",
              [](Sites& s) { s.disney.on("/", HttpReply::text("Sorry, not available in your region")); }, expect("no")},
             {"server error", [](Sites& s) { s.disney.on("/", HttpReply::text("", 502)); },
              expect("failed", "", "HTTP 502")},
         });
}

TEST(Unlock, YouTube) {
  // The 404 case shows that the status plays no part, and the last case that a region alone is not
  // enough for a yes.
  runTable(2, {
                  {"not available",
                   [](Sites& s) {
                     s.youtube.on(
                         "/premium",
                         HttpReply::text(R"("INNERTUBE_CONTEXT_GL":"CN" Premium is not available in your country)"));
                   },
                   expect("no", "CN")},
                  {"ad-free", [](Sites& s) { s.youtube.on("/premium", gzipped(R"(ad-free "GL": "US")")); },
                   expect("yes", "US")},
                  {"named only", [](Sites& s) { s.youtube.on("/premium", HttpReply::text("YouTube Premium", 404)); },
                   expect("yes")},
                  {"unknown page", [](Sites& s) { s.youtube.on("/premium", HttpReply::text(R"("GL":"FR" hello)")); },
                   expect("failed", "FR")},
              });
  // The consent cookie goes along.
  Sites sites;
  sites.youtube.on("/premium", HttpReply::text("ad-free"));
  checkDirect(sites);
  auto log = sites.youtube.requests();
  // Guards log[0] below and shows that this check makes a single request.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Cookie"), "CONSENT=YES+1");
  EXPECT_EQ(log[0].header("Accept-Language"), "en-US,en;q=0.9");
  // A missing header becomes an empty text here, so the search finds nothing and the test fails in
  // the normal way.
  EXPECT_NE(log[0].header("User-Agent").value_or("").find("Chrome/131.0.0.0"), std::string::npos);
  EXPECT_EQ(log[0].header("Accept-Encoding"), "gzip");
}

TEST(Unlock, ChatGPT) {
  const std::string trace = "/cdn-cgi/trace", api = "/compliance/cookie_requirements";
  // The loc line stands between others, so SG is found only if the pattern's anchors work per line
  // and not for the whole text.
  const std::string traceBody = "fl=1\nh=chatgpt.com\nip=192.0.2.1\nloc=SG\ntls=TLSv1.3\n";
  runTable(3, {
                  {"available",
                   [&](Sites& s) {
                     s.chatgpt.on(trace, HttpReply::text(traceBody));
                     s.chatgpt.on(api, HttpReply::text("{}"));
                   },
                   expect("yes", "SG")},
                  {"unsupported country",
                   [&](Sites& s) {
                     s.chatgpt.on(trace, HttpReply::text(traceBody));
                     // The same 403 gives opposite results here and in the next case; the refusal
                     // text makes the difference.
                     s.chatgpt.on(api, HttpReply::text(R"({"cf_details":"unsupported_country"})", 403));
                   },
                   expect("no", "SG")},
                  {"forbidden without the text is available",
                   [&](Sites& s) {
                     s.chatgpt.on(trace, HttpReply::text(traceBody));
                     s.chatgpt.on(api, HttpReply::text("forbidden", 403));
                   },
                   expect("yes", "SG")},
                  {"server error",
                   [&](Sites& s) {
                     s.chatgpt.on(trace, HttpReply::text(traceBody));
                     // A 5xx answer keeps the region from the trace, while the reset in the last
                     // case goes through failed(), which carries none.
                     s.chatgpt.on(api, HttpReply::text("", 503));
                   },
                   expect("failed", "SG")},
                  {"no trace", [&](Sites& s) { s.chatgpt.on(api, HttpReply::text("{}")); }, expect("yes")},
                  {"api reset drops the region",
                   [&](Sites& s) {
                     s.chatgpt.on(trace, HttpReply::text(traceBody));
                     s.chatgpt.on(api, reset());
                   },
                   expect("failed", "", "*")},
              });
  Sites sites;
  sites.chatgpt.on(api, HttpReply::text("{}"));
  checkDirect(sites);
  // The trace request lands in the same log, so the API call is picked by its path. Without this
  // flag the loop would pass even if that call never came.
  bool seen = false;
  for (const auto& r : sites.chatgpt.requests()) {
    if (r.path == api) {
      seen = true;
      EXPECT_EQ(r.header("Authorization"), "Bearer null");
    }
  }
  EXPECT_TRUE(seen);
}

TEST(Unlock, Gemini) {
  // The yes cases cover both branches of the pattern: ",null," after the number, and a colon after
  // an escaped quote. The same list with false must not match, and an error page is a no rather
  // than failed.
  runTable(
      4,
      {
          {"flag in a list", [](Sites& s) { s.gemini.on("/", HttpReply::text(R"([45631641,null,true])")); },
           expect("yes")},
          {"flag escaped", [](Sites& s) { s.gemini.on("/", gzipped(R"({\"45631641\":true})")); }, expect("yes")},
          {"flag false", [](Sites& s) { s.gemini.on("/", HttpReply::text(R"([45631641,null,false])")); }, expect("no")},
          {"error page", [](Sites& s) { s.gemini.on("/", HttpReply::text(R"("region":"US")", 500)); }, expect("no")},
      });
}

TEST(Unlock, TikTok) {
  // The cases fix the order of the tests in the check: a 403 is a no even with the region US in
  // the page, a 500 with JP is a yes, and a 500 without a region is failed.
  runTable(
      5, {
             {"forbidden", [](Sites& s) { s.tiktok.on("/explore", HttpReply::text(R"("region":"US")", 403)); },
              expect("no")},
             {"region-locked text",
              [](Sites& s) { s.tiktok.on("/explore", HttpReply::text("This app is not available in your region")); },
              expect("no")},
             {"region", [](Sites& s) { s.tiktok.on("/explore", gzipped(R"({"region":"TW"})")); }, expect("yes", "TW")},
             {"region on an error page",
              [](Sites& s) { s.tiktok.on("/explore", HttpReply::text(R"("region":"JP")", 500)); }, expect("yes", "JP")},
             {"plain page", [](Sites& s) { s.tiktok.on("/explore", HttpReply::text("hello")); }, expect("yes")},
             {"server error", [](Sites& s) { s.tiktok.on("/explore", HttpReply::text("", 500)); },
              expect("failed", "", "HTTP 500")},
         });
}

TEST(Unlock, SlowServicesTimeOut) {
  Sites sites;
  HttpReply silent;
  // The head never arrives in time, so get() has no page to return and the check ends in failed().
  silent.stallBeforeHead = true;
  for (HttpServer* s : {&sites.netflix, &sites.disney, &sites.youtube, &sites.chatgpt, &sites.gemini, &sites.tiktok}) {
    s->onAny([silent](const testing::HttpRequestLog&) { return silent; });
  }
  // The limit holds per request: the ChatGPT check first waits out its trace request and then the
  // API one, about 400 ms in all.
  auto got = checkDirect(sites, 200ms);
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].service, Services()[i].ID);
    EXPECT_EQ(got[i].status, "failed") << got[i].service;
    EXPECT_EQ(got[i].note, "timeout") << got[i].service;
    EXPECT_EQ(got[i].region, "") << got[i].service;
  }
}

TEST(Unlock, RefusingProxyFailsEveryServiceWithTheErrorText) {
  Sites sites;
  // Port 1 is expected to have no listener, so the connection is refused at once, long before the
  // 5 s limit. That is why the note must not be "timeout".
  auto got = Check({}, "http://127.0.0.1:1", 5s, sites.hosts());
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].service, Services()[i].ID);
    EXPECT_EQ(got[i].status, "failed");
    EXPECT_FALSE(got[i].note.empty());
    EXPECT_NE(got[i].note, "timeout");
  }
  // The server itself was reachable, so an empty log shows that the check did not fall back to a
  // direct connection.
  EXPECT_TRUE(sites.netflix.requests().empty());
}

TEST(Unlock, CancelEndsEveryCheck) {
  Sites sites;
  std::stop_source stop;
  HttpReply silent;
  silent.stallBeforeHead = true;
  // Shared, because the reply and its callback are copied into six handlers that must count
  // together; atomic, because the stalls can come at the same time.
  auto stalls = std::make_shared<std::atomic<int>>(0);
  silent.onStall = [stalls, &stop] {
    // The sixth stall means that every service has a request open, the ChatGPT check being still
    // at its trace page. Its API request is then stopped by the ctx.err() test at the start of
    // get().
    if (++*stalls == 6) stop.request_stop();
  };
  for (HttpServer* s : {&sites.netflix, &sites.disney, &sites.youtube, &sites.chatgpt, &sites.gemini, &sites.tiktok}) {
    s->onAny([silent](const testing::HttpRequestLog&) { return silent; });
  }
  auto session = common::http::newSession();
  // Only the cancel can end the stalled requests.
  auto got = CheckWith(stop.get_token(), Client{*session, "", 1h}, sites.hosts());
  ASSERT_EQ(got.size(), 6u);
  for (const auto& r : got) EXPECT_EQ(r.status, "failed") << r.service;
}

// The whole path as the test runner uses it: through the stand-in core's
// mixed inbound with a user and password.
TEST(Unlock, ThroughTheCoresProxy) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so nothing below it runs on Windows.
  GTEST_SKIP() << "the stand-in core is a Linux program";
#endif
  // Declared before proxy and so destroyed after it, which keeps the run folder in place for as
  // long as the proxy object lives.
  testing::TempDir tmp;
  testing::ProxyCore proxy(corvane::testing::kStandinCorePath, tmp.path() / "run");
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  Sites sites;
  sites.netflix.on("/title/81280792", HttpReply::text(R"("countryCode":"GB")"));
  sites.disney.on("/", HttpReply::text("", 403));
  sites.youtube.on("/premium", gzipped("ad-free"));
  sites.chatgpt.on("/cdn-cgi/trace", HttpReply::text("loc=GB\n"));
  sites.chatgpt.on("/compliance/cookie_requirements", HttpReply::text("{}"));
  sites.gemini.on("/", HttpReply::text("45631641,null,true"));
  sites.tiktok.on("/explore", HttpReply::text(R"("region":"GB")"));
  auto got = Check({}, proxy.url(), 10s, sites.hosts());

  // Whole results are compared, ids and empty notes included. YouTube has no region because its
  // page holds only "ad-free", and Disney has none because its 403 gives a bare no.
  std::vector<UnlockResult> want = {
      {"netflix", "yes", "GB", ""}, {"disney", "no", "", ""},  {"youtube", "yes", "", ""},
      {"chatgpt", "yes", "GB", ""}, {"gemini", "yes", "", ""}, {"tiktok", "yes", "GB", ""},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace corvane::unlock
