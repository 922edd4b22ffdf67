/*
 * Drives the control-interface client against a scripted local HTTP server and checks both ends of
 * an exchange: the request the server logged and the value or error text the call returned. A
 * typical case registers a reply under a path, builds a client on the server's port, makes a call
 * and then reads the log. Paths are registered in percent-escaped form, because that is how the
 * client sends them. The later cases leave a reply stalled or cut it into chunks, to show what
 * ends a call and how lines are put together.
 */
#include "core/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/json.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"

namespace corvane::core {
namespace {

using corvane::testing::Succeeded;

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;

// A JSON answer.
HttpReply answer(int status, std::string body) {
  HttpReply r = HttpReply::text(std::move(body), status);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

std::string hostPort(const HttpServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

// Frames data as one HTTP/1.1 chunk: the length in hex, CRLF, the data, CRLF. An 18-byte line gets
// the size line "12". Empty data would give "0", which is the chunk that ends the body, so pass at
// least one byte.
std::string httpChunk(std::string_view data) {
  char size[32];
  // At most 16 hex digits, CRLF and the terminating zero make 19 bytes, which fit in the 32.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

TEST(API, PingNeedsStatus200AndAJsonObject) {
  struct Case {
    int status;
    std::string body;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {200, R"({"version":"sing-box 1.12.0","premium":true})", ""},
      {200, "[1,2]", "json: cannot unmarshal array into an object"},
      {200, "null", "json: cannot unmarshal null into an object"},
      {401, R"({"message":"Unauthorized"})", "Unauthorized"},
      {404, "404 page not found", "HTTP 404"},
  };
  // A new server for each case keeps the request log to that case's single request.
  for (const auto& c : cases) {
    HttpServer server;
    server.on("/version", answer(c.status, c.body));
    API api(hostPort(server), "");
    auto s = api.Ping({});
    if (c.wantError.empty()) {
      EXPECT_TRUE(s) << c.body << ": " << s.error().message();
    } else {
      // ASSERT leaves the test here, since error() may not be read on a success.
      ASSERT_FALSE(s) << c.body;
      EXPECT_EQ(s.error().message(), c.wantError);
    }
    // Exactly one request also shows that a failed Ping is not retried.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
  }
  // A body that is not JSON at all fails too.
  HttpServer text;
  text.on("/version", answer(200, "sing-box 1.12.0"));
  EXPECT_FALSE(API(hostPort(text), "").Ping({}));
}

TEST(API, SecretIsSentAsBearerOnlyWhenSet) {
  HttpServer server;
  server.on("/version", answer(200, "{}"));
  // Both calls go to the same server, so the log order is the call order: first with a secret,
  // then without.
  ASSERT_TRUE(API(hostPort(server), "0123abcd").Ping({}));
  ASSERT_TRUE(API(hostPort(server), "").Ping({}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer 0123abcd");
  EXPECT_FALSE(reqs[1].header("Authorization").has_value());
}

TEST(API, SecretThatCouldEndTheHeaderIsRefused) {
  HttpServer server;
  server.on("/version", answer(200, "{}"));
  // Placed in a header as it is, the CRLF would start a second header line. The call has to fail
  // before a request goes out, and its error must not repeat the secret.
  auto s = API(hostPort(server), "abc\r\nX-Injected: 1").Ping({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().find("X-Injected"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST(API, SelectProxySendsTheTagsAsOnePathSegment) {
  HttpServer server;
  // Unescaped, the slash would split the group into two segments and the # would begin a fragment.
  // The empty 204 answer shows that success needs no JSON body.
  server.on("/proxies/My%20Group%2F1%20%23a", HttpReply::text("", 204));
  API api(hostPort(server), "s");
  auto s = api.SelectProxy({}, "My Group/1 #a", "node ü/2 ?x");
  ASSERT_THAT(s, Succeeded());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/proxies/My%20Group%2F1%20%23a");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The member travels in the JSON body, so its blank, slash and question mark stay unescaped.
  EXPECT_EQ(reqs[0].body, R"({"name":"node ü/2 ?x"})");
}

TEST(API, FailedAnswerUsesTheCoreMessageFromTheFirst4096Bytes) {
  // 904 bytes more than kMaxErrorBody, so both padded cases below are cut. The "far" body is cut
  // inside its "pad" string and no longer parses; the "early" one keeps its 19-byte object and
  // 4077 blanks.
  std::string padding(5000, ' ');
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {400, R"({"message":"Selector update error: not found"})", "Selector update error: not found"},
      {400, R"({"message":""})", "HTTP 400"},
      {400, R"({"message":7})", "HTTP 400"},
      {500, "", "HTTP 500"},
      {503, "upstream down", "HTTP 503"},
      // Message within the first 4096 bytes, but those alone are no JSON.
      {400, R"({"message":"far","pad":")" + padding + R"("})", "HTTP 400"},
      // Blanks after the object still leave the first 4096 bytes a JSON object.
      {400, R"({"message":"early"})" + padding, "early"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.on("/proxies/g", answer(c.status, c.body));
    auto s = API(hostPort(server), "").SelectProxy({}, "g", "m");
    // Printing 40 characters keeps the padding out of a failure report.
    ASSERT_FALSE(s) << c.body.substr(0, 40);
    EXPECT_EQ(s.error().message(), c.want) << c.body.substr(0, 40);
  }
}

TEST(API, SelectedProxyReadsNow) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;
  };
  // A missing "now" is a success with an empty tag, while one of the wrong type is an error.
  const Case cases[] = {
      {R"({"type":"Selector","now":"node b","all":["a","node b"]})", true, "node b"},
      {R"({"type":"Selector"})", true, ""},
      {R"({"now":5})", false, ""},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.on("/proxies/a%2Fb", answer(200, c.body));
    auto now = API(hostPort(server), "").SelectedProxy({}, "a/b");
    ASSERT_EQ(now.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*now, c.want);
    }
  }
}

TEST(API, TestGroupSendsTheTimeoutAndNeedsAnObject) {
  HttpServer server;
  // Registered without a query, although the logged target includes "?timeout=5000".
  server.on("/group/auto%20group/delay", answer(200, R"({"a":120,"b":80})"));
  server.on("/group/list/delay", answer(200, "[]"));
  server.on("/group/slow/delay", answer(504, R"({"message":"Timeout"})"));
  API api(hostPort(server), "");
  ASSERT_TRUE(api.TestGroup({}, "auto group", 5000));
  EXPECT_EQ(server.requests()[0].target, "/group/auto%20group/delay?timeout=5000");
  // Status 200 is not enough: an array in place of the object fails the call.
  EXPECT_FALSE(api.TestGroup({}, "list", 100));
  auto s = api.TestGroup({}, "slow", 100);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Timeout");
}

TEST(API, ConnectionsAreDecodedAndANullListBecomesEmpty) {
  HttpServer server;
  server.on("/connections", answer(200, R"({
    "downloadTotal": 1000, "uploadTotal": 200, "memory": 4096000,
    "connections": [{
      "id": "c1", "upload": 10, "download": 20, "start": "2024-05-01T10:00:00.1Z",
      "chains": ["node a", "proxy"], "rule": "rule_set=[geosite-cn] => direct", "rulePayload": "",
      "metadata": {"network": "tcp", "type": "mixed/mixed-in", "sourceIP": "127.0.0.1",
                   "destinationIP": "1.2.3.4", "sourcePort": "50000", "destinationPort": "443",
                   "host": "example.com", "processPath": "", "dnsMode": "normal"}
    }]})"));
  auto got = API(hostPort(server), "").Connections({});
  ASSERT_THAT(got, Succeeded());
  EXPECT_EQ(got->downloadTotal, 1000);
  EXPECT_EQ(got->uploadTotal, 200);
  EXPECT_EQ(got->memory, 4096000);
  ASSERT_EQ(got->connections.size(), 1u);
  const Connection& c = got->connections[0];
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.metadata.host, "example.com");
  EXPECT_EQ(c.metadata.destinationPort, "443");
  EXPECT_EQ(c.chains, (std::vector<std::string>{"node a", "proxy"}));
  EXPECT_EQ(c.rule, "rule_set=[geosite-cn] => direct");
  // The core's answer has no match in it, so decoding must leave the field unset.
  EXPECT_FALSE(c.match.has_value());

  for (std::string body : {R"({"downloadTotal":1,"connections":null})", R"({"downloadTotal":1})"}) {
    HttpServer empty;
    empty.on("/connections", answer(200, body));
    auto none = API(hostPort(empty), "").Connections({});
    ASSERT_TRUE(none) << body;
    EXPECT_TRUE(none->connections.empty());
    common::JsonWriter w;
    writeJson(w, *none);
    // Totals absent from the answer are written as 0, and the list as [] rather than null.
    EXPECT_EQ(*std::move(w).result(), R"({"downloadTotal":1,"uploadTotal":0,"memory":0,"connections":[]})");
  }

  HttpServer wrong;
  // A number given as a string is not converted, and one bad entry fails the whole answer.
  wrong.on("/connections", answer(200, R"({"connections":[{"upload":"10"}]})"));
  EXPECT_FALSE(API(hostPort(wrong), "").Connections({}));
}

TEST(Connections, WrittenInOrderWithOptionalPartsLeftOut) {
  Connection c;
  c.id = "x";
  c.metadata.network = "udp";
  c.upload = 1;
  c.download = 2;
  common::JsonWriter w;
  writeJson(w, c);
  // The whole text is compared, so key order counts. Empty strings and the empty chain list are
  // still written; the unset match is not.
  EXPECT_EQ(*std::move(w).result(),
            R"({"id":"x","metadata":{"network":"udp","type":"","sourceIP":"","destinationIP":"","sourcePort":"",)"
            R"("destinationPort":"","host":"","processPath":""},"upload":1,"download":2,"start":"","chains":[],)"
            R"("rule":""})");

  c.match = ConnMatch{};
  c.match->source = "rule";
  c.match->name = "work";
  c.match->values = {"a.com"};
  c.match->count = 3;
  common::JsonWriter w2;
  writeJson(w2, *c.match);
  EXPECT_EQ(*std::move(w2).result(), R"({"source":"rule","name":"work","values":["a.com"],"count":3})");
}

TEST(API, CloseConnectionDeletesOneOrAll) {
  HttpServer server;
  server.on("/connections", answer(500, "whatever"));
  server.on("/connections/id%2F1", answer(500, "whatever"));
  API api(hostPort(server), "");
  // An empty id addresses the whole collection, so a caller that passes one by mistake closes
  // every connection. Both calls succeed despite the 500.
  EXPECT_TRUE(api.CloseConnection({}, ""));
  EXPECT_TRUE(api.CloseConnection({}, "id/1"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/connections");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/connections/id%2F1");
}

TEST(API, TransportErrorsComeBackAsTheyAre) {
  int port;
  {
    // The port is noted while the server lives; leaving the scope destroys the server, so the
    // connection is refused.
    HttpServer gone;
    port = gone.port();
  }
  auto s = API("127.0.0.1:" + std::to_string(port), "").Ping({});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("connection refused"), std::string::npos) << s.error().message();
  EXPECT_FALSE(s.error().is(kDeadlineExceededCode));
}

TEST(API, EveryCallIsBoundedByTheContext) {
  // A core that accepts and never answers.
  HttpServer silent;
  HttpReply stall;
  stall.stallBeforeHead = true;
  silent.on("/connections", stall);
  silent.on("/version", stall);
  API api(hostPort(silent), "");
  // The server stalls forever, so a call that returns at all was ended by
  // its limit.
  auto start = std::chrono::steady_clock::now();
  // The caller's 200 ms come before the call's own 3 s, so the earlier limit wins.
  auto s = api.CloseConnection(Context({}, start + 200ms), "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kDeadlineExceededCode)) << s.error().message();

  // Ping brings its own limit of one second.
  start = std::chrono::steady_clock::now();
  auto p = api.Ping({});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kDeadlineExceededCode));
  // The bound sits 100 ms under Ping's limit to leave some slack; a much earlier return would mean
  // something else ended the call.
  EXPECT_GE(took, 900ms);

  std::stop_source stopped;
  // Stopped before the call starts, which must be reported as a cancel and not as a deadline.
  stopped.request_stop();
  auto c = api.Connections(stopped.get_token());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kCanceledCode));
}

TEST(API, TrafficLinesAreDecodedStrictly) {
  HttpServer server;
  HttpReply stream;
  // Three pairs must come out. The second chunk's lines are no JSON, a fraction and a string, all
  // skipped. {3,4} is joined from two chunks and ends in CRLF; the blank line and [5] are skipped.
  // The last line has no newline yet still counts, and its value would not survive a detour
  // through a double.
  stream.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
               httpChunk("{\"up\":1,\"down\":2}\n") +
               httpChunk("not json\n{\"up\":1.5,\"down\":2}\n{\"up\":\"1\",\"down\":2}\n") +
               httpChunk("{\"up\":3,") +  // a line cut across chunks
               httpChunk("\"down\":4}\r\n\n[5]\n{\"up\":9223372036854775807,\"down\":0}") + "0\r\n\r\n";
  server.on("/traffic", stream);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  auto s = API(hostPort(server), "").StreamTraffic({}, [&](std::int64_t up, std::int64_t down) {
    got.emplace_back(up, down);
  });
  ASSERT_THAT(s, Succeeded());
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {3, 4}, {INT64_MAX, 0}}));
}

TEST(API, TrafficLineOver64KiBEndsTheStream) {
  HttpServer server;
  HttpReply stream;
  // 70 KiB of blanks exceed the 64 KiB limit. Were the line merely skipped like other bad ones,
  // the third chunk would make the count 2.
  stream.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + httpChunk("{\"up\":1,\"down\":1}\n") +
               httpChunk(std::string(70 * 1024, ' ') + "\n") + httpChunk("{\"up\":2,\"down\":2}\n") + "0\r\n\r\n";
  server.on("/traffic", stream);
  int calls = 0;
  auto s = API(hostPort(server), "").StreamTraffic({}, [&](std::int64_t, std::int64_t) { ++calls; });
  EXPECT_FALSE(s);
  EXPECT_EQ(calls, 1);
}

TEST(API, TrafficErrorAnswer) {
  HttpServer server;
  server.on("/traffic", answer(401, R"({"message":"Unauthorized"})"));
  // An error answer is turned into text by the same rule as for the other calls, and is not read
  // as traffic lines.
  auto s = API(hostPort(server), "wrong").StreamTraffic({}, [](std::int64_t, std::int64_t) {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Unauthorized");
}

TEST(API, TrafficStreamEndsPromptlyOnCancel) {
  // One line, then the stream stays open.
  const std::string line = "{\"up\":1,\"down\":1}\n";
  HttpServer server;
  HttpReply stream = answer(200, line);
  stream.chunked = true;
  // The offset counts framed bytes: 18 of data, 4 for the size line and 2 for the closing CRLF
  // make 24, so the whole chunk arrives before the stall.
  stream.stallAfterBody = httpChunk(line).size();
  server.on("/traffic", stream);

  // The stream stalls forever after its line, so a return at all shows the
  // cancel did not wait for a next line.
  std::stop_source stop;
  std::promise<void> first;
  std::atomic<bool> signalled{false};
  // Cancels only after the first callback, so the stop meets an open stream that has already
  // delivered. Declared after the promise and the stop source, the thread is joined before they
  // are destroyed.
  std::jthread canceller([&] {
    first.get_future().wait();
    stop.request_stop();
  });
  int calls = 0;
  auto s = API(hostPort(server), "").StreamTraffic(stop.get_token(), [&](std::int64_t, std::int64_t) {
    ++calls;
    // A promise throws when set twice, so the flag lets only the first callback set it.
    if (!signalled.exchange(true)) first.set_value();
  });
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.error().is(kCanceledCode)) << s.error().message();
}

}  // namespace
}  // namespace corvane::core
