// A configuration made by the program's builder runs in the stand-in, started
// and driven the way the program does it: the core runtime's Start, then its
// control client.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "config/build.h"
#include "config/input.h"
#include "core/api.h"
#include "core/process.h"
#include "harness.h"
#include "store/profiles.h"
#include "store/settings.h"

namespace standin::testing {
namespace {

namespace config = corvane::config;
namespace core = corvane::core;
namespace store = corvane::store;

// The builder must not need the plugin relay for a plain socks node.
corvane::gost::RelayStarter noRelay() {
  return []() -> corvane::common::Result<std::shared_ptr<corvane::gost::Relay>> {
    ADD_FAILURE() << "the build started the plugin relay";
    return corvane::common::fail("no relay in this test");
  };
}

TEST(BuiltConfiguration, DirectModeWithOneSocksNodeRuns) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "rule-set");
  auto mixedPort = core::FreePort();
  auto apiPort = core::FreePort();
  auto secret = core::RandomSecret();
  ASSERT_TRUE(mixedPort && apiPort && secret);

  config::Input in;
  in.Settings = store::DefaultSettings();
  in.Settings.routeMode = "direct";
  in.Settings.listenAddress = "127.0.0.1";
  in.Settings.mixedPort = *mixedPort;
  in.Settings.fillDefaults();
  store::Profile node;
  node.id = 1;
  node.groupId = 1;
  node.name = "Socks 1";
  node.type = "socks";
  node.outbound = std::make_shared<const json>(json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1}});
  in.Node = node;
  in.ClashAPI = "127.0.0.1:" + std::to_string(*apiPort);
  in.Secret = *secret;
  in.RuleSetDir = (dir.path() / "rule-set").string();
  in.SkipMissingRuleSets = true;  // the folder is empty
  auto doc = config::Build(in, noRelay());
  ASSERT_TRUE(doc) << doc.error().message();

  // The main selector starts on the node.
  std::string nodeTag;
  for (const auto& o : (*doc)["outbounds"]) {
    if (o.value("tag", "") == "proxy") nodeTag = o["outbounds"].at(0).get<std::string>();
  }
  ASSERT_FALSE(nodeTag.empty()) << doc->dump();

  // Ready: Start returns only a core that answered on its control interface.
  auto api = core::NewAPI(in.ClashAPI, in.Secret);
  auto started = core::Start({}, corvane::testing::kStandinCorePath, dir.path() / "run", *doc, api, {});
  ASSERT_TRUE(started) << started.error().message();
  auto& process = **started;

  EXPECT_TRUE(process.API().Ping({}));
  auto selected = process.API().SelectedProxy({}, "proxy");
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(*selected, nodeTag);
  EXPECT_TRUE(process.API().TestGroup({}, "proxy", 500));

  // A CONNECT through the mixed inbound reaches a loopback server.
  auto echo = echoServer();
  Socket s = Socket::connectTo(static_cast<std::uint16_t>(*mixedPort));
  ASSERT_TRUE(s.valid());
  std::string target = "127.0.0.1:" + std::to_string(echo->port());
  ASSERT_TRUE(s.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  std::string head = s.receiveUntil("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_TRUE(s.sendAll("through the built configuration"));
  EXPECT_EQ(s.receive(31), "through the built configuration");

  // The control client reads the connection: a private address goes direct.
  auto connections = process.API().Connections({});
  ASSERT_TRUE(connections) << connections.error().message();
  const core::Connection* mine = nullptr;
  for (const auto& c : connections->connections) {
    if (c.metadata.destinationPort == std::to_string(echo->port())) mine = &c;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(mine->id.empty());
  EXPECT_EQ(mine->chains, std::vector<std::string>{"direct"});
  EXPECT_NE(mine->rule.find("ip_is_private"), std::string::npos) << mine->rule;
  EXPECT_EQ(mine->metadata.type, "mixed/mixed-in");
  EXPECT_GE(mine->upload, 31);
  EXPECT_GE(connections->uploadTotal, 31);

  ASSERT_TRUE(process.API().CloseConnection({}, ""));
  EXPECT_TRUE(s.closedByPeer());

  process.Stop();
  EXPECT_TRUE(process.Done()->isSet());
  EXPECT_FALSE(process.ExitErr()) << process.Tail();
}

}  // namespace
}  // namespace standin::testing
