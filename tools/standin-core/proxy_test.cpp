// Real traffic through the inbounds and outbounds, on loopback only.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace standin::testing {
namespace {

// The target is given as an address rather than a name, so these tunnels need no lookup in the
// core. The trailing blank line ends the head, and whatever is sent after it belongs to the
// tunnel.
std::string connectRequest(std::uint16_t port) {
  return "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n\r\n";
}

// Opens a CONNECT tunnel through a mixed inbound; the answer head goes to `head`.
Socket tunnel(std::uint16_t proxyPort, std::uint16_t targetPort, std::string& head) {
  Socket s = Socket::connectTo(proxyPort);
  s.sendAll(connectRequest(targetPort));
  // The status is left to the caller to check, because some tests expect a refusal such as 502 and
  // others a 200.
  head = s.receiveUntil("\r\n\r\n");
  return s;
}

// Finds a tracked connection by its destination port, which is compared as text because the
// interface reports it as a string. The port of the test's own server serves as the key, and it is
// the same in each core the traffic passes. When nothing matches, the result is a JSON null, which
// callers test with is_null().
json connectionTo(StandinProcess& core, std::uint16_t port) {
  for (const auto& c : api(core, "GET", "/connections").doc().value("connections", json::array())) {
    if (c["metadata"]["destinationPort"] == std::to_string(port)) return c;
  }
  return nullptr;
}

// Runs two cores in a row: a client enters core_ through its mixed inbound, the selector passes it
// to a SOCKS outbound, and upstream_ accepts that with a user name and password and connects
// directly to echo_.
class SocksUpstream : public ::testing::Test {
 protected:
  // The upstream has to start first: its inbound listens on port 0, so the real port is known only
  // once it runs, and the second config needs that number. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    json b = baseConfig(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
    b["inbounds"] = json::array({{{"type", "socks"},
                                  {"tag", "socks-in"},
                                  {"listen", "127.0.0.1"},
                                  {"listen_port", 0},
                                  {"users", json::array({{{"username", "u"}, {"password", "p w"}}})}}});
    upstream_ = startCore(upstreamDir_, b);
    std::uint16_t socksPort = upstream_->inboundPort("socks-in");
    ASSERT_NE(socksPort, 0);

    // The selector lists the block member first and names no default, and the tests count on
    // starting there: traffic gets through only after they select "up stream".
    json a = baseConfig(json::array({
        {{"type", "selector"}, {"tag", kGroup}, {"outbounds", {"blocked", "up stream"}}},
        {{"type", "block"}, {"tag", "blocked"}},
        {{"type", "socks"},
         {"tag", "up stream"},
         {"server", "127.0.0.1"},
         {"server_port", socksPort},
         {"username", "u"},
         {"password", "p w"}},
    }));
    a["route"]["final"] = kGroup;
    core_ = startCore(coreDir_, a);
    mixedPort_ = core_->inboundPort("mixed-in");
    ASSERT_NE(mixedPort_, 0);
  }

  // The space, slash and hash would break a URL path, so requests must pass this name through
  // escapeSegment.
  static constexpr const char* kGroup = "pick / #1";
  // Members are destroyed in reverse order, so both processes are released before the folders they
  // were started in. Keep the folders declared first.
  TempDir upstreamDir_, coreDir_;
  std::unique_ptr<StandinProcess> upstream_, core_;
  std::uint16_t mixedPort_ = 0;
  std::unique_ptr<LoopbackServer> echo_ = echoServer();
};

