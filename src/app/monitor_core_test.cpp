// The connection monitor and the core's version against the stand-in core.
#include <gtest/gtest.h>

#include <future>

#include "app/monitor.h"
#include "app/run_testing.h"
#include "common/http.h"

namespace corvane::app {
namespace {

using corvane::testing::HttpReply;
using testing::waitUntil;

class MonitorCoreTest : public testing::RunFixture {};

TEST_F(MonitorCoreTest, LiveConnectionCarriesItsRoutingStepAndClosingAllEndsIt) {
  HttpReply hold;
  // The reply is held back so that the connection stays open long enough to be listed and then
  // closed.
  hold.stallBeforeHead = true;
  web_.on("/hold", hold);
  makeApp(
      [](store::Settings& s) {
        s.routeMode = "rule";
        // Placed ahead of the Web rule so that an index off by one would show up as the wrong rule
        // in the match.
        store::Rule other;
        other.kind = "domain";
        other.values = {"other.example"};
        other.target = "proxy";
        store::Rule web;
        web.kind = "suffix";
        // Five values, more than the three a match carries, so the expected JSON shows both the
        // cut list and the full count.
        web.values = {"web.test", "a.test", "b.test", "c.test", "d.test"};
        web.target = "direct";  // the stand-in knows web.test; the node's server would not
        web.name = "Web";
        web.app = "browser";
        s.rules = {other, web};
      },
      1, {"STANDIN_HOSTS=web.test=127.0.0.1"});
  ASSERT_TRUE(call("Connect"));

  // The send blocks until the held request ends, so it needs its own thread; a deferred launch
  // would not start before get().
  auto request = std::async(std::launch::async, [&]() -> common::Result<common::http::Response> {
    common::http::Request req;
    req.url = "http://web.test:" + std::to_string(web_.port()) + "/hold";
    req.proxy = "http://127.0.0.1:" + std::to_string(mixedPort_);
    return common::http::send(req);
  });
  json listed;
  // The request starts at an unknown moment on the other thread, so the list is polled until the
  // connection appears.
  ASSERT_TRUE(waitUntil([&] {
    listed = result("GetConnections");
    return !listed["connections"].empty();
  }));
  const json& c = listed["connections"][0];
  EXPECT_EQ(c["metadata"]["host"], "web.test");
  EXPECT_EQ(c["match"], json::parse(R"({"source":"rule","name":"Web","app":"browser","kind":"suffix",
                                        "values":["web.test","a.test","b.test"],"count":5})"));

  // The empty id stands for all connections.
  ASSERT_TRUE(call("CloseConnection", R"([""])"));
  auto answer = request.get();
  // A closed connection may surface as an error or as some other status; only a normal 200 would
  // mean that the request survived.
  EXPECT_FALSE(answer && answer->status == 200);
  ASSERT_TRUE(waitUntil([&] { return result("GetConnections")["connections"].empty(); }));
}

TEST_F(MonitorCoreTest, WithoutACoreTheListIsEmptyAndClosingFails) {
  makeApp();
  // The same missing core gives a successful empty record here and an error for the close below.
  EXPECT_EQ(result("GetConnections"),
            json::parse(R"({"downloadTotal":0,"uploadTotal":0,"memory":0,"connections":[]})"));
  Reply closed = call("CloseConnection", R"([""])");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "未连接");
}

TEST_F(MonitorCoreTest, NullConnectionListIsEmpty) {
  makeApp({}, 1, {"STANDIN_NULL_CONNECTIONS=1"});
  ASSERT_TRUE(call("Connect"));
  // The comparison is with an empty array, so a null passed through to the page would fail it.
  EXPECT_EQ(result("GetConnections")["connections"], json::array());
}

TEST_F(MonitorCoreTest, CoreInfoFromTheCoreProgram) {
  struct Case {
    const char* name;
    // Becomes the body of a shell script that plays the core program. `exec` turns the shell into
    // the program it names, and "$@" hands on the arguments, among them "version".
    std::string script;  // the core program; empty: none
    bool found;
    const char* version;
    const char* channel;
  };
  const std::string standin = corvane::testing::kStandinCorePath;
  const Case cases[] = {
      {"stable", "exec '" + standin + "' \"$@\"", true, "1.14.0", "stable"},
      {"pre-release", "STANDIN_VERSION=1.13.0-beta.2 exec '" + standin + "' \"$@\"", true, "1.13.0-beta.2", "testing"},
      {"failing", "exit 3", false, "", ""},
      {"hanging", "exec sleep 600", false, "", ""},
      {"missing", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProgramFolder folder;
    // For the "missing" case nothing is written, so there is no program to start.
    if (!c.script.empty()) {
      std::filesystem::create_directories(folder.path() / "core");
      // Mode 0755 makes the script executable, which it must be to run as a program.
      ASSERT_TRUE(common::writeFile(folder.path() / "core" / "sing-box", "#!/bin/sh\n" + c.script + "\n", 0755));
    }
    AppOptions o = folder.options();
    // The hanging core is cut off soon; the others get the whole limit.
    if (c.script.starts_with("exec sleep")) o.timings.coreInfoLimit = std::chrono::milliseconds(300);
    App app(std::move(o));
    Reply r = app.ops().callText("GetCoreInfo", "[]");
    // The operation itself succeeds in each case; a core that fails, hangs or is absent shows only
    // as `found` being false.
    ASSERT_TRUE(r);
    const json info = *common::parseJson(*r);
    EXPECT_EQ(info["found"], c.found);
    EXPECT_EQ(info["version"], c.version);
    EXPECT_EQ(info["channel"], c.channel);
    if (c.found) {
      // The text depends on the build under test, so it is only required to be there.
      EXPECT_FALSE(info["environment"].get<std::string>().empty());
    }
  }
}

}  // namespace
}  // namespace corvane::app
