/*
 * Checks the rewriting of gost outbounds against a fake relay with fixed ports, user names and
 * password, so that whole JSON values can be compared. The starter given to withGost returns that
 * fake and counts its calls, and the test reads back what the relay was given and whether it was
 * closed. One test uses the program's relay instead, where only the shape of the ports and the
 * password can be checked. The last one switches the process-wide language and has to put it back.
 */
#include "gost/with_gost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "i18n/embedded.h"
#include "i18n/i18n.h"

namespace corvane::gost {
namespace {

using common::json;

// Hands out listeners as the relay does: users gost0, gost1... on ports
// from 41000; can be told to refuse one server.
class FakeRelay : public Relay {
 public:
  int socksPort() const override { return 40000; }
  const std::string& password() const override { return password_; }
  // A refused server is not recorded, so the lists hold accepted outbounds only. The number comes
  // from the list's size: the first gets gost0 and 41000, the second gost1 and 41001.
  common::Result<Listener> add(std::string_view server, const json& options) override {
    if (server == refuse) return common::fail("listener refused");
    servers.emplace_back(server);
    this->options.push_back(options);
    int n = static_cast<int>(servers.size()) - 1;
    return Listener{"gost" + std::to_string(n), 41000 + n};
  }
  void close() override { closed = true; }

  // Compared with the joined address, so an IPv6 server must be given with brackets and port.
  std::string refuse;
  std::vector<std::string> servers;
  std::vector<json> options;
  bool closed = false;

 private:
  std::string password_ = "0123456789abcdef0123456789abcdef";
};

// Keeps hold of the relay so that a test can inspect it after withGost returns. The function from
// fn captures this, so the Starter must outlive its use.
struct Starter {
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  int starts = 0;
  RelayStarter fn() {
    return [this]() -> common::Result<std::shared_ptr<Relay>> {
      ++starts;
      return relay;
    };
  }
};

// A has every option. B has neither detour nor resolver, an IPv6 address and a port written as a
// float. C has a gost value that is not a map.
json document() {
  return R"({
    "inbounds": [{"type": "mixed", "tag": "mixed-in"}],
    "outbounds": [
      {"type": "selector", "tag": "proxy", "outbounds": ["A", "B"]},
      {"type": "shadowsocks", "tag": "A", "server": "a.example", "server_port": 443,
       "detour": "A / 1", "domain_resolver": "dns-sub-3", "gost": {"host": "cdn.example", "tls": true}},
      {"type": "shadowsocks", "tag": "B", "server": "2001:db8::1", "server_port": 8443.0, "gost": {"mux": true}},
      {"type": "shadowsocks", "tag": "C", "server": "c.example", "server_port": 1, "gost": "not a map"},
      {"type": "direct", "tag": "direct"}
    ],
    "route": {"rules": [{"action": "sniff"}], "final": "proxy"}
  })"_json;
}

TEST(WithGost, RewiresEveryOutboundWithOptions) {
  Starter s;
  json doc = document();
  ASSERT_TRUE(withGost(doc, s.fn()));
  EXPECT_EQ(s.starts, 1);
  // The IPv6 host gains brackets and 8443.0 loses its fraction.
  EXPECT_EQ(s.relay->servers, (std::vector<std::string>{"a.example:443", "[2001:db8::1]:8443"}));
  EXPECT_EQ(s.relay->options[0], R"({"host": "cdn.example", "tls": true})"_json);
  EXPECT_FALSE(s.relay->closed);

  const json& outs = doc["outbounds"];
  // Comparing the whole object also proves that gost, detour and domain_resolver are gone.
  EXPECT_EQ(outs[1], R"({"type": "shadowsocks", "tag": "A", "server": "127.0.0.1", "server_port": 41000})"_json);
  EXPECT_EQ(outs[2], R"({"type": "shadowsocks", "tag": "B", "server": "127.0.0.1", "server_port": 41001})"_json);
  // A gost value that is no map counts as absent.
  EXPECT_EQ(outs[3]["server"], "c.example");

  // B adds no rule of its own, so the traffic of gost1 falls to the direct rule. The old sniff
  // rule ends up last.
  EXPECT_EQ(doc["route"]["rules"], R"([
    {"inbound": ["gost-in"], "auth_user": ["gost0"], "action": "resolve", "server": "dns-sub-3"},
    {"inbound": ["gost-in"], "auth_user": ["gost0"], "outbound": "A / 1"},
    {"inbound": ["gost-in"], "outbound": "direct"},
    {"action": "sniff"}
  ])"_json);
  EXPECT_EQ(doc["route"]["final"], "proxy");

  ASSERT_EQ(doc["inbounds"].size(), 2u);
  EXPECT_EQ(doc["inbounds"][1], R"({"type": "socks", "tag": "gost-in", "listen": "127.0.0.1", "listen_port": 40000,
    "users": [{"username": "gost0", "password": "0123456789abcdef0123456789abcdef"},
              {"username": "gost1", "password": "0123456789abcdef0123456789abcdef"}]})"_json);
}

