// The headless host with the real App and store, driven as the page's end-to-end tests drive it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "testing/piped_child.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane {
namespace {

using common::json;
using testing::PipedChild;

json parse(const std::string& line) {
  auto v = common::parseJson(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : json();
}

// Reads lines up to the reply with this id. Events may come at any time
// (start-up's log lines, the window shown after a while): they are kept in
// events, in order, with the reply's position marked by the reply itself.
json replyTo(PipedChild& host, int id, std::vector<json>* events = nullptr) {
  for (;;) {
    const std::string line = host.readLine();
    if (host.eof()) {
      ADD_FAILURE() << "the host ended before replying to " << id;
      return json();
    }
    json m = parse(line);
    if (m.contains("event")) {
      if (events) events->push_back(std::move(m));
      continue;
    }
    EXPECT_EQ(m["id"], id) << line;
    return m;
  }
}

bool hasEvent(const std::vector<json>& events, std::string_view name) {
  for (const auto& e : events) {
    if (e["event"] == name) return true;
  }
  return false;
}

class HeadlessHostTest : public ::testing::Test {
 protected:
  std::vector<std::string> args() { return {"--base-dir=" + base_.path().string()}; }
  testing::TempDir base_;
};

TEST_F(HeadlessHostTest, CallsErrorsAndEventsTravelAsJsonLines) {
  PipedChild host(corvane::testing::kHeadlessPath, args());
  ASSERT_TRUE(host.started());

  host.writeLine(R"({"id":1,"call":"GetState","args":[]})");
  json state = replyTo(host, 1);
  EXPECT_EQ(state["result"]["version"], "2.6.4");
  EXPECT_EQ(state["result"]["dataDir"], (base_.path() / "config").string());

  // An operation's own error, a wrong argument list, an unknown operation.
  host.writeLine(R"({"id":2,"call":"OpenURL","args":["file:///etc/passwd"]})");
  EXPECT_EQ(replyTo(host, 2), parse(R"({"id":2,"error":"只能打开 http 或 https 网址"})"));
  host.writeLine(R"({"id":3,"call":"OpenURL","args":[]})");
  EXPECT_EQ(replyTo(host, 3), parse(R"({"id":3,"error":"OpenURL: want 1 argument, got 0"})"));
  host.writeLine(R"({"id":4,"call":"NoSuchThing"})");
  EXPECT_EQ(replyTo(host, 4), parse(R"({"id":4,"error":"unknown operation \"NoSuchThing\""})"));

  // A malformed message gets an error reply and the host keeps going.
  host.writeLine(R"({"id":5,"call":)");
  std::vector<json> events;
  for (;;) {
    json m = parse(host.readLine());
    if (m.contains("event")) continue;
    EXPECT_TRUE(m["id"].is_null()) << m.dump();
    EXPECT_EQ(m["error"].get<std::string>().rfind("bridge: ", 0), 0u) << m.dump();
    break;
  }

  // An event the call sends goes out before the call's reply.
  host.writeLine(R"({"id":6,"call":"Disconnect"})");
  json done = replyTo(host, 6, &events);
  EXPECT_TRUE(done["result"].is_null()) << done.dump();
  ASSERT_TRUE(hasEvent(events, "state"));
  EXPECT_EQ(events.back()["event"], "state");
  EXPECT_EQ(events.back()["data"]["running"], false);

  // The page reports it has rendered: the window is shown (now, or already
  // by start-up's timer).
  host.writeLine(R"({"id":7,"call":"UIReady"})");
  replyTo(host, 7, &events);
  EXPECT_TRUE(hasEvent(events, "window-visible"));

  host.closeInput();
  while (!host.eof()) host.readLine();
  EXPECT_EQ(host.wait(), 0);
  // The store was opened on the data folder.
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "config"));
}

TEST_F(HeadlessHostTest, PicksABackgroundThroughTheAnsweredDialog) {
  const auto picture = base_.path() / "beach.WebP";
  std::ofstream(picture, std::ios::binary) << "RIFF....WEBP";
  PipedChild host(corvane::testing::kHeadlessPath, args());
  host.writeLine(R"({"id":1,"call":"GetState"})");
  replyTo(host, 1);

  host.writeLine(R"({"id":2,"shell":"answerDialog","args":[)" + common::jsonQuote(picture.string()) + "]}");
  EXPECT_EQ(replyTo(host, 2), parse(R"({"id":2,"result":null})"));
  host.writeLine(R"({"id":3,"call":"PickBackground"})");
  json picked = replyTo(host, 3);
  const std::string name = picked["result"].get<std::string>();
  EXPECT_TRUE(name.starts_with("background-") && name.ends_with(".webp")) << picked.dump();
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "config" / name));

  host.writeLine(R"({"id":4,"call":"ClearBackground"})");
  EXPECT_EQ(replyTo(host, 4), parse(R"({"id":4,"result":null})"));
  EXPECT_FALSE(std::filesystem::exists(base_.path() / "config" / name));
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(HeadlessHostTest, RefusesAnUnknownArgument) {
  PipedChild host(corvane::testing::kHeadlessPath, {"--window"});
  EXPECT_EQ(host.readLine(), "");
  EXPECT_EQ(host.wait(), 2);
}

}  // namespace
}  // namespace corvane