TEST_F(SocksUpstream, ConnectCarriesTrafficThroughTheSelectedMember) {
  std::string head;
  {
    // The inner block closes this refused connection before the selector is switched, so it can't
    // be mistaken for the tunnel opened afterwards.
    Socket refused = tunnel(mixedPort_, echo_->port(), head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;  // the block member is selected
  }
  ASSERT_EQ(api(*core_, "PUT", "/proxies/" + escapeSegment(kGroup), "s3cret", R"({"name":"up stream"})").status, 204);

  Socket s = tunnel(mixedPort_, echo_->port(), head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  const std::string payload = "ping through two cores";
  ASSERT_TRUE(s.sendAll(payload));
  EXPECT_EQ(s.receive(payload.size()), payload);

  // The entry has to be read while the tunnel is still open, since closed connections leave the
  // list, as the end of this test checks.
  json mine = connectionTo(*core_, echo_->port());
  ASSERT_FALSE(mine.is_null());
  // The innermost outbound comes first: the member that dialled, then the group that chose it.
  EXPECT_EQ(mine["chains"], json({"up stream", kGroup}));
  EXPECT_EQ(mine["rule"], "final");
  EXPECT_EQ(mine["metadata"]["type"], "mixed/mixed-in");
  EXPECT_EQ(mine["metadata"]["network"], "tcp");
  EXPECT_EQ(mine["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(mine["metadata"]["sourceIP"], "127.0.0.1");
  // The counters need only reach the payload's 22 bytes, so this is a lower bound and not an exact
  // count.
  EXPECT_GE(mine["upload"].get<std::uint64_t>(), payload.size());
  EXPECT_GE(mine["download"].get<std::uint64_t>(), payload.size());
  EXPECT_FALSE(mine["start"].get<std::string>().empty());
  auto totals = api(*core_, "GET", "/connections").doc();
  EXPECT_GE(totals["uploadTotal"].get<std::uint64_t>(), payload.size());
  EXPECT_GE(totals["downloadTotal"].get<std::uint64_t>(), payload.size());

  // The upstream core carried it too, as a SOCKS client.
  json theirs = connectionTo(*upstream_, echo_->port());
  ASSERT_FALSE(theirs.is_null());
  EXPECT_EQ(theirs["metadata"]["type"], "socks/socks-in");
  EXPECT_EQ(theirs["chains"], json({"direct"}));

  // Closing it through the control interface ends the tunnel.
  auto closed = api(*core_, "DELETE", "/connections/" + escapeSegment(mine["id"].get<std::string>()));
  EXPECT_EQ(closed.status, 204);
  EXPECT_TRUE(s.closedByPeer());
  bool gone = false;
  // The peer may see the close before the entry leaves the list, so this polls. With 3000 rounds
  // of 20 ms it gives up after about a minute of sleeping.
  for (int i = 0; i < 3000 && !gone; ++i) {  // a give-up, not a time limit
    gone = connectionTo(*core_, echo_->port()).is_null();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(SocksUpstream, TrafficStreamAndCloseAll) {
  ASSERT_EQ(api(*core_, "PUT", "/proxies/" + escapeSegment(kGroup), "s3cret", R"({"name":"up stream"})").status, 204);
  std::string head;
  Socket s = tunnel(mixedPort_, echo_->port(), head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;

  std::vector<json> lines;
  std::atomic<bool> done{false};
  // A jthread joins when destroyed, so an ASSERT that returns from the loop below still waits for
  // the reader instead of terminating the program. It is declared after lines and done, which it
  // writes to, so both outlive it.
  std::jthread reader([&] {
    lines = trafficLines(*core_, 2);
    done = true;
  });
  // Keep bytes flowing while the stream reports once a second.
  const std::string chunk(4096, 'x');
  while (!done) {
    ASSERT_TRUE(s.sendAll(chunk));
    // Reading each chunk back before sending the next makes bytes move both ways and keeps unread
    // echoes from filling the buffers and stalling the loop.
    ASSERT_EQ(s.receive(chunk.size()).size(), chunk.size());
    std::this_thread::sleep_for(20ms);
  }
  reader.join();
  ASSERT_EQ(lines.size(), 2u);
  // One report with both counters above zero is enough, so a report covering an idle second
  // doesn't fail the test.
  bool moved = false;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.contains("up") && line.contains("down")) << line.dump();
    if (line["up"].get<std::uint64_t>() > 0 && line["down"].get<std::uint64_t>() > 0) moved = true;
  }
  EXPECT_TRUE(moved);

  EXPECT_EQ(api(*core_, "DELETE", "/connections").status, 204);
  EXPECT_TRUE(s.closedByPeer());
}

// Sets up one core whose mixed inbound demands a user. The only rule added here sends bob to the
// block outbound, so alice and bob both log in but end differently.
class AuthenticatedMixed : public ::testing::Test {
 protected:
  void SetUp() override {
    json config =
        baseConfig(json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}}));
    config["inbounds"][0]["users"] =
        json::array({{{"username", "alice"}, {"password", "a-pass"}}, {{"username", "bob"}, {"password", "b-pass"}}});
    config["route"]["rules"] = json::array({{{"auth_user", {"bob"}}, {"outbound", "block"}}});
    // Only origin.test is given an address here; nowhere.test is left out so that its lookup
    // fails.
    core_ = startCore(dir_, config, {{"STANDIN_HOSTS", "origin.test=127.0.0.1"}});
    mixedPort_ = core_->inboundPort("mixed-in");
    ASSERT_NE(mixedPort_, 0);
  }

  HttpReply get(const std::string& proxy, const std::string& host, bool tunnelled = false) {
    HttpCall call;
    call.url = "http://" + host + ":" + std::to_string(origin_->port()) + "/path?q=1";
    call.proxy = proxy;
    call.tunnel = tunnelled;
    return http(call);
  }
  // The user text must bring its own closing "@". An empty one therefore gives a proxy URL with no
  // credentials at all.
  std::string proxy(const std::string& scheme, const std::string& user) {
    return scheme + "://" + user + "127.0.0.1:" + std::to_string(mixedPort_);
  }

  TempDir dir_;
  std::unique_ptr<LoopbackServer> origin_ = httpOrigin();
  std::unique_ptr<StandinProcess> core_;
  std::uint16_t mixedPort_ = 0;
};

// Separates three kinds of failure: 407 when the login is missing or wrong, 502 when the login is
// accepted but the outbound can't connect, and 0 when a SOCKS client is turned away, as no HTTP
// answer exists then.
TEST_F(AuthenticatedMixed, HttpAndSocksClientsAreCheckedAndRoutedByUser) {
  struct Case {
    const char* name;
    std::string proxy;
    const char* host;
    bool tunnelled;
    long status;  // 0: the request fails
  };
  // The socks5h scheme leaves the lookup to the proxy. This matters because origin.test is known
  // to the core and not to the client's system.
  std::vector<Case> cases = {
      {"http without user", proxy("http", ""), "origin.test", false, 407},
      {"http wrong password", proxy("http", "alice:nope@"), "origin.test", false, 407},
      {"http alice", proxy("http", "alice:a-pass@"), "origin.test", false, 200},
      {"http alice by address", proxy("http", "alice:a-pass@"), "127.0.0.1", false, 200},
      {"http bob is blocked", proxy("http", "bob:b-pass@"), "origin.test", false, 502},
      {"connect alice", proxy("http", "alice:a-pass@"), "origin.test", true, 200},
      {"connect without user", proxy("http", ""), "origin.test", true, 407},
      {"socks alice", proxy("socks5h", "alice:a-pass@"), "origin.test", false, 200},
      {"socks wrong password", proxy("socks5h", "alice:nope@"), "origin.test", false, 0},
      {"socks without user", proxy("socks5h", ""), "origin.test", false, 0},
      {"unknown name", proxy("http", "alice:a-pass@"), "nowhere.test", false, 502},
  };
  for (const auto& c : cases) {
    auto reply = get(c.proxy, c.host, c.tunnelled);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.error;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "hello /path?q=1") << c.name;
    }
  }
  // A blocked user also gets 502, so the log line is what shows that the last case failed in the
  // lookup.
  EXPECT_TRUE(core_->waitForLine("dial tcp: lookup nowhere.test: no such host"));
}