TEST(WithGost, WithoutOptionsNothingChangesAndNoRelayStarts) {
  Starter s;
  // A null gost is present in the map but is no map itself, so it must not start a relay.
  json doc = R"({"inbounds": [], "outbounds": [{"type": "direct", "tag": "direct"},
                 {"type": "shadowsocks", "tag": "x", "gost": null}], "route": {}})"_json;
  const json before = doc;
  ASSERT_TRUE(withGost(doc, s.fn()));
  EXPECT_EQ(doc, before);
  EXPECT_EQ(s.starts, 0);

  // Outbounds that are no list are left alone and count as success, not as an error.
  json odd = R"({"outbounds": "none"})"_json;
  ASSERT_TRUE(withGost(odd, s.fn()));
  EXPECT_EQ(odd, R"({"outbounds": "none"})"_json);
}

TEST(WithGost, MakesRouteAndInboundsWhenAbsent) {
  Starter s;
  // An empty gost map still counts as plugin options. With no detour or resolver, only the direct
  // rule is made.
  json doc =
      R"({"outbounds": [{"type": "shadowsocks", "tag": "A", "server": "a", "server_port": 1, "gost": {}}]})"_json;
  ASSERT_TRUE(withGost(doc, s.fn()));
  EXPECT_EQ(doc["route"]["rules"], R"([{"inbound": ["gost-in"], "outbound": "direct"}])"_json);
  ASSERT_EQ(doc["inbounds"].size(), 1u);
  EXPECT_EQ(doc["inbounds"][0]["tag"], "gost-in");
}

TEST(WithGost, FailuresNameTheRelay) {
  {
    Starter s;
    // Refuses the second outbound, after A was already accepted, to show that the relay is closed
    // even when the work is half done.
    s.relay->refuse = "[2001:db8::1]:8443";
    json doc = document();
    auto r = withGost(doc, s.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gost-plugin 本机中转启动失败：listener refused");
    EXPECT_TRUE(s.relay->closed);
  }
  {
    // Here the starter itself fails, so there is no relay to close and its reason follows the
    // fixed text.
    json doc = document();
    auto r = withGost(doc, [] { return common::Result<std::shared_ptr<Relay>>(common::fail("port in use")); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gost-plugin 本机中转启动失败：port in use");
  }
}

// The program's relay takes the outbounds for real: each gets a listener
// of its own on loopback, and the entry's users share one fresh password.
TEST(WithGost, TheProgramsRelayListensForEveryPluginOutbound) {
  json plain = R"({"outbounds": [{"type": "direct", "tag": "direct"}]})"_json;
  json before = plain;
  EXPECT_TRUE(withGost(plain));
  EXPECT_EQ(plain, before);
  json doc = document();
  ASSERT_TRUE(withGost(doc));
  const json& a = doc["outbounds"][1];
  const json& b = doc["outbounds"][2];
  EXPECT_EQ(a["server"], "127.0.0.1");
  EXPECT_GT(a["server_port"].get<int>(), 0);
  // The system's port numbers are not known in advance, so the test asks only that they are
  // positive and differ.
  EXPECT_NE(a["server_port"], b["server_port"]);
  const json& in = doc["inbounds"].back();
  EXPECT_EQ(in["tag"], "gost-in");
  EXPECT_GT(in["listen_port"].get<int>(), 0);
  ASSERT_EQ(in["users"].size(), 2u);
  std::string password = in["users"][0]["password"];
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(in["users"][1]["password"], password);
  EXPECT_EQ(in["users"][1]["username"], "gost1");
}

// Both the fixed text and the relay's own reason are in the user's language,
// translated when the error is made.
TEST(WithGost, FailureTextsAreTranslated) {
  ASSERT_TRUE(i18n::Init(i18n::embeddedDictionary(), i18n::embeddedTable()));
  i18n::SetLang("en");
  json doc = document();
  // A successful result holding a null pointer, which is the case of a build without the relay.
  auto programs = withGost(doc, [] { return common::Result<std::shared_ptr<Relay>>(nullptr); });
  Starter s;
  s.relay->refuse = "a.example:443";
  doc = document();
  auto refused = withGost(doc, s.fn());
  // Set back before the first assertion: a failing ASSERT leaves the test at once and would leave
  // later tests in English.
  i18n::SetLang("zh-CN");
  ASSERT_FALSE(programs);
  EXPECT_EQ(programs.error().message(),
            "Could not start the local gost-plugin relay: this build has no gost-plugin relay");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Could not start the local gost-plugin relay: listener refused");
}

}  // namespace
}  // namespace corvane::gost
