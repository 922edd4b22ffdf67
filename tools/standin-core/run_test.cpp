// The run command end to end: start, control interface, start errors and
// the end on a signal.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace standin::testing {
namespace {

// The smallest outbound list these tests use, for cases where the outbounds themselves do not
// matter.
const json kSimpleOutbounds = json::array({{{"type", "direct"}, {"tag", "direct"}}});

// Returns lines.size() when no line contains the text, so a result below the size means "found"
// and one equal to it means "absent".
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

TEST(Run, StartsFromStandardInputAndChecksTheSecret) {
  TempDir dir;
  json config = baseConfig(kSimpleOutbounds);
  config["experimental"]["cache_file"] = {{"enabled", true}};
  // Service::start binds only the types "mixed" and "socks"; this entry checks that another type
  // gives a warning and does not fail the start.
  config["inbounds"].push_back({{"type", "tun"}, {"tag", "tun-in"}});
  auto core = startCore(dir, config);
  // Every request below needs the port, so the test stops here if there is none.
  ASSERT_NE(core->apiPort(), 0);

  auto version = api(*core, "GET", "/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.doc().value("version", ""), "sing-box 1.14.0");
  for (const char* secret : {"", "wrong"}) {
    auto refused = api(*core, "GET", "/version", secret);
    EXPECT_EQ(refused.status, 401) << secret;
    EXPECT_EQ(refused.doc().value("message", ""), "Unauthorized");
  }
  // Service::start opens the cache file in append mode, which creates it even though nothing is
  // written.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "work" / "cache.db"));

  // The control interface opens only once every inbound listens.
  auto lines = core->lines();
  std::size_t inbound = indexOf(lines, "[mixed-in]: tcp server started at 127.0.0.1:");
  std::size_t control = indexOf(lines, "restful api listening at");
  EXPECT_LT(inbound, control);
  // A missing line has the index lines.size(), so this proves that the control line exists and,
  // with the check before it, the inbound line as well.
  EXPECT_LT(control, lines.size());
  // The warning comes from the loop that binds the listeners, which ends before start() is called
  // on any inbound.
  EXPECT_LT(indexOf(lines, "inbound/tun[tun-in]"), inbound);  // ignored with a warning
}

TEST(Run, ReadsTheConfigurationFromAFileToo) {
  TempDir dir;
  {
    // The inner scope closes the stream, so the whole document is on disk before the process
    // starts reading it.
    std::ofstream out(dir.file("config.json"));
    out << baseConfig(kSimpleOutbounds, "").dump();
  }
  StandinProcess core(corvane::testing::kStandinCorePath,
                      {"run", "-c", dir.file("config.json"), "-D", dir.file("work")}, "");
  ASSERT_NE(core.apiPort(), 0);
  EXPECT_EQ(api(core, "GET", "/version", "").status, 200);  // no secret configured: none asked for
}

TEST(Run, EndsWithZeroOnInterruptAndTerminate) {
  for (int number : {SIGINT, SIGTERM}) {
    TempDir dir;
    auto core = startCore(dir, baseConfig(kSimpleOutbounds));
    // Service::start installs its signal handling before it logs this line. A signal sent earlier
    // could meet the default action, which ends the process without the exit code 0 expected here.
    ASSERT_TRUE(core->waitForLine("sing-box started"));
    core->signal(number);
    EXPECT_EQ(core->waitExit(), 0) << number;
  }
}

// Each case breaks the start at a different point, from parsing to opening the control interface,
// and expects the same outcome: exit code 1 and a single fatal line that names the cause.
TEST(Run, StartErrorsPrintOneFatalLineAndExitWithOne) {
  // Holds a loopback port for the whole test, so that a listener told to use it finds it taken.
  // The handler is empty because no case needs an answer from it.
  LoopbackServer busy([](Socket&) {});
  struct Case {
    const char* name;
    std::string input;
    const char* text;
  };
  json missingSet = baseConfig(kSimpleOutbounds);
  // No such file is created in the case's fresh directory, so loading the rule set has to fail.
  missingSet["route"]["rule_set"] = json::array(
      {{{"type", "local"}, {"tag", "geosite-cn"}, {"format", "binary"}, {"path", "rule-set/geosite-cn.srs"}}});
  json badRule = baseConfig(kSimpleOutbounds);
  badRule["route"]["rules"] = json::array({{{"domain", {"x.example"}}, {"outbound", "nope"}}});
  json actionNotText = baseConfig(kSimpleOutbounds);
  actionNotText["route"]["rules"] = json::array({{{"domain", {"x.example"}}, {"action", 5}}});
  json outboundNotText = baseConfig(kSimpleOutbounds);
  // The JSON library reads a braced single string as a list of one, so the outbound here is
  // ["direct"] and not the text "direct".
  outboundNotText["route"]["rules"] = json::array({{{"domain", {"x.example"}}, {"outbound", {"direct"}}}});
  json portTaken = baseConfig(kSimpleOutbounds);
  // The inbound and the control interface are pointed at the same busy port in separate cases,
  // because they are bound at different steps and report different errors.
  portTaken["inbounds"][0]["listen_port"] = busy.port();
  json apiTaken = baseConfig(kSimpleOutbounds);
  apiTaken["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(busy.port());
  json apiOutside = baseConfig(kSimpleOutbounds);
  // The port is not the point here: the address covers all interfaces, and the control interface
  // must refuse it.
  apiOutside["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090";
  std::vector<Case> cases = {
      {"not json", "{\"log\":", "decode config at stdin"},
      {"missing rule set", missingSet.dump(), "initialize rule-set[geosite-cn]"},
      // The lint finds it before the stand-in's own check would.
      {"unknown outbound", badRule.dump(), "route.rules[0]: outbound \"nope\" is not declared"},
      {"action not text", actionNotText.dump(), "initialize rule[0]: action: expected a string"},
      {"outbound not text", outboundNotText.dump(), "initialize rule[0]: outbound: expected a string"},
      {"inbound port taken", portTaken.dump(), "address already in use"},
      {"control port taken", apiTaken.dump(), "start clash-api"},
      {"control not on loopback", apiOutside.dump(), "loopback only"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps files left by one start from affecting the next.
    TempDir dir;
    auto r = runOnce(dir, {"run", "-c", "stdin", "-D", dir.file("work"), "--disable-color"}, {}, c.input);
    EXPECT_EQ(r.code, 1) << c.name;
    // Fatal lines are counted, not just searched for, so a failure reported twice fails the test
    // too.
    std::size_t fatal = 0;
    std::string fatalLine;
    for (const auto& line : r.lines) {
      if (line.starts_with("FATAL[0000] ")) {
        ++fatal;
        fatalLine = line;
      }
    }
    EXPECT_EQ(fatal, 1u) << c.name;
    EXPECT_NE(fatalLine.find(c.text), std::string::npos) << c.name << ": " << fatalLine;
  }
}

// The program's configuration lint runs before the stand-in's own checks, so
// a document the program should never build fails the start whatever the
// stand-in would make of it.
TEST(Run, RefusesADocumentTheLintRejects) {
  // The selector's member is declared, which leaves the detour to "gone" as the one dangling
  // reference for the lint to report.
  json dangling = baseConfig(json::array({
      {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"direct"}}},
      {{"type", "direct"}, {"tag", "direct"}, {"detour", "gone"}},
  }));
  TempDir dir;
  auto r = runOnce(dir, {"run", "-c", "stdin", "-D", dir.file("work")}, {}, dangling.dump());
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> fatal;
  for (const auto& line : r.lines) {
    if (line.starts_with("FATAL[0000] ")) fatal.push_back(line);
  }
  // An assertion, since the lines below read fatal[0], which does not exist in an empty list.
  ASSERT_EQ(fatal.size(), 1u) << ::testing::PrintToString(r.lines);
  EXPECT_NE(fatal[0].find("check config at stdin: "), std::string::npos) << fatal[0];
  EXPECT_NE(fatal[0].find("outbound \"gone\" is not declared"), std::string::npos) << fatal[0];
  // An index equal to the number of lines means the text is absent: the service never reported
  // itself as started.
  EXPECT_EQ(indexOf(r.lines, "sing-box started"), r.lines.size());
}

// The tags hold a space, a slash and a hash sign. Unescaped, the slash would split the path
// segment and the hash would begin a fragment, so the lookups work only if the tag is escaped here
// and decoded by the server.
TEST(ControlInterface, SelectsByTagsThatNeedEscaping) {
  TempDir dir;
  const std::string group = "my group / #1";
  const std::string member = "node a/b #2";
  auto core = startCore(dir, baseConfig(json::array({
                                 {{"type", "selector"}, {"tag", group}, {"outbounds", {"direct", member}}},
                                 {{"type", "direct"}, {"tag", "direct"}},
                                 {{"type", "direct"}, {"tag", member}},
                             })));
  std::string path = "/proxies/" + escapeSegment(group);

  auto before = api(*core, "GET", path);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.doc()["type"], "Selector");
  // Nothing has been chosen yet, so the first listed member is the current one.
  EXPECT_EQ(before.doc()["now"], "direct");
  EXPECT_EQ(before.doc()["all"], json({"direct", member}));

  auto put = api(*core, "PUT", path, "s3cret", json{{"name", member}}.dump());
  EXPECT_EQ(put.status, 204);
  EXPECT_TRUE(put.body.empty());
  // The choice is read back with a new request, because the 204 answer has no body that could show
  // it.
  EXPECT_EQ(api(*core, "GET", path).doc()["now"], member);

  auto memberInfo = api(*core, "GET", "/proxies/" + escapeSegment(member));
  EXPECT_EQ(memberInfo.status, 200);
  EXPECT_EQ(memberInfo.doc()["type"], "Direct");
  EXPECT_EQ(memberInfo.doc()["name"], member);

  // Three changes that must fail with 400: a member the group does not have, a target that is not
  // a selector, and a body that is not JSON. An unknown tag in the path is a 404 instead.
  auto unknownMember = api(*core, "PUT", path, "s3cret", R"({"name":"nope"})");
  EXPECT_EQ(unknownMember.status, 400);
  EXPECT_FALSE(unknownMember.doc().value("message", "").empty());
  auto notSelector = api(*core, "PUT", "/proxies/direct", "s3cret", R"({"name":"direct"})");
  EXPECT_EQ(notSelector.status, 400);
  EXPECT_FALSE(notSelector.doc().value("message", "").empty());
  EXPECT_EQ(api(*core, "PUT", path, "s3cret", "not json").status, 400);
  EXPECT_EQ(api(*core, "GET", "/proxies/" + escapeSegment("no such")).status, 404);
  EXPECT_EQ(api(*core, "GET", path).doc()["now"], member);  // failed changes left it alone
}

TEST(ControlInterface, GroupDelayMeasuresMembersAndMovesAUrlTest) {
  TempDir dir;
  auto origin = httpOrigin();
  std::string url = "http://127.0.0.1:" + std::to_string(origin->port()) + "/generate_204";
  // "blocked" stands first in the urltest group on purpose: it is the starting choice, so a later
  // "direct" can only come from the measurement.
  auto core =
      startCore(dir, baseConfig(json::array({
                         {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"blocked", "direct"}}, {"url", url}},
                         {{"type", "selector"}, {"tag", "pick"}, {"outbounds", {"direct", "blocked"}}},
                         {{"type", "block"}, {"tag", "blocked"}},
                         {{"type", "direct"}, {"tag", "direct"}},
                     })));
  EXPECT_EQ(api(*core, "GET", "/proxies/auto").doc()["now"], "blocked");

