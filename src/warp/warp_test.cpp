// Registration against a loopback server that plays the service's answers.
#include "warp/warp.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/base64.h"
#include "common/local_time.h"
#include "platform/crypto.h"
#include "testing/fake_clock.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"

namespace corvane::warp {
namespace {

using common::json;
using corvane::testing::FailedWithMessage;
using corvane::testing::HttpReply;
using corvane::testing::HttpServer;
using corvane::testing::Succeeded;

// 2026-03-15 08:09:10.042 UTC.
const common::SysTime kNow = common::fromUnixSeconds(1773562150) + std::chrono::milliseconds(42);

// Builds a registration answer as the service would send it. The defaults suit the main test:
// "AAEC" decodes to the bytes 0, 1, 2. An empty v6 leaves that key out altogether, so callers can
// test a device that was given an IPv4 address alone.
std::string answer(const std::string& endpointV4, const std::string& v6 = "2606:4700:110:8a::1",
                   const std::string& clientId = "AAEC") {
  json addresses = {{"v4", "172.16.0.2"}};
  if (!v6.empty()) addresses["v6"] = v6;
  json doc = {{"id", "device"},
              {"config",
               {{"client_id", clientId},
                {"peers",
                 {{{"public_key", "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo="},
                   {"endpoint", {{"v4", endpointV4}, {"v6", "[2606:4700:d0::a29f:c001]:0"}}}}}},
                {"interface", {{"addresses", addresses}}}}}};
  return doc.dump();
}

// Ties each registration to a loopback server and a fixed clock, so the request time and the node
// name can be compared exactly.
class WarpTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.apiBase = server_.url("/v0a2158");
    // Options keeps a pointer to the fixture's clock, so a later clock_.advance also affects
    // options that were handed out earlier.
    o.clock = &clock_;
    return o;
  }
  // The default stop token has no stop source behind it, so these registrations cannot be
  // cancelled.
  common::Result<Registration> reg() {
    return Register({}, common::http::Proxied{common::http::defaultClient(), "", std::chrono::seconds(30)}, options());
  }

  HttpServer server_;
  corvane::testing::FakeClock clock_{kNow};
};

