// Each STANDIN_* fault switch does what README.md says.

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "harness.h"

namespace standin::testing {
namespace {

const json kOutbounds = json::array({{{"type", "direct"}, {"tag", "direct"}}});

// The same arguments startCore uses, for tests that go through runOnce and pass the configuration
// as its input.
std::vector<std::string> runArgs(const TempDir& dir) {
  return {"run", "-c", "stdin", "-D", dir.file("work"), "--disable-color"};
}

// A configuration whose control interface sits on a port chosen here, for
// the switches that keep it from opening (so no log line names the port).
json configOnPort(std::uint16_t port) {
  json config = baseConfig(kOutbounds);
  config["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(port);
  return config;
}

// Asks by port number, because api() would first wait for the log line that names the port. A
// status of 0 means that no HTTP answer came, for example because nothing listens there.
HttpReply versionAt(std::uint16_t port) {
  HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(port) + "/version";
  call.secret = "s3cret";
  call.timeoutMs = 1000;
  return http(call);
}

TEST(Faults, PrintsLinesThenExitsWithTheCode) {
  TempDir dir;
  auto r = runOnce(dir, runArgs(dir), {{"STANDIN_PRINT_LINES", "3"}, {"STANDIN_EXIT_CODE", "7"}},
                   baseConfig(kOutbounds).dump());
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"standin line 1", "standin line 2", "standin line 3"}));