  auto measured = api(*core, "GET", "/group/auto/delay?timeout=2000");
  ASSERT_EQ(measured.status, 200) << measured.body;
  // The default of 0 makes a missing entry fail as well, so this checks both that "direct" was
  // measured and that its delay is at least 1.
  EXPECT_GE(measured.doc().value("direct", 0), 1);
  // A member that cannot connect is left out of the answer; it is not listed with a delay of zero.
  EXPECT_FALSE(measured.doc().contains("blocked"));
  EXPECT_EQ(api(*core, "GET", "/proxies/auto").doc()["now"], "direct");
  // Shows that the measurement really connected to the group's URL.
  EXPECT_GE(origin->accepted(), 1);

  // A selector without a URL of its own is measured against a loopback target.
  auto selector = api(*core, "GET", "/group/pick/delay?timeout=2000");
  ASSERT_EQ(selector.status, 200);
  EXPECT_TRUE(selector.doc().contains("direct"));
  EXPECT_EQ(api(*core, "GET", "/proxies/pick").doc()["now"], "direct");

  EXPECT_EQ(api(*core, "GET", "/group/pick/delay").status, 400);  // no timeout
  // "direct" is declared, but it is not a group, so the group path answers 404 and not 400.
  EXPECT_EQ(api(*core, "GET", "/group/direct/delay?timeout=100").status, 404);
  // The URL is itself a query value here, so it is escaped to keep its own colons and slashes from
  // being read as part of the request.
  auto single = api(*core, "GET", "/proxies/direct/delay?timeout=2000&url=" + escapeSegment(url));
  EXPECT_EQ(single.status, 200);
  EXPECT_GE(single.doc().value("delay", 0), 1);
}

}  // namespace
}  // namespace standin::testing