TEST_F(WarpTest, SendsTheRequestAndBuildsTheEndpointWithItsOwnKey) {
  // The answer names port 0 on purpose: the endpoint must still come out with kPeerPort.
  server_.on("/v0a2158/reg", HttpReply::text(answer("162.159.192.7:0")));
  auto r = reg();
  ASSERT_THAT(r, Succeeded());

  ASSERT_EQ(server_.requests().size(), 1u);
  const auto req = server_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(req.header("User-Agent"), "okhttp/3.12.1");
  EXPECT_EQ(req.header("CF-Client-Version"), "a-6.30-3596");
  auto sent = common::parseJson(req.body);
  ASSERT_THAT(sent, Succeeded());
  // The 42 milliseconds of kNow must appear zero-padded, as .042 and not .42.
  EXPECT_EQ((*sent)["tos"], "2026-03-15T08:09:10.042Z");
  EXPECT_EQ((*sent)["install_id"], "");
  EXPECT_EQ((*sent)["fcm_token"], "");
  EXPECT_EQ((*sent)["model"], "PC");
  EXPECT_EQ((*sent)["type"], "Android");
  EXPECT_EQ((*sent)["locale"], "en_US");

  const json& e = r->endpoint;
  EXPECT_EQ(e["type"], "wireguard");
  EXPECT_EQ(e["mtu"], 1280);
  // IPv4 comes first, and each address gets the prefix length of a single host: /32 for IPv4, /128
  // for IPv6.
  EXPECT_EQ(e["address"], json({"172.16.0.2/32", "2606:4700:110:8a::1/128"}));
  // The private key kept is the one whose public key was registered.
  auto priv = common::base64::decode(e["private_key"].get<std::string>());
  ASSERT_THAT(priv, Succeeded());
  auto pub = platform::crypto::x25519PublicKey(*priv);
  ASSERT_THAT(pub, Succeeded());
  EXPECT_EQ(common::base64::encode(*pub), (*sent)["key"]);

  ASSERT_EQ(e["peers"].size(), 1u);
  const json& peer = e["peers"][0];
  EXPECT_EQ(peer["address"], "162.159.192.7");
  EXPECT_EQ(peer["port"], 2408);
  EXPECT_EQ(peer["public_key"], "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=");
  EXPECT_EQ(peer["allowed_ips"], json({"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(peer["reserved"], json({0, 1, 2}));
}

TEST_F(WarpTest, PeerAddressAndInterfaceAddresses) {
  // The peer address is taken from the answer only when it is an IP literal with a port; brackets
  // around IPv6 are dropped. A host name, a missing port or an empty text gives kDefaultPeerHost.
  // The last column counts interface addresses: one when v6 is empty, else two.
  struct Case {
    std::string endpoint, v6, peer;
    std::size_t addresses;
  } cases[] = {
      {"162.159.192.7:2408", "fd01::1", "162.159.192.7", 2},
      {"[2606:4700:d0::1]:500", "", "2606:4700:d0::1", 1},
      {"engage.example:2408", "fd01::1", std::string(kDefaultPeerHost), 2},
      {"162.159.192.7", "fd01::1", std::string(kDefaultPeerHost), 2},
      {"", "", std::string(kDefaultPeerHost), 1},
  };
  for (const auto& c : cases) {
    server_.on("/v0a2158/reg", HttpReply::text(answer(c.endpoint, c.v6)));
    auto r = reg();
    ASSERT_THAT(r, Succeeded()) << c.endpoint;
    EXPECT_EQ(r->endpoint["peers"][0]["address"], c.peer) << c.endpoint;
    EXPECT_EQ(r->endpoint["peers"][0]["port"], 2408) << c.endpoint;
    EXPECT_EQ(r->endpoint["address"].size(), c.addresses) << c.endpoint;
  }
}

// The explicit length 4 is needed because the first byte is NUL, which would end a C string at
// once. Bytes from 128 up must stay positive: 0xfa is 250, not -6. Two decoded bytes give all
// zeros rather than a partly filled result.
TEST(Reserved, FirstThreeBytesOfTheClientId) {
  struct Case {
    std::string clientId;
    std::array<std::int64_t, 3> want;
  } cases[] = {
      {common::base64::encode(std::string("\x00\x01\x02\xff", 4)), {0, 1, 2}},
      {common::base64::encode("\xfa\x80\x07"), {250, 128, 7}},
      {"", {0, 0, 0}},
      {"not base64!", {0, 0, 0}},
      {"AAE", {0, 0, 0}},                         // unpadded: not standard base64
      {common::base64::encode("ab"), {0, 0, 0}},  // two bytes only
  };
  for (const auto& c : cases) EXPECT_EQ(reserved(c.clientId), c.want) << c.clientId;
}

TEST_F(WarpTest, NameIsLocalDayAndSecondsModuloThousand) {
  server_.on("/v0a2158/reg", HttpReply::text(answer("162.159.192.7:0")));
  const std::tm local = common::localTime(kNow);
  char want[32];
  // 1773562150 modulo 1000 is 150. The month needs + 1 because tm_mon counts from 0; the day
  // already counts from 1.
  std::snprintf(want, sizeof want, "WARP %02d%02d-150", local.tm_mon + 1, local.tm_mday);
  auto first = reg();
  // 42 ms plus 900 ms is 942 ms, still inside the same second.
  clock_.advance(std::chrono::milliseconds(900));
  auto second = reg();
  ASSERT_THAT(first, Succeeded());
  ASSERT_THAT(second, Succeeded());
  EXPECT_EQ(first->name, want);
  EXPECT_EQ(second->name, want);  // the same second, the same name
}

// Goes from a refused status through undecodable text to JSON that lacks what an endpoint needs:
// no peer, an empty IPv4 address, or peers of the wrong type. In the last case the padding is
// valid JSON whitespace, so the answer fails only because the cut at kMaxAnswer leaves nothing but
// spaces.
TEST_F(WarpTest, FailuresSayWhatWentWrong) {
  const std::string unrecognised = "Cloudflare 的回复无法识别";
  struct Case {
    HttpReply reply;
    std::string message;
  } cases[] = {
      {HttpReply::text("{\"error\":\"too many\"}", 429), "Cloudflare 拒绝了注册（HTTP 429），请稍后再试"},
      {HttpReply::text("<html>"), unrecognised},
      {HttpReply::text(R"({"config":{"peers":[],"interface":{"addresses":{"v4":"172.16.0.2"}}}})"), unrecognised},
      {HttpReply::text(
           R"({"config":{"peers":[{"public_key":"k","endpoint":{"v4":"1.1.1.1:2408"}}],"interface":{"addresses":{"v4":"","v6":"fd01::1"}}}})"),
       unrecognised},
      {HttpReply::text(R"({"config":{"peers":"none"}})"), unrecognised},
      {HttpReply::text(std::string(kMaxAnswer + 10, ' ') + answer("162.159.192.7:0")), unrecognised},
  };
  for (auto& c : cases) {
    server_.on("/v0a2158/reg", c.reply);
    EXPECT_THAT(reg(), FailedWithMessage(c.message)) << c.reply.body.substr(0, 40);
  }
}

TEST_F(WarpTest, AnExchangeThatFailsNamesTheService) {
  Options o = options();
  o.apiBase = "http://127.0.0.1:1";  // nothing listens there
  auto r = Register({}, common::http::Proxied{common::http::defaultClient(), "", std::chrono::seconds(30)}, o);
  // Only the start of the message is compared, since the rest describes the underlying network
  // error; that error must also remain reachable as the cause.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("连接 Cloudflare 失败：")) << r.error().message();
  EXPECT_NE(r.error().cause(), nullptr);
}

}  // namespace
}  // namespace corvane::warp