  // An exit code of 0 still has to end the run: the switch is an optional, so 0 differs from
  // unset.
  auto quiet = runOnce(dir, runArgs(dir), {{"STANDIN_EXIT_CODE", "0"}}, baseConfig(kOutbounds).dump());
  EXPECT_EQ(quiet.code, 0);
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(Faults, ExitsAfterTheGivenTimeWithTheGivenCode) {
  TempDir dir;
  auto core =
      startCore(dir, baseConfig(kOutbounds), {{"STANDIN_EXIT_AFTER_MS", "300"}, {"STANDIN_EXIT_AFTER_CODE", "3"}});
  auto port = core->apiPort();
  ASSERT_NE(port, 0);
  // The time counts from the first answered readiness probe.
  EXPECT_FALSE(core->waitExit(0ms));
  // This request starts the 300 ms, so the process must still be there to answer it.
  EXPECT_EQ(versionAt(port).status, 200);
  EXPECT_EQ(core->waitExit(), 3);
  // Lines stay readable after the exit, since the reader thread has kept them.
  EXPECT_TRUE(core->waitForLine("FATAL[0000] "));
}

TEST(Faults, NeverOpensTheControlInterface) {
  TempDir dir;
  std::uint16_t port = freePort();
  auto core = startCore(dir, configOnPort(port), {{"STANDIN_NO_API", "1"}});
  ASSERT_TRUE(core->waitForLine("sing-box started"));
  EXPECT_NE(core->inboundPort("mixed-in"), 0);  // the inbound still serves
  // The start line has been seen by now, so a failed request is not just one that came too early.
  EXPECT_EQ(versionAt(port).status, 0);
  EXPECT_FALSE(core->waitExit(0ms));
}

TEST(Faults, OpensTheControlInterfaceLate) {
  TempDir dir;
  std::uint16_t port = freePort();
  auto core = startCore(dir, configOnPort(port), {{"STANDIN_API_DELAY_MS", "1500"}});
  ASSERT_TRUE(core->waitForLine("sing-box started"));
  // Has to land within the 1500 ms delay; the log line awaited next marks the moment when the same
  // request must succeed.
  EXPECT_EQ(versionAt(port).status, 0);
  ASSERT_TRUE(core->waitForLine("restful api listening at"));
  EXPECT_EQ(versionAt(port).status, 200);
}

TEST(Faults, IgnoresInterruptAndTerminate) {
  TempDir dir;
  auto core = startCore(dir, baseConfig(kOutbounds), {{"STANDIN_IGNORE_SIGINT", "1"}});
  ASSERT_NE(core->apiPort(), 0);
  core->signal(SIGINT);
  core->signal(SIGTERM);
  // Half a second without an exit shows that neither signal ended the process, and the request
  // after it shows that it still serves.
  EXPECT_FALSE(core->waitExit(500ms));
  EXPECT_EQ(api(*core, "GET", "/version").status, 200);
  // SIGKILL cannot be ignored. waitExit reports a death by signal as 128 plus its number, here 128
  // + 9 = 137.
  core->signal(SIGKILL);
  EXPECT_EQ(core->waitExit(), 128 + SIGKILL);
}

TEST(Faults, WritesOneVeryLongLineAndKeepsRunning) {
  TempDir dir;
  auto core = startCore(dir, baseConfig(kOutbounds), {{"STANDIN_LONG_LINE", "2000000"}});
  ASSERT_NE(core->apiPort(), 0);
  std::size_t longest = 0;
  // lines() is a snapshot, so the test relies on the long line having been read before the control
  // interface's line that apiPort waits for.
  for (const auto& line : core->lines()) longest = std::max(longest, line.size());
  EXPECT_GE(longest, 2000000u);
  EXPECT_EQ(api(*core, "GET", "/version").status, 200);
}

TEST(Faults, EndsLinesWithCarriageReturnAndLineFeed) {
  TempDir dir;
  auto r = runOnce(dir, {"version"}, {{"STANDIN_CRLF", "1"}});
  ASSERT_EQ(r.code, 0);
  ASSERT_FALSE(r.lines.empty());
  // The harness splits at the line feed alone, so the carriage return stays as the last character
  // of each line.
  for (const auto& line : r.lines) EXPECT_TRUE(line.ends_with("\r")) << line;
  EXPECT_EQ(r.lines[0], "sing-box version 1.14.0\r");
}

TEST(Faults, RejectsTheGivenOutboundTypesAtStart) {
  // endpoint picks the configuration array that the entry joins; text must appear in the last line
  // of output.
  struct Case {
    json outbound;
    bool endpoint;
    const char* text;
  };
  std::vector<Case> cases = {
      {{{"type", "naive"}, {"tag", "n"}, {"server", "127.0.0.1"}, {"server_port", 1}},
       false,
       "naive outbound is not included"},
      {{{"type", "hysteria2"}, {"tag", "h"}, {"server", "127.0.0.1"}, {"server_port", 1}}, false, "outbound"},
      {{{"type", "wireguard"}, {"tag", "w"}}, true, "endpoint"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    json config = baseConfig(kOutbounds);
    config[c.endpoint ? "endpoints" : "outbounds"].push_back(c.outbound);
    // The space after the first comma also exercises the trimming in splitList.
    Env env = {{"STANDIN_REJECT_TYPES", "naive, hysteria2,wireguard"}};
    auto r = runOnce(dir, runArgs(dir), env, config.dump());
    EXPECT_EQ(r.code, 1) << c.text;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_TRUE(r.lines.back().starts_with("FATAL[0000] ")) << r.lines.back();
    EXPECT_NE(r.lines.back().find(c.text), std::string::npos) << r.lines.back();

    // Without the switch the same type starts, dialling directly.
    TempDir other;
    auto accepted = startCore(other, config);
    EXPECT_NE(accepted->apiPort(), 0) << c.text;
  }
}

TEST(Faults, AnswersConnectionsWithNull) {
  TempDir dir;
  auto core = startCore(dir, baseConfig(kOutbounds), {{"STANDIN_NULL_CONNECTIONS", "1"}});
  auto reply = api(*core, "GET", "/connections");
  ASSERT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.doc().contains("connections"));
  // The key must be there with a null value, which is neither a missing key nor an empty array.
  EXPECT_TRUE(reply.doc()["connections"].is_null());
  EXPECT_TRUE(reply.doc().contains("uploadTotal"));
}

TEST(Faults, SlowsGroupDelays) {
  TempDir dir;
  json config = baseConfig(json::array(
      {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"direct"}}}, {{"type", "direct"}, {"tag", "direct"}}}));
  auto core = startCore(dir, config, {{"STANDIN_SLOW_DELAY_MS", "1000"}});
  HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(core->apiPort()) + "/group/g/delay?timeout=200";
  call.secret = "s3cret";
  // The client's limit of 400 ms is shorter than the 1000 ms delay, so curl gives up and the
  // status stays 0. With 5000 ms the same request gets its answer.
  call.timeoutMs = 400;
  EXPECT_EQ(http(call).status, 0);  // the client gave up first
  call.timeoutMs = 5000;
  EXPECT_EQ(http(call).status, 200);
}

