// In-process tests of the pieces that decide things: the router, the outbound
// table, sniffing, the name table and the configuration reader.

#include <gtest/gtest.h>

#include "config.h"
#include "faults.h"
#include "router.h"
#include "sniff.h"

namespace standin {
namespace {

// Takes the same path as a real configuration: JSON text, parseConfig, then Outbounds::build. It
// uses EXPECT because the ASSERT macros need a function returning void, so callers test the result
// for nullptr themselves.
std::unique_ptr<Outbounds> outboundsOf(const json& list, const Faults& faults = {}) {
  auto parsed = parseConfig(json{{"outbounds", list}}.dump());
  EXPECT_TRUE(parsed.has_value());
  auto built = Outbounds::build(parsed->outbounds, faults);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  return built ? std::move(*built) : nullptr;
}

// Hands the result out through a reference, since a detached coroutine has nowhere to return it.
// All arguments are references into the frame of decide(), which stays alive until io.run()
// returns.
awaitable<void> decideInto(const Router& router, Metadata& metadata, const Sniff& sniff, Decision& out) {
  out = co_await router.decide(metadata, sniff);
}

// Runs one routing decision to its end on a private io_context. The metadata is taken by value, so
// whatever the router or the sniffer writes stays in this copy and the caller's request is
// unchanged.
Decision decide(const Router& router, Metadata metadata) {
  // A fixed sniff result stands in for reading the client's first bytes.
  Sniff sniff = [](Metadata& m) -> awaitable<void> {
    m.protocol = "http";
    m.sniffedHost = "sniffed.example";
    co_return;
  };
  asio::io_context io;
  Decision decision;
  asio::co_spawn(io, decideInto(router, metadata, sniff, decision), asio::detached);
  // Blocks until the coroutine has finished. asio::detached drops exceptions, so a coroutine that
  // threw would leave `decision` with its default values.
  io.run();
  return decision;
}

// Builds a TCP request from a local client. The addresses are filled only when the host is a
// literal; for a name they stay empty, so IP conditions fail until a resolve action supplies some.
Metadata request(const std::string& host, std::uint16_t port) {
  Metadata m;
  m.inbound = "mixed-in";
  m.inboundType = "mixed";
  m.source = asio::ip::make_address("127.0.0.1");
  m.destination = Destination{host, port};
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // The error_code overload does not throw, which lets an ordinary host name pass through as "no
  // address".
  if (!ec) m.addresses = {address};
  return m;
}

// Shared by the router tests, so each outbound that a valid rule names must exist here. "a" and
// "b" are both plain direct outbounds; only the tag in the decision tells them apart.
const json kOutbounds = json::array({
    {{"type", "direct"}, {"tag", "direct"}},
    {{"type", "block"}, {"tag", "block"}},
    {{"type", "direct"}, {"tag", "a"}},
    {{"type", "direct"}, {"tag", "b"}},
    {{"type", "selector"}, {"tag", "pick"}, {"outbounds", {"a", "b"}}},
});

// Builds a full router from JSON for each test. The order of the rules is part of what is tested:
// a request meant for a late rule must slip past all the earlier ones.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NameTable::get().configure({{"resolve.example", "198.18.0.5"}}, "");
    // Most rules end the search with an outbound or a reject. The resolve and sniff rules only add
    // to the metadata, and each stands before the rule that needs its result.
    auto parsed = parseConfig(json{
        {"outbounds", kOutbounds},
        {"route",
         {{"final", "pick"},
          {"rule_set", json::array({{{"type", "inline"},
                                     {"tag", "inline-set"},
                                     {"rules", json::array({{{"domain_suffix", {"set.example"}}}})}}})},
          {"rules", json::parse(R"([
            {"inbound":["probe-in"],"outbound":"a"},
            {"auth_user":["alice"],"outbound":"b"},
            {"protocol":"dns","action":"hijack-dns"},
            {"ip_is_private":true,"outbound":"direct"},
            {"domain_suffix":["blocked.example"],"action":"reject"},
            {"domain_keyword":["kw"],"outbound":"a"},
            {"type":"logical","mode":"or","rules":[{"port":[8443]},{"port_range":["9000:9100"]}],"outbound":"b"},
            {"network":"udp","outbound":"block"},
            {"rule_set":["inline-set"],"outbound":"pick"},
            {"domain":["resolve.example"],"action":"resolve"},
            {"ip_cidr":["198.18.0.0/15"],"outbound":"a"},
            {"port":[8080],"action":"sniff"},
            {"protocol":"http","domain":["sniffed.example"],"outbound":"block"}
          ])")}}}}.dump());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    config_ = std::move(*parsed);
    // value() throws when the build fails, which gtest reports as a failed test.
    outbounds_ = Outbounds::build(config_.outbounds, {}).value();
    auto router = Router::build(config_, *outbounds_);
    ASSERT_TRUE(router.has_value()) << router.error();
    router_ = std::move(*router);
  }
  // The name table is one shared instance, so entries left behind would be visible to later tests.
  void TearDown() override { NameTable::get().configure({}, ""); }

  // Members are destroyed in reverse order, so the router goes before the outbounds and the
  // configuration it was built from. Keep this order when adding members.
  Config config_;
  std::unique_ptr<Outbounds> outbounds_;
  std::unique_ptr<Router> router_;
};

// Each case names the kind, the outbound tag and the start of the rule text, so a request that
// reaches the right outbound through the wrong rule still fails.
TEST_F(RouterTest, FirstDecisiveRuleWinsElseFinal) {
  struct Case {
    const char* name;
    Metadata metadata;
    Decision::Kind kind;
    const char* outbound;
    const char* rule;  // expected prefix of the rule text
  };
  // Applies a change to a copy of a request, which allows a modified request to be written inline
  // in the table.
  auto with = [](Metadata m, auto change) {
    change(m);
    return m;
  };
  std::vector<Case> cases = {
      {"inbound",
       with(request("1.2.3.4", 443),
            [](Metadata& m) {
              m.inbound = "probe-in";
              m.user = "alice";
            }),
       Decision::Kind::Route, "a", "inbound=probe-in => route(a)"},
      {"user", with(request("1.2.3.4", 443), [](Metadata& m) { m.user = "alice"; }), Decision::Kind::Route, "b",
       "auth_user=alice"},
      {"private", request("127.0.0.1", 80), Decision::Kind::Route, "direct", "ip_is_private=true => route(direct)"},
      {"reject", request("blocked.example", 443), Decision::Kind::Reject, "", "domain_suffix=blocked.example"},
      {"reject sub", request("x.Blocked.Example", 443), Decision::Kind::Reject, "", "domain_suffix"},
      {"keyword", request("my-kw-host.test", 443), Decision::Kind::Route, "a", "domain_keyword=kw"},
      {"logical port", request("1.2.3.4", 8443), Decision::Kind::Route, "b", "logical("},
      {"logical range", request("1.2.3.4", 9050), Decision::Kind::Route, "b", "logical("},
      {"udp", with(request("1.2.3.4", 443), [](Metadata& m) { m.network = "udp"; }), Decision::Kind::Route, "block",
       "network=udp"},
      {"rule set", request("www.set.example", 443), Decision::Kind::Route, "pick", "rule_set=inline-set"},
      {"resolved", request("resolve.example", 443), Decision::Kind::Route, "a", "ip_cidr="},
      {"sniffed", request("1.2.3.4", 8080), Decision::Kind::Route, "block", "domain=sniffed.example"},
      {"final", request("1.2.3.4", 443), Decision::Kind::Route, "pick", "final"},
      {"name is not private", request("internal.test", 80), Decision::Kind::Route, "pick", "final"},
  };
  for (const auto& c : cases) {
    Decision d = decide(*router_, c.metadata);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.outbound, c.outbound) << c.name;
    // Only the beginning is compared, so most cases can leave out the action that follows the
    // conditions.
    EXPECT_TRUE(d.rule.starts_with(c.rule)) << c.name << ": " << d.rule;
  }
}

// The inverted rule needs keep.example and port 443 together. Only the first request meets both,
// so it alone skips the rule and falls to the final outbound "a".
TEST(Router, InvertNegatesTheWholeRule) {
  auto parsed = parseConfig(
      json{{"outbounds", kOutbounds},
           {"route",
            {{"final", "a"},
             {"rules", json::parse(R"([{"domain":["keep.example"],"port":[443],"invert":true,"outbound":"b"}])")}}}}
          .dump());
  ASSERT_TRUE(parsed.has_value());
  auto outbounds = Outbounds::build(parsed->outbounds, {}).value();
  auto router = Router::build(*parsed, *outbounds).value();
  EXPECT_EQ(decide(*router, request("keep.example", 443)).outbound, "a");
  // This request separates the two readings of invert: negating each condition on its own would
  // fail on the domain and give "a".
  EXPECT_EQ(decide(*router, request("keep.example", 80)).outbound, "b");
  EXPECT_EQ(decide(*router, request("other.example", 443)).outbound, "b");
}

// These configurations pass parseConfig and must be refused by Router::build, so the errors come
// from building the rules, not from reading the JSON.
TEST(Router, BuildRefusesRulesItCannotFollow) {
  struct Case {
    json route;
    const char* error;
  };
  // Covers unknown tags, a misspelled key, an unknown action, a port given as a string, a bad
  // logical mode and a rule-set file that does not exist.
  std::vector<Case> cases = {
      {{{"rules", json::parse(R"([{"outbound":"nope"}])")}}, "outbound not found: nope"},
      {{{"rules", json::parse(R"([{"rule_set":["nope"],"outbound":"direct"}])")}}, "rule-set not found: nope"},
      {{{"rules", json::parse(R"([{"domian":["x"],"outbound":"direct"}])")}}, "unknown field \"domian\""},
      {{{"rules", json::parse(R"([{"action":"teleport"}])")}}, "unknown rule action: teleport"},
      {{{"rules", json::parse(R"([{"port":["80"],"outbound":"direct"}])")}}, "port"},
      {{{"rules", json::parse(R"([{"type":"logical","mode":"xor","rules":[{"port":80}],"outbound":"direct"}])")}},
       "mode"},
      {{{"final", "nope"}}, "final outbound not found: nope"},
      {{{"rule_set",
         json::parse(R"([{"type":"local","tag":"gone","format":"binary","path":"/nonexistent/gone.srs"}])")}},
       "initialize rule-set[gone]: open"},
  };
  for (const auto& c : cases) {
    auto parsed = parseConfig(json{{"outbounds", kOutbounds}, {"route", c.route}}.dump());
    ASSERT_TRUE(parsed.has_value()) << c.route.dump();
    auto outbounds = Outbounds::build(parsed->outbounds, {}).value();
    auto router = Router::build(*parsed, *outbounds);
    ASSERT_FALSE(router.has_value()) << c.route.dump();
    // Searches for a fragment, since the message may wrap it in more text. The short fragments
    // "port" and "mode" only pin down which field is named.
    EXPECT_NE(router.error().find(c.error), std::string::npos) << router.error();
  }
}

// Most cases break the table itself: missing members, cycles, duplicate tags or absent fields. The
// others use well-formed entries whose type is listed in rejectTypes.
TEST(Outbounds, BuildRefusesBrokenTablesAndRejectedTypes) {
  Faults rejecting;
  rejecting.rejectTypes = {"naive", "hysteria2", "wireguard"};
  struct Case {
    json outbounds;
    json endpoints;
    const char* error;
  };
  // A null endpoints value means the case has none. Cycles are tried both between two selectors
  // and through a detour that points at its own outbound. Positions in the messages count from
  // zero, so the naive entry in second place is outbound[1].
  std::vector<Case> cases = {
      {json::parse(R"([{"type":"selector","tag":"g","outbounds":["nope"]}])"), nullptr, "dependency[nope] not found"},
      {json::parse(R"([{"type":"direct","tag":"a"},{"type":"selector","tag":"g","outbounds":["a"],"default":"b"}])"),
       nullptr, "default outbound not found: b"},
      {json::parse(
           R"([{"type":"selector","tag":"g1","outbounds":["g2"]},{"type":"selector","tag":"g2","outbounds":["g1"]}])"),
       nullptr, "circular dependency"},
      {json::parse(R"([{"type":"socks","tag":"s","server":"127.0.0.1","server_port":1,"detour":"s"}])"), nullptr,
       "circular dependency"},
      {json::parse(R"([{"type":"teleport","tag":"t"}])"), nullptr, "unknown outbound type: teleport"},
      {json::parse(R"([{"type":"direct","tag":"d"},{"type":"block","tag":"d"}])"), nullptr, "duplicate"},
      {json::parse(R"([{"type":"socks","tag":"s"}])"), nullptr, "missing server"},
      {json::parse(R"([{"type":"direct","tag":"d"},{"type":"naive","tag":"n","server":"x","server_port":1}])"), nullptr,
       "initialize outbound[1]: naive outbound is not included in this build"},
      {json::parse(R"([{"type":"hysteria2","tag":"h","server":"x","server_port":1}])"), nullptr,
       "hysteria2 outbound is not included"},
      {json::array(), json::parse(R"([{"type":"wireguard","tag":"w"}])"),
       "initialize endpoint[0]: wireguard endpoint is not included"},
  };
  for (const auto& c : cases) {
    json doc = {{"outbounds", c.outbounds}};
    // Endpoints have their own list in the document, yet the build below receives only
    // parsed->outbounds, so the parser must have merged them. Their messages still say "endpoint"
    // and keep their own index.
    if (!c.endpoints.is_null()) doc["endpoints"] = c.endpoints;
    auto parsed = parseConfig(doc.dump());
    ASSERT_TRUE(parsed.has_value());
    auto built = Outbounds::build(parsed->outbounds, rejecting);
    ASSERT_FALSE(built.has_value()) << doc.dump();
    EXPECT_NE(built.error().find(c.error), std::string::npos) << built.error();
  }
}

// The same kind of entry that rejectTypes can refuse must build under default Faults, and find()
// must report the type as configured.
TEST(Outbounds, TypesItDoesNotSpeakStillBuild) {
  auto built = outboundsOf(json::parse(R"([{"type":"vmess","tag":"v","server":"x","server_port":1},
      {"type":"shadowsocks","tag":"s","server":"x","server_port":1,"method":"aes-128-gcm","password":"p"}])"));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->find("v")->type(), "vmess");
  EXPECT_EQ(built->find("s")->type(), "shadowsocks");
}

// "proxy" has no default and starts with its first member, "g", whose default is "n2". The chain
// therefore begins as n2, g, proxy, and follows when the selection in "g" changes.
TEST(Outbounds, ChainFollowsTheCurrentMembersInnermostFirst) {
  auto built = outboundsOf(json::parse(R"([
      {"type":"selector","tag":"proxy","outbounds":["g","x"]},
      {"type":"selector","tag":"g","outbounds":["n1","n2"],"default":"n2"},
      {"type":"direct","tag":"n1"},{"type":"direct","tag":"n2"},{"type":"direct","tag":"x"}])"));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->chain("proxy"), (std::vector<std::string>{"n2", "g", "proxy"}));
  ASSERT_TRUE(built->findGroup("g")->select("n1"));
  // "x" exists as an outbound but is not a member of "g". The refused call must leave "n1"
  // selected, which the next chain confirms.
  EXPECT_FALSE(built->findGroup("g")->select("x"));
  EXPECT_EQ(built->chain("proxy"), (std::vector<std::string>{"n1", "g", "proxy"}));
  EXPECT_EQ(built->chain("x"), (std::vector<std::string>{"x"}));
}

// Assembles a minimal TLS ClientHello from the inside out, because each layer starts with the
// length of what it holds. For "tls.example", 11 bytes long, the name list is 14 bytes, the name
// extension 16, all extensions 20, the body 63 and the handshake 67.
std::string clientHello(const std::string& name) {
  // Writes two bytes, high byte first, so 300 becomes 1 and 44. Values above 65535 do not fit.
  auto u16 = [](std::size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
  std::string sni = u16(name.size() + 3) + std::string(1, '\0') + u16(name.size()) + name;
  std::string extensions = u16(0) + u16(sni.size()) + sni;
  // Zero bytes are added with an explicit count or length; a bare literal would end at the first
  // zero and throw off every length after it.
  std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0') + u16(2) + "\x13\x01" +
                     std::string("\x01\x00", 2) + u16(extensions.size()) + extensions;
  std::string handshake = std::string(1, '\x01') + std::string(1, '\0') + u16(body.size()) + body;
  return "\x16\x03\x01" + u16(handshake.size()) + handshake;
}

TEST(Sniff, FindsProtocolAndName) {
  // The leading length 0x1d is 29, the 12 bytes and 17 bytes that follow. The literal is split
  // after \x07 and \x03 because a hex escape swallows every hex digit behind it, and "e" and "c"
  // would count as such.
  std::string dns = std::string("\x00\x1d", 2) + std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                    std::string(
                        "\x07"
                        "example\x03"
                        "com\x00\x00\x01\x00\x01",
                        17);
  struct Case {
    std::string data;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The port and the IPv6 brackets are removed from the host, but its case is kept;
  // Metadata::domain() lowers it later. The DNS message yields a protocol with an empty host,
  // while unknown text and empty input yield no result.
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: Web.Example:8080\r\n\r\n", std::pair{"http", "Web.Example"}},
      {"POST /p HTTP/1.0\r\nhost: [::1]:80\r\n\r\n", std::pair{"http", "::1"}},
      {clientHello("tls.example"), std::pair{"tls", "tls.example"}},
      {dns, std::pair{"dns", ""}},
      {"hello there", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sniffProtocol(c.data);
    // ASSERT ends the test on a mismatch, so the want pointer below is followed only when the case
    // has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.data;
    if (got) {
      EXPECT_EQ(got->protocol, c.want->first);
      EXPECT_EQ(got->host, c.want->second);
    }
  }
}

TEST(NameTable, KnowsLiteralsLocalhostAndTheTableOnly) {
  // The second argument names a host whose lookup must fail although the table holds an address
  // for it.
  NameTable::get().configure({{"node.test", "127.0.0.2"}, {"down.test", "127.0.0.3"}}, "down.test");
  EXPECT_EQ(NameTable::get().lookup("127.0.0.9").value().front().to_string(), "127.0.0.9");
  // An IPv4-mapped IPv6 literal comes back as plain IPv4.
  EXPECT_EQ(NameTable::get().lookup("::ffff:10.1.2.3").value().front().to_string(), "10.1.2.3");
  EXPECT_EQ(NameTable::get().lookup("localhost").value().front().to_string(), "127.0.0.1");
  EXPECT_EQ(NameTable::get().lookup("node.test").value().front().to_string(), "127.0.0.2");
  EXPECT_EQ(NameTable::get().lookup("down.test").error(), "lookup down.test: no such host");
  // A name outside the table fails even if it exists in public DNS, so tests do not depend on the
  // network.
  EXPECT_EQ(NameTable::get().lookup("www.example.com").error(), "lookup www.example.com: no such host");
  NameTable::get().configure({}, "");
}

// The accepted document includes an empty dns section, which must not cause an error.
TEST(Config, ReadsWhatItNeedsAndRefusesWrongTypes) {
  auto good = parseConfig(R"({"inbounds":[{"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":7890,
      "users":[{"username":"u","password":"p"}]}],"dns":{"servers":[]},
      "experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s"},"cache_file":{"enabled":true}}})");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->inbounds.at(0).port, 7890);
  EXPECT_EQ(good->inbounds.at(0).users.at(0).username, "u");
  EXPECT_EQ(good->externalController, "127.0.0.1:9090");
  EXPECT_TRUE(good->cacheFile);
  // The document enables the cache file without giving a path, so this is the default.
  EXPECT_EQ(good->cachePath, "cache.db");

  // Each text has one defect: cut-off JSON, a list at the top level, an object or string where a
  // list belongs, a port above 65535, an outbound without a type, or a number as the secret.
  for (const char* bad : {
           "{",
           "[]",
           R"({"inbounds":{}})",
           R"({"inbounds":[{"type":"mixed","listen_port":70000}]})",
           R"({"inbounds":[{"type":"mixed","users":"u"}]})",
           R"({"outbounds":[{"tag":"x"}]})",
           R"({"route":{"rules":{}}})",
           R"({"experimental":{"clash_api":{"secret":5}}})",
       }) {
    EXPECT_FALSE(parseConfig(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace standin