// Sends traffic from the core through an HTTP proxy to a shadowsocks server and from there to the
// echo server. Each hop is checked by what it was asked to reach.
TEST(Outbounds, HttpUpstreamAsDetourOfShadowsocks) {
  auto echo = echoServer();
  // The server is handed both the list and the mutex, so they are declared before it and outlive
  // it; the test takes the lock to read the list.
  std::mutex mu;
  std::vector<std::string> targets;
  auto ssServer = shadowsocksNoneServer(targets, mu);

  TempDir upstreamDir;
  json b = baseConfig(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
  b["inbounds"][0]["users"] = json::array({{{"username", "u"}, {"password", "p"}}});
  auto upstream = startCore(upstreamDir, b);
  std::uint16_t upstreamPort = upstream->inboundPort("mixed-in");
  ASSERT_NE(upstreamPort, 0);

  TempDir dir;
  // The detour names an outbound that comes later in the list, so this also covers tags used
  // before they are defined.
  json a = baseConfig(json::array({
      {{"type", "shadowsocks"},
       {"tag", "ss"},
       {"server", "127.0.0.1"},
       {"server_port", ssServer->port()},
       {"method", "none"},
       {"password", ""},
       {"detour", "via http"}},
      {{"type", "http"},
       {"tag", "via http"},
       {"server", "127.0.0.1"},
       {"server_port", upstreamPort},
       {"username", "u"},
       {"password", "p"}},
  }));
  auto core = startCore(dir, a);
  std::string head;
  Socket s = tunnel(core->inboundPort("mixed-in"), echo->port(), head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ASSERT_TRUE(s.sendAll("over a detour"));
  EXPECT_EQ(s.receive(13), "over a detour");

  {
    std::lock_guard lock(mu);
    // The shadowsocks server must be asked for the echo server, while the upstream proxy, checked
    // next, must be asked only for the shadowsocks server. Together they prove the order of the
    // hops.
    EXPECT_EQ(targets, std::vector<std::string>{"127.0.0.1:" + std::to_string(echo->port())});
  }
  EXPECT_TRUE(upstream->waitForLine("inbound connection to 127.0.0.1:" + std::to_string(ssServer->port())));
  // The detour doesn't appear in the chain, which names just the outbound the connection was
  // routed to.
  EXPECT_EQ(connectionTo(*core, echo->port())["chains"], json({"ss"}));
}

TEST(ControlInterface, ConnectionsAnswerWithNamesThatAreNotUtf8) {
  auto echo = echoServer();
  TempDir dir;
  json config = baseConfig(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
  config["route"]["rules"] = json::parse(R"([{"action":"sniff"}])");
  auto core = startCore(dir, config);
  std::string head;
  Socket s = tunnel(core->inboundPort("mixed-in"), echo->port(), head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The bytes ff and fe never occur in valid UTF-8. The sniff rule takes this Host value as the
  // connection's name, which then has to go into a JSON answer.
  const std::string request = "GET / HTTP/1.1\r\nHost: bad\xff\xfe.test\r\n\r\n";
  ASSERT_TRUE(s.sendAll(request));
  ASSERT_EQ(s.receive(request.size()), request);  // echoed: the connection is tracked

  auto reply = api(*core, "GET", "/connections");
  ASSERT_EQ(reply.status, 200) << reply.error;
  json mine = connectionTo(*core, echo->port());
  ASSERT_FALSE(mine.is_null());
  // Each bad byte becomes one U+FFFD, written ef bf bd in UTF-8, so two bad bytes give two of
  // them.
  EXPECT_EQ(mine["metadata"]["host"], "bad\xef\xbf\xbd\xef\xbf\xbd.test");
}

TEST(Router, SniffedNamesAndRejectsReachRealConnections) {
  auto origin = httpOrigin();
  TempDir dir;
  json config = baseConfig(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
  // The order matters: the first rule works on the name in the proxy request, while the last needs
  // the protocol and name that the sniff rule before it finds.
  config["route"]["rules"] = json::parse(R"([
      {"domain_suffix":["refused.test"],"action":"reject"},
      {"action":"sniff"},
      {"protocol":"http","domain":["blocked.test"],"action":"reject"}])");
  // The name resolves, so the 403 below comes from the rule and not from a failed lookup.
  auto core = startCore(dir, config, {{"STANDIN_HOSTS", "refused.test=127.0.0.1"}});
  std::uint16_t mixed = core->inboundPort("mixed-in");

  HttpCall call;
  call.url = "http://refused.test:" + std::to_string(origin->port()) + "/";
  call.proxy = "http://127.0.0.1:" + std::to_string(mixed);
  EXPECT_EQ(http(call).status, 403);

  // Sniffing answers the CONNECT first, then reads the request inside.
  std::string head;
  Socket blocked = tunnel(mixed, origin->port(), head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // The tunnel was opened to an address, so blocked.test can be learned only from this Host
  // header. The 200 has already been sent by then, and the rejection can show only as a close
  // without an answer.
  blocked.sendAll("GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  EXPECT_EQ(blocked.receiveUntil("\r\n\r\n"), "");

  Socket allowed = tunnel(mixed, origin->port(), head);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  allowed.sendAll("GET /fine HTTP/1.1\r\nHost: fine.test\r\n\r\n");
  // No address is configured for fine.test, yet the request succeeds, because the connection still
  // goes to the address given in the CONNECT.
  EXPECT_NE(allowed.receiveUntil("hello /fine").find("hello /fine"), std::string::npos);
}

}  // namespace
}  // namespace standin::testing

namespace standin::testing {
namespace {

TEST(Router, RuleSetFilesCompiledByTheStandInRouteAndForeignOnesMatchNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "rules");
  {
    // The inner block closes both files, which flushes them before the compile run and the core
    // read them.
    std::ofstream source(dir.file("rules/blocked.json"));
    source << R"({"version":2,"rules":[{"domain_suffix":["blocked.test"]}]})";
    std::ofstream foreign(dir.file("rules/foreign.srs"), std::ios::binary);
    foreign << std::string("SRS\x03\x78\x9c\x01\x02", 8);
  }
  ASSERT_EQ(
      runOnce(dir, {"rule-set", "compile", "--output", dir.file("rules/blocked.srs"), dir.file("rules/blocked.json")})
          .code,
      0);
  auto origin = httpOrigin();
  json config = baseConfig(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
  config["route"]["rule_set"] = json::array({
      {{"type", "local"}, {"tag", "blocked"}, {"format", "binary"}, {"path", dir.file("rules/blocked.srs")}},
      {{"type", "local"}, {"tag", "foreign"}, {"format", "binary"}, {"path", dir.file("rules/foreign.srs")}},
  });
  // A single rule names both sets, so a match in either one rejects. The foreign set must load
  // without stopping the core and contribute no match.
  config["route"]["rules"] = json::array({{{"rule_set", {"blocked", "foreign"}}, {"action", "reject"}}});
  auto core = startCore(dir, config, {{"STANDIN_HOSTS", "a.blocked.test=127.0.0.1,fine.test=127.0.0.1"}});
  ASSERT_TRUE(core->waitForLine("rule-set[foreign]"));

  HttpCall call;
  call.proxy = "http://127.0.0.1:" + std::to_string(core->inboundPort("mixed-in"));
  call.url = "http://a.blocked.test:" + std::to_string(origin->port()) + "/";
  EXPECT_EQ(http(call).status, 403);
  call.url = "http://fine.test:" + std::to_string(origin->port()) + "/";
  // This would be 403 if the foreign set matched everything, so it checks the other half of the
  // rule.
  EXPECT_EQ(http(call).status, 200);
}

}  // namespace
}  // namespace standin::testing
