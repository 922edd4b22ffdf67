// The headless host with the real App and store, driven as the page's end-to-end tests drive it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.h"
#include "testing/piped_child.h"
#include "testing/temp_dir.h"

namespace corvane {
namespace {

using common::json;
using testing::PipedChild;

json parse(const std::string& line) {
  auto v = common::parseJson(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : json();
}

class HeadlessHostTest : public ::testing::Test {
 protected:
  std::vector<std::string> args() { return {"--base-dir=" + base_.path().string()}; }
  testing::TempDir base_;
};

TEST_F(HeadlessHostTest, CallsErrorsAndEventsTravelAsJsonLines) {
  PipedChild host(CORVANE_HEADLESS, args());
  ASSERT_TRUE(host.started());

  host.writeLine(R"({"id":1,"call":"GetState","args":[]})");
  json state = parse(host.readLine());
  ASSERT_EQ(state["id"], 1) << state.dump();
  EXPECT_EQ(state["result"]["version"], "2.6.4");
  EXPECT_EQ(state["result"]["dataDir"], (base_.path() / "config").string());

  // An operation's own error, a wrong argument list, an unknown operation.
  host.writeLine(R"({"id":2,"call":"OpenURL","args":["file:///etc/passwd"]})");
  EXPECT_EQ(parse(host.readLine()), parse(R"({"id":2,"error":"只能打开 http 或 https 网址"})"));
  host.writeLine(R"({"id":3,"call":"OpenURL","args":[]})");
  EXPECT_EQ(parse(host.readLine()), parse(R"({"id":3,"error":"OpenURL: want 1 argument, got 0"})"));
  host.writeLine(R"({"id":4,"call":"NoSuchThing"})");
  EXPECT_EQ(parse(host.readLine()), parse(R"({"id":4,"error":"unknown operation \"NoSuchThing\""})"));

  // A malformed message gets an error reply and the host keeps going.
  host.writeLine(R"({"id":5,"call":)");
  json bad = parse(host.readLine());
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_EQ(bad["error"].get<std::string>().rfind("bridge: ", 0), 0u) << bad.dump();

  // An event the call sends goes out before the call's reply.
  host.writeLine(R"({"id":6,"call":"UIReady"})");
  EXPECT_EQ(host.readLine(), R"({"event":"window-visible","data":true})");
  EXPECT_EQ(host.readLine(), R"({"id":6,"result":null})");
  // Shown once only.
  host.writeLine(R"({"id":7,"call":"UIReady"})");
  EXPECT_EQ(host.readLine(), R"({"id":7,"result":null})");

  host.closeInput();
  EXPECT_EQ(host.readLine(), "");
  EXPECT_TRUE(host.eof());
  EXPECT_EQ(host.wait(), 0);
  // The store was opened on the data folder.
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "config"));
}

TEST_F(HeadlessHostTest, PicksABackgroundThroughTheAnsweredDialog) {
  const auto picture = base_.path() / "beach.WebP";
  std::ofstream(picture, std::ios::binary) << "RIFF....WEBP";
  PipedChild host(CORVANE_HEADLESS, args());
  host.writeLine(R"({"id":1,"call":"GetState"})");  // waits for start-up's store
  ASSERT_EQ(parse(host.readLine())["id"], 1);

  host.writeLine(R"({"id":2,"shell":"answerDialog","args":[)" + common::jsonQuote(picture.string()) + "]}");
  EXPECT_EQ(host.readLine(), R"({"id":2,"result":null})");
  host.writeLine(R"({"id":3,"call":"PickBackground"})");
  json picked = parse(host.readLine());
  const std::string name = picked["result"].get<std::string>();
  EXPECT_TRUE(name.starts_with("background-") && name.ends_with(".webp")) << picked.dump();
  EXPECT_TRUE(std::filesystem::exists(base_.path() / "config" / name));

  host.writeLine(R"({"id":4,"call":"ClearBackground"})");
  EXPECT_EQ(host.readLine(), R"({"id":4,"result":null})");
  EXPECT_FALSE(std::filesystem::exists(base_.path() / "config" / name));
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(HeadlessHostTest, RefusesAnUnknownArgument) {
  PipedChild host(CORVANE_HEADLESS, {"--window"});
  EXPECT_EQ(host.readLine(), "");
  EXPECT_EQ(host.wait(), 2);
}

}  // namespace
}  // namespace corvane
