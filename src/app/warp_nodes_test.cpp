// WARP nodes as the page adds them, registered with a loopback server that
// plays the service.
#include "app/warp_nodes.h"

#include <gtest/gtest.h>

#include "app/ops_testing.h"
#include "testing/http_server.h"

namespace corvane::app {
namespace {

using common::json;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;

// The "peer-key" value is what the first test looks for in the stored outbound, to show that the
// answer reached the profile.
constexpr char kAnswer[] =
    R"({"config":{"client_id":"AAEC","peers":[{"public_key":"peer-key","endpoint":{"v4":"162.159.192.7:0"}}],)"
    R"("interface":{"addresses":{"v4":"172.16.0.2","v6":"fd01::2"}}}})";

// Opens the app and points the registration at the loopback server. Each test calls setStore
// itself, after arranging its groups or replies, because AddWarp waits for the store before it
// does anything else.
class WarpNodesTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    server_.on("/v0a2158/reg", HttpReply::text(kAnswer));
    openApp();
    app_->find<WarpNodes>()->hooks().apiBase = server_.url("/v0a2158");
  }

  HttpServer server_;
};

TEST_F(WarpNodesTest, FirstMakesTheGroupAndLaterOnesJoinIt) {
  app_->setStore(store_);
  json first = ok("AddWarp", json::array());
  const std::int64_t group = groupNamed("WARP");
  ASSERT_NE(group, 0);
  EXPECT_EQ(first["groupId"], group);
  EXPECT_EQ(first["type"], "wireguard");
  EXPECT_TRUE(first["name"].get<std::string>().starts_with("WARP "));
  auto stored = store_->Profile(first["id"].get<std::int64_t>());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored->outbound.tree())["peers"][0]["public_key"], "peer-key");
  EXPECT_TRUE(testing::logged(*app_, "已添加 WARP 节点: " + stored->name));
  // One payload for one node: the group's id as text.
  EXPECT_EQ(events_->payloads("profiles"), std::vector<std::string>{std::to_string(group)});
  // The order follows AddWarp, which emits the profiles before the state.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"profiles", "state"}));

  clock_.advance(std::chrono::seconds(1));
  json second = ok("AddWarp", json::array());
  EXPECT_EQ(second["groupId"], group);
  EXPECT_EQ(names(group).size(), 2u);
  // The private key reaches no log line.
  const std::string key = (*stored->outbound.tree())["private_key"];
  for (const auto& line : app_->logs().Snapshot().lines) EXPECT_EQ(line.find(key), std::string::npos);
}

// Three groups share the name. The first has a URL and is skipped; of the two manual ones, the one
// added later wins because the search in addWarpNode runs to the end of the list.
TEST_F(WarpNodesTest, TakesTheLastManualGroupNamedWarpNeverASubscription) {
  const std::int64_t sub = addGroup("WARP", "https://sub.example/warp");
  addGroup("WARP");
  const std::int64_t mine = addGroup("WARP");
  app_->setStore(store_);
  json node = ok("AddWarp", json::array());
  EXPECT_EQ(node["groupId"], mine);
  EXPECT_TRUE(names(sub).empty());
}

TEST_F(WarpNodesTest, ARefusedRegistrationStoresAndLogsNothing) {
  // Takes the place of the good reply set in SetUp.
  server_.on("/v0a2158/reg", HttpReply::text("{}", 403));
  app_->setStore(store_);
  const std::size_t groups = store_->Groups().size();
  EXPECT_EQ(refused("AddWarp", json::array()), "Cloudflare 拒绝了注册（HTTP 403），请稍后再试");
  EXPECT_EQ(store_->Groups().size(), groups);
  // The group is made only after a successful registration, so a refusal must not leave an empty
  // one behind.
  EXPECT_EQ(groupNamed("WARP"), 0);
  EXPECT_TRUE(events_->events().empty());
  EXPECT_FALSE(testing::logged(*app_, "WARP"));
}

}  // namespace
}  // namespace corvane::app
