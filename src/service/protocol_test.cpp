/*
 * Pins the exact text of the protocol's lines and what the reader accepts. The writing tests
 * compare whole lines, so a changed key, order or omission shows up. The reading tests use
 * handwritten JSON for input that encodeLine does not produce, such as null, odd key case and
 * wrong types. Round trips hand the line over with its line feed, which the parser skips as white
 * space.
 */
#include "service/protocol.h"

#include <gtest/gtest.h>

namespace corvane::service {
namespace {

using common::json;

// For records known to encode: the result is used without a check.
std::string line(const Request& r) { return *encodeLine(r); }
std::string line(const Reply& r) { return *encodeLine(r); }

TEST(ProtocolTest, RequestsLeaveEmptyKeysOut) {
  struct Case {
    const char* name;
    Request req;
    const char* want;
  };
  // Keys come in the order of the field table, not of the alphabet. The clear case shows that both
  // "" and false vanish, so a missing enabled means clear.
  const Case cases[] = {
      {"hello", Request{.op = "hello"}, R"({"op":"hello"})"},
      {"stop", Request{.op = "stop"}, R"({"op":"stop"})"},
      {"autostart set", Request{.op = "autostart", .path = R"(C:\Corvane\Corvane.exe)", .enabled = true},
       R"({"op":"autostart","path":"C:\\Corvane\\Corvane.exe","enabled":true})"},
      {"autostart clear", Request{.op = "autostart", .path = "", .enabled = false}, R"({"op":"autostart"})"},
      {"start without rule sets", Request{.op = "start", .config = {json::parse(R"({"log":{"level":"info"}})")}},
       R"({"op":"start","config":{"log":{"level":"info"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.req), std::string(c.want) + "\n") << c.name;
}

TEST(ProtocolTest, StartEmbedsTheConfigAndSendsRuleSetsAsPaddedBase64) {
  Request req{.op = "start", .config = {json::parse(R"({"route":{"final":"proxy"},"a":[1,2.5,"<x>"]})")}};
  // The length is given because the first byte is zero and would end a plain C string at once. The
  // four bytes become "AAH+/w==", whose "+" and "/" show the standard alphabet, not the URL one;
  // two bytes, "ab", need only one "=".
  req.ruleSets["geosite-cn.srs"] = Bytes{std::string("\x00\x01\xfe\xff", 4)};
  req.ruleSets["a.srs"] = Bytes{"ab"};
  // Free objects keep sorted keys; the rule sets are text with "=" fill.
  EXPECT_EQ(line(req), R"({"op":"start","config":{"a":[1,2.5,"\u003cx\u003e"],"route":{"final":"proxy"}},)"
                       R"("ruleSets":{"a.srs":"YWI=","geosite-cn.srs":"AAH+/w=="}})"
                       "\n");
  auto back = decodeRequest(line(req));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->op, "start");
  EXPECT_EQ(*back->config.value, *req.config.value);
  EXPECT_EQ(back->ruleSets, req.ruleSets);
}

TEST(ProtocolTest, RequestReadKeepsAnyConfigForTheServiceToJudge) {
  // The server answers such a config with "bad config"; the reader's part is only to hand the
  // string on unchanged.
  auto req = decodeRequest(R"({"op":"start","config":"not an object"})");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(*req->config.value, json("not an object"));
  auto none = decodeRequest(R"({"op":"start","config":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->config.value);
}

TEST(ProtocolTest, RepliesKeepAnEmptyExitAndStatusKeepsEveryKey) {
  // exit is optional, so a set but empty text is still written. error and log are plain strings,
  // and the same line shows them dropped when empty.
  EXPECT_EQ(line(Reply{.exit = ""}), "{\"exit\":\"\"}\n");
  EXPECT_EQ(line(Reply{.started = true}), "{\"started\":true}\n");
  EXPECT_EQ(line(Reply{.log = "line"}), "{\"log\":\"line\"}\n");
  EXPECT_EQ(line(Reply{.error = "bad config"}), "{\"error\":\"bad config\"}\n");
  EXPECT_EQ(line(Reply{.status = Status{.protocol = 1}}),
            R"({"status":{"version":"","protocol":1,"dir":"","coreHash":"","running":false,"autostart":""}})"
            "\n");
}

TEST(ProtocolTest, ReplyRoundTrip) {
  Reply r{.status = Status{.version = "2.6.4",
                           .protocol = 1,
                           .dir = R"(C:\Program Files\Corvane Service)",
                           .coreHash = std::string(64, 'a'),
                           .running = true,
                           .autostart = R"(C:\Corvane\Corvane.exe)"}};
  auto back = decodeReply(line(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->status, r.status);
  // A set exit would tell the client that the run has ended, so a missing key must not turn into
  // an empty text.
  EXPECT_FALSE(back->exit);
  EXPECT_FALSE(back->started);
}

TEST(ProtocolTest, ReplyReadFollowsTheJsonRules) {
  // Keys match without regard to case; unknown keys are ignored; null exit
  // is no exit.
  auto r = decodeReply(R"({"Exit":"exit status 1","LOG":"x","extra":[1]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->exit);
  EXPECT_EQ(*r->exit, "exit status 1");
  EXPECT_EQ(r->log, "x");
  auto n = decodeReply(R"({"exit":null})");
  ASSERT_TRUE(n);
  // If null were read as "", it would pass for a clean exit.
  EXPECT_FALSE(n->exit);
}

TEST(ProtocolTest, MalformedMessagesAreErrors) {
  // Covers text that is not JSON, JSON that is not an object, members of the wrong type, and text
  // after a complete object. The 1.5 must fail and not be cut to protocol 1.
  for (const char* bad : {"", "null", "[1]", "\"text\"", R"({"started":"yes"})", R"({"status":{"protocol":1.5}})",
                          R"({"error":"x"} trailing)"}) {
    EXPECT_FALSE(decodeReply(bad)) << bad;
  }
  // Values are not converted: a number is no op, and the text "true" is no boolean. The rule-set
  // text has characters outside the base64 alphabet, so the error must come up through the map to
  // the whole message.
  for (const char* bad : {R"({"op":1})", R"({"ruleSets":{"a":"not base64!"}})", R"({"enabled":"true"})"}) {
    EXPECT_FALSE(decodeRequest(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::service