TEST(Faults, CountsStartsInAFile) {
  TempDir dir;
  Env env = {{"STANDIN_START_COUNT_FILE", dir.file("starts")}, {"STANDIN_EXIT_CODE", "0"}};
  // The exit code switch makes each run end by itself; otherwise runOnce would wait out its ten
  // seconds.
  for (int i = 0; i < 2; ++i) runOnce(dir, runArgs(dir), env, baseConfig(kOutbounds).dump());
  runOnce(dir, {"version"}, env);  // only runs count
  std::ifstream in(dir.file("starts"));
  int count = 0;
  in >> count;
  EXPECT_EQ(count, 2);
}

TEST(Faults, LogsAFailedLookupForTheNamedHost) {
  TempDir dir;
  json config = baseConfig(json::array({
      // A type the stand-in does not speak keeps fields of any type; the
      // port is left out, since the configuration lint refuses one that is
      // no number.
      {{"type", "vmess"}, {"tag", "odd"}, {"server", 7}},
      {{"type", "socks"}, {"tag", "node"}, {"server", "node.example.com"}, {"server_port", 1080}},
      {{"type", "direct"}, {"tag", "direct"}},
  }));
  auto core = startCore(dir, config, {{"STANDIN_FAIL_LOOKUP", "node.example.com"}});
  auto line = core->waitForLine("no such host");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("dial tcp: lookup node.example.com: no such host"), std::string::npos) << *line;
  // The expression the program's look-up watcher applies to core lines.
  std::string host;
  // The captured name cannot hold a colon and needs a dot, so "lookup node.example.com: no such
  // host" yields node.example.com.
  ASSERT_TRUE(RE2::PartialMatch(*line, R"(lookup ([A-Za-z0-9_.-]+\.[A-Za-z0-9-]+)[:\s])", &host));
  EXPECT_EQ(host, "node.example.com");
  EXPECT_NE(line->find("outbound/socks[node]"), std::string::npos);
  EXPECT_NE(line->find("node.example.com:1080 using"), std::string::npos) << *line;

  // A missing port gives the default one.
  TempDir other;
  // Index 0 is the vmess entry, whose server was the number 7 until now. With a host name and no
  // port it must be logged with 443.
  config["outbounds"][0]["server"] = "node.example.com";
  auto second = startCore(other, config, {{"STANDIN_FAIL_LOOKUP", "node.example.com"}});
  auto fallback = second->waitForLine("no such host");
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->find("node.example.com:443 using outbound/vmess[odd]"), std::string::npos) << *fallback;
}

TEST(Faults, AWrongSwitchValueIsAStartError) {
  struct Case {
    const char* name;
    const char* value;
  };
  // The values break different rules: not a number, negative, no "=", an address of three parts, a
  // good entry followed by a host name, and an empty address.
  for (const auto& c : std::vector<Case>{
           {"STANDIN_EXIT_CODE", "seven"},
           {"STANDIN_PRINT_LINES", "-1"},
           {"STANDIN_HOSTS", "origin.test"},
           {"STANDIN_HOSTS", "origin.test=127.0.0"},
           {"STANDIN_HOSTS", "ok.test=127.0.0.1,origin.test=localhost"},
           {"STANDIN_HOSTS", "origin.test="},
       }) {
    TempDir dir;
    // The version command needs no configuration, so the switch value is the one thing that can
    // make it fail.
    auto r = runOnce(dir, {"version"}, {{c.name, c.value}});
    EXPECT_EQ(r.code, 1) << c.name << "=" << c.value;
    ASSERT_EQ(r.lines.size(), 1u) << c.name << "=" << c.value;
    EXPECT_TRUE(r.lines[0].starts_with("FATAL[0000] ")) << r.lines[0];
    EXPECT_NE(r.lines[0].find(c.name), std::string::npos) << r.lines[0];
  }
  // Both address families read.
  TempDir dir;
  // The space before b.test is trimmed, so the second entry's name is read without it.
  EXPECT_EQ(runOnce(dir, {"version"}, {{"STANDIN_HOSTS", "a.test=127.0.0.1, b.test=::1"}}).code, 0);
}

}  // namespace
}  // namespace standin::testing
