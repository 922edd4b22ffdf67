// With a core running, the registration goes through its mixed listener
// (and so through the selected node).
#include <gtest/gtest.h>

#include "app/run_testing.h"
#include "app/warp_nodes.h"

namespace corvane::app {
namespace {

class WarpNodesRunTest : public testing::RunFixture {};

// Shows the route from two sides: the proxy saw one request for the web server's port, and the web
// server itself answered one registration.
TEST_F(WarpNodesRunTest, RegistersThroughTheRunningCore) {
  web_.on("/v0a2158/reg", corvane::testing::HttpReply::text(
                              R"({"config":{"client_id":"","peers":[{"public_key":"k","endpoint":{"v4":"1.1.1.1:0"}}],)"
                              R"("interface":{"addresses":{"v4":"172.16.0.2"}}}})"));
  makeApp();
  app_->find<WarpNodes>()->hooks().apiBase = "http://localhost:" + std::to_string(web_.port()) + "/v0a2158";
  // Connecting has to come first, because AddWarp looks at isRunning() once, at its start, to
  // decide on the proxy.
  ASSERT_TRUE(call("Connect"));

  auto node = result("AddWarp");
  EXPECT_EQ(node["type"], "wireguard");
  std::size_t viaNode = 0;
  // Each comparison adds 0 or 1, so requests to other ports do not count.
  for (const auto& r : proxies_[0]->requests()) viaNode += r.target.ends_with(":" + std::to_string(web_.port()));
  EXPECT_EQ(viaNode, 1u);
  EXPECT_EQ(web_.count("/v0a2158/reg"), 1u);
  ASSERT_TRUE(call("Disconnect"));
}

}  // namespace
}  // namespace corvane::app
