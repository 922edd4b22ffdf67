/*
 * Checks the parts of the plugin client that can be tested in memory: option parsing, header
 * filtering, the choice of host and server name, mux frames and SOCKS5 requests. No test here
 * opens a socket. Expected wire data is written out byte by byte, so a change of layout or byte
 * order fails at once.
 */
#include "gost/options.h"

#include <gtest/gtest.h>

#include "gost/dial.h"
#include "gost/mux.h"
#include "gost/socks5.h"

namespace corvane::gost {
namespace {

using common::json;

TEST(Options, ValuesOfAnotherTypeCountAsAbsent) {
  Options o = optionsFrom(json{{"host", "cdn.example"},
                               {"path", "ws"},
                               {"mux", "true"},
                               {"tls", true},
                               {"sni", 5},
                               {"insecure", 1},
                               {"headers", {{"X-A", "1"}, {"X-B", 2}, {"X-C", nullptr}}}});
  EXPECT_EQ(o.Host, "cdn.example");
  EXPECT_EQ(o.Path, "ws");
  EXPECT_FALSE(o.Mux);
  EXPECT_TRUE(o.TLS);
  EXPECT_EQ(o.SNI, "");
  EXPECT_FALSE(o.Insecure);
  ASSERT_EQ(o.Headers.size(), 1u);
  EXPECT_EQ(o.Headers[0].first, "X-A");
  // A "headers" value that is not a map is ignored as a whole.
  EXPECT_FALSE(optionsFrom(json{{"headers", "X-A: 1"}}).Headers.size());

  EXPECT_FALSE(fromOutbound(json{{"type", "shadowsocks"}}));
  // A "gost" key holding a string gives no options at all, not default ones.
  EXPECT_FALSE(fromOutbound(json{{"gost", "tls"}}));
  auto found = fromOutbound(json{{"gost", {{"tls", true}}}});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->TLS);
}

TEST(Options, PathGetsItsLeadingSlash) {
  EXPECT_EQ(urlPath({.Path = "ws"}), "/ws");
  EXPECT_EQ(urlPath({.Path = "/ws"}), "/ws");
  EXPECT_EQ(urlPath({}), "/");
}

TEST(Options, CanonicalHeaderNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x-forwarded-for", "X-Forwarded-For"},
      {"HOST", "Host"},
      {"user-AGENT", "User-Agent"},
      {"x--y", "X--Y"},
      {"bad name", "bad name"},
      {"a_b", "A_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Options, HeadersThatWouldBreakTheRequestAreLeftOut) {
  EXPECT_TRUE(requestHeader("x-id", "7"));
  EXPECT_FALSE(requestHeader("x id", "7"));
  EXPECT_FALSE(requestHeader("", "7"));
  EXPECT_FALSE(requestHeader("X-Id", "7\r\nEvil: 1"));
  // The mixed spellings show that the handshake's names are matched whatever their case.
  for (const char* own : {"upgrade", "Connection", "sec-websocket-key", "Sec-WebSocket-Version",
                          "sec-websocket-extensions", "sec-websocket-protocol"}) {
    EXPECT_FALSE(requestHeader(own, "x")) << own;
  }
  auto host = requestHeader("host", "front.example");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->first, "Host");
}

// The server name is taken from the SNI, then the Host header, then the host option, then the
// target. Brackets around an IPv6 address belong to the host only, not to the server name.
TEST(Handshake, HostAndServerNameFollowTheOptions) {
  struct Case {
    const char* name;
    Options o;
    const char* target;
    const char* host;
    const char* serverName;
  } cases[] = {
      {"server host", {}, "a.example", "a.example", "a.example"},
      {"host option", {.Host = "cdn.example"}, "a.example", "cdn.example", "cdn.example"},
      {"host header",
       {.Host = "cdn.example", .Headers = {{"host", "front.example"}}},
       "a.example",
       "front.example",
       "front.example"},
      {"sni first",
       {.SNI = "sni.example", .Headers = {{"Host", "front.example"}}},
       "a.example",
       "front.example",
       "sni.example"},
      {"ipv6 server", {}, "2001:db8::1", "[2001:db8::1]", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Handshake hs = handshakeFor(c.o, c.target);
    EXPECT_EQ(hs.host, c.host) << c.name;
    EXPECT_EQ(hs.serverName, c.serverName) << c.name;
    EXPECT_EQ(hs.path, "/") << c.name;
  }
  // "x-a" and "X-A" share one canonical name, so the later value replaces the earlier; "upgrade"
  // is dropped, which leaves one header.
  Handshake hs = handshakeFor({.Headers = {{"x-a", "1"}, {"X-A", "2"}, {"upgrade", "h2c"}}}, "a.example");
  ASSERT_EQ(hs.headers.size(), 1u);
  EXPECT_EQ(hs.headers[0], (std::pair<std::string, std::string>{"X-A", "2"}));
}

TEST(Mux, FrameHeaderIsLittleEndian) {
  std::string f = mux::frame(mux::Cmd::Psh, 3, "hi");
  // Version 1, command 2, length 02 00, stream id 03 00 00 00, then the payload. The explicit size
  // of 10 is needed because the literal holds zero bytes.
  EXPECT_EQ(f, std::string("\x01\x02\x02\x00\x03\x00\x00\x00hi", 10));
  // Bytes 34 12 read as 0x1234; unequal bytes make a swapped order visible.
  auto h = mux::decode(reinterpret_cast<const unsigned char*>("\x01\x01\x34\x12\x78\x56\x34\x12"));
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.cmd, 1);
  EXPECT_EQ(h.length, 0x1234);
  EXPECT_EQ(h.streamId, 0x12345678u);
  EXPECT_EQ(mux::frame(mux::Cmd::Syn, mux::kFirstStreamId), std::string("\x01\x00\x00\x00\x03\x00\x00\x00", 8));
}

TEST(Socks5, RequestBytes) {
  EXPECT_EQ(socksGreeting(), std::string("\x05\x01\x02", 3));
  // Each string follows its length byte: 5 for "gost0", 2 for "pw".
  EXPECT_EQ(socksAuth("gost0", "pw"), std::string("\x01\x05gost0\x02pw", 10));
  // Port 443 is 01 bb, high byte first. The literal is split after \x09 because the "a" that
  // follows would be read as another hex digit of the escape.
  EXPECT_EQ(socksConnect("a.example", 443), std::string("\x05\x01\x00\x03\x09"
                                                        "a.example\x01\xbb",
                                                        16));
  // A literal IPv4 address is sent as four raw bytes under type 1, not as a name.
  EXPECT_EQ(socksConnect("127.0.0.1", 80), std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
  // 4 leading bytes, 16 of address and 2 of port make 22.
  EXPECT_EQ(socksConnect("::1", 1).size(), 22u);
  EXPECT_EQ(socksConnect("::1", 1)[3], '\x04');
}

}  // namespace
}  // namespace corvane::gost
