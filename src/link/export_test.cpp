/*
 * Checks the link writer in two ways. Tables of stored outbounds are compared with the exact link
 * text, where a refusal is turned into an "error: " text so that it fits the same column. Round
 * trips then send links through Parse and Export and compare the maps before and after: first over
 * the reader's own table, with a short list of keys that may be lost, then over full nodes where
 * nothing may differ. The expected texts rely on query keys being written in byte order.
 */
#include "link/export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/base64.h"
#include "common/json.h"
#include "link/parse.h"
#include "testing/result_matchers.h"
#include "testing/testdata.h"

namespace corvane::link {
namespace {

using corvane::testing::Succeeded;

using common::json;

// Runs Export on JSON text and gives back one string for either outcome, so a row that should
// succeed but is refused shows the refusal's message in the mismatch. The outbound must be valid
// JSON, since json::parse throws otherwise.
std::string exported(std::string_view name, std::string_view outbound) {
  auto link = Export(name, json::parse(outbound));
  if (!link) return "error: " + link.error().message();
  return *link;
}

// One table row. The note appears only in the trace of a failure, outbound is JSON text, and link
// is the exact text expected, either a link or "error: " and the message.
struct Case {
  const char* note;
  const char* name;
  const char* outbound;
  const char* link;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // EXPECT and not ASSERT, so a failing row doesn't hide the rows after it. The trace above
    // lasts for one turn of the loop and names the row.
    EXPECT_EQ(exported(c.name, c.outbound), c.link);
  }
}

// Whole links for the types with the most optional parts: TLS, reality and utls in the query, the
// ss plugins, and the vmess JSON.
TEST(ExportTest, GoldenLinks) {
  // Three rules are easy to miss in these rows. Query keys come out sorted whatever the order in
  // the map, so allowInsecure stands before insecure, security, sni and type. An ss password of
  // "a?b>~" gives a "-" in the base64, where the standard alphabet would have "+", and there is no
  // "=" at the end. And a disabled utls map writes no fp for vless but does write one for vmess,
  // because the two writers ask for it differently.
  runCases({
      {"trojan without tls", "T", R"({"type":"trojan","server":"t.example.com","server_port":443,"password":"pw"})",
       "trojan://pw@t.example.com:443?security=none&type=tcp#T"},
      {"trojan with tls, server name and insecure", "T",
       R"({"type":"trojan","server":"t.example.com","server_port":443,"password":"pw",
           "tls":{"enabled":true,"server_name":"s.example.com","insecure":true}})",
       "trojan://pw@t.example.com:443?allowInsecure=1&insecure=1&security=tls&sni=s.example.com&type=tcp#T"},
      {"vless with reality and enabled utls", "V",
       R"({"type":"vless","server":"v.example.com","server_port":443,
           "uuid":"11111111-2222-3333-4444-555555555555","flow":"xtls-rprx-vision","packet_encoding":"xudp",
           "tls":{"enabled":true,"server_name":"www.example.com",
                  "reality":{"enabled":true,"public_key":"PUB","short_id":"ab12"},
                  "utls":{"enabled":true,"fingerprint":"chrome"}}})",
       "vless://11111111-2222-3333-4444-555555555555@v.example.com:443?encryption=none&flow=xtls-rprx-vision&fp="
       "chrome&pbk=PUB&security=reality&sid=ab12&sni=www.example.com&type=tcp#V"},
      {"vless with reality, utls off, no short id, empty key", "V",
       R"({"type":"vless","server":"v.example.com","server_port":443,"uuid":"id",
           "tls":{"enabled":true,"reality":{"enabled":true},"utls":{"enabled":false,"fingerprint":"chrome"}}})",
       "vless://id@v.example.com:443?encryption=none&pbk=&security=reality&type=tcp#V"},
      {"ss without plugin", "S",
       R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"aes-256-gcm","password":"pw"})",
       "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388#S"},
      {"ss credentials in URL-safe base64 without padding", "S",
       R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,
           "method":"chacha20-ietf-poly1305","password":"a?b>~"})",
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTphP2I-fg@ss.example.com:8388#S"},
      {"ss with plugin and options", "S",
       R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"aes-256-gcm","password":"pw",
           "plugin":"obfs-local","plugin_opts":"obfs=http"})",
       "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp#S"},
      {"ss with plugin without options", "S",
       R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"aes-256-gcm","password":"pw",
           "plugin":"v2ray-plugin","plugin_opts":""})",
       "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388/?plugin=v2ray-plugin#S"},
      {"ss with gost and uot version 0 raised to 1", "S",
       R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"aes-256-gcm","password":"pw",
           "gost":{"host":"cdn.example.com","path":"/g","mux":true,"tls":true,"sni":"s.example.com"},
           "udp_over_tcp":{"enabled":true,"version":0},"plugin":"ignored"})",
       "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388/?plugin=gost-plugin%3Bmode%3Dwebsocket%3Bhost%3Dcdn.example.com"
       "%3Bpath%3D%2Fg%3Bmux%3Dtrue%3Btls%3Bsni%3Ds.example.com&uot=1#S"},
      {"ss with gost and uot version 2", "S",
       R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"aes-256-gcm","password":"pw",
           "gost":{"host":"h","path":"/"},"udp_over_tcp":{"enabled":true,"version":2.0}})",
       "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388/?plugin=gost-plugin%3Bmode%3Dwebsocket%3Bhost%3Dh%3Bpath%3D%2F"
       "%3Bmux%3Dfalse&uot=2#S"},
      {"ss uot without gost is not written", "S",
       R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"aes-256-gcm","password":"pw",
           "udp_over_tcp":{"enabled":true,"version":2}})",
       "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388#S"},
      {"ss gost with uot disabled", "S",
       R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"aes-256-gcm","password":"pw",
           "gost":{"host":"h","path":"/"},"udp_over_tcp":{"enabled":false,"version":2}})",
       "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388/?plugin=gost-plugin%3Bmode%3Dwebsocket%3Bhost%3Dh%3Bpath%3D%2F"
       "%3Bmux%3Dfalse#S"},
      {"vmess ws with tls over IPv6; fp from a disabled utls map; Go escapes in the name", "a<b>&c\u2028",
       R"({"type":"vmess","server":"2001:db8::1","server_port":8443.0,"uuid":"u-1","alter_id":0,"security":"",
           "transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.com"}},
           "tls":{"enabled":true,"server_name":"s.example.com","alpn":["h2","http/1.1"],
                  "utls":{"enabled":false,"fingerprint":"chrome"}}})",
       "vmess://"
       "eyJhZGQiOiIyMDAxOmRiODo6MSIsImFpZCI6IjAiLCJhbHBuIjoiaDIsaHR0cC8xLjEiLCJmcCI6ImNocm9tZSIsImhvc3QiOiJjZG4uZXhh"
       "bXBsZS5jb20iLCJpZCI6InUtMSIsIm5ldCI6IndzIiwicGF0aCI6Ii93cyIsInBvcnQiOiI4NDQzIiwicHMiOiJhXHUwMDNjYlx1MDAzZVx1"
       "MDAyNmNcdTIwMjgiLCJzY3kiOiJhdXRvIiwic25pIjoicy5leGFtcGxlLmNvbSIsInRscyI6InRscyIsInR5cGUiOiJub25lIiwidiI6IjIi"
       "fQ=="},
      {"vmess http transport without tls, no port, alter id as text", "",
       R"({"type":"vmess","server":"v.example.com","uuid":"u-2","alter_id":"2","security":"aes-128-gcm",
           "transport":{"type":"http","host":["a.com","b.com"],"path":"/p"}})",
       "vmess://"
       "eyJhZGQiOiJ2LmV4YW1wbGUuY29tIiwiYWlkIjoiMiIsImhvc3QiOiJhLmNvbSxiLmNvbSIsImlkIjoidS0yIiwibmV0IjoidGNwIiwicGF0"
       "aCI6Ii9wIiwicG9ydCI6IjAiLCJwcyI6IiIsInNjeSI6ImFlcy0xMjgtZ2NtIiwidHlwZSI6Imh0dHAiLCJ2IjoiMiJ9"},
  });
}

// The JSON inside a vmess link, for cases that look at single fields.
std::string vmessJson(std::string_view name, std::string_view outbound) {
  // A refusal, or any link of another kind, is returned unchanged, so the comparison that follows
  // shows what came out instead of a decoding error.
  std::string link = exported(name, outbound);
  if (!link.starts_with("vmess://")) return link;
  auto text = common::base64::decode(link.substr(8));
  return text ? *text : "bad base64";
}

// Compares the decoded JSON, which is easier to read than base64 when a single field is in
// question. The keys appear in sorted order, and every value is a text, the port included.
TEST(ExportTest, VMessFields) {
  struct VCase {
    const char* note;
    const char* outbound;
    const char* json;
  };
  // The rows show which fields depend on a map being there. Without a transport, host and path are
  // absent; with one, they are written even if empty. A disabled tls map writes neither tls nor
  // sni. An enabled one writes sni even when empty but leaves out an empty alpn, and its presence
  // keeps an http transport from turning into tcp.
  const VCase cases[] = {
      {"no transport, no tls", R"({"type":"vmess","server":"v","server_port":443,"uuid":"u"})",
       R"({"add":"v","aid":"0","id":"u","net":"tcp","port":"443","ps":"N","scy":"auto","type":"none","v":"2"})"},
      {"grpc: the path is the service name; tls disabled writes nothing of it",
       R"({"type":"vmess","server":"v","server_port":443,"uuid":"u","transport":{"type":"grpc","service_name":"svc"},
           "tls":{"enabled":false,"server_name":"s"}})",
       R"({"add":"v","aid":"0","host":"","id":"u","net":"grpc","path":"svc","port":"443","ps":"N","scy":"auto","type":"none","v":"2"})"},
      {"http transport with a tls map stays http; empty sni written, empty alpn not",
       R"({"type":"vmess","server":"v","server_port":443,"uuid":"u","transport":{"type":"http"},
           "tls":{"enabled":true,"alpn":[]}})",
       R"({"add":"v","aid":"0","host":"","id":"u","net":"http","path":"","port":"443","ps":"N","scy":"auto","sni":"","tls":"tls","type":"none","v":"2"})"},
      {"unknown transport is tcp; quic",
       R"({"type":"vmess","server":"v","server_port":443,"uuid":"u","transport":{"type":"quic"}})",
       R"({"add":"v","aid":"0","host":"","id":"u","net":"quic","path":"","port":"443","ps":"N","scy":"auto","type":"none","v":"2"})"},
  };
  for (const VCase& c : cases) {
    // The name is "N" in every row, so it always shows up as "ps" in the expected text.
    SCOPED_TRACE(c.note);
    EXPECT_EQ(vmessJson("N", c.outbound), c.json);
  }
}

// The same character is treated differently depending on where it stands in the link, so each
// place has its own rows. A change to one escaper should move only the rows of its place.
TEST(ExportTest, Escaping) {
  // A ":" stays bare in the name and in the trojan and hysteria2 passwords, but becomes %3A in the
  // anytls password, the vless id and both halves of the http and tuic user info. A space is %20
  // everywhere except in the query, where it is "+" and a real plus is %2B. An empty name still
  // leaves the "#" at the end.
  runCases({
      {"name: space, slash and each UTF-8 byte escaped", "HK 01/家",
       R"({"type":"trojan","server":"t","server_port":1,"password":"p"})",
       "trojan://p@t:1?security=none&type=tcp#HK%2001%2F%E5%AE%B6"},
      {"name: the kept characters and the escaped # ? %", "a-_.~$&+:=@b#?%",
       R"({"type":"trojan","server":"t","server_port":1,"password":"p"})",
       "trojan://p@t:1?security=none&type=tcp#a-_.~$&+:=@b%23%3F%25"},
      {"empty name still gets the fragment", "", R"({"type":"trojan","server":"t","server_port":1,"password":"p"})",
       "trojan://p@t:1?security=none&type=tcp#"},
      {"trojan password with : @ / ?", "N", R"({"type":"trojan","server":"t","server_port":1,"password":": @ / ?"})",
       "trojan://:%20@%20%2F%20%3F@t:1?security=none&type=tcp#N"},
      {"hysteria2 password keeps : and @", "N",
       R"({"type":"hysteria2","server":"h","server_port":1,"password":"a:b@c"})", "hysteria2://a:b@c@h:1?#N"},
      {"anytls password escapes : so the reader keeps all of it", "N",
       R"({"type":"anytls","server":"a","server_port":1,"password":"a:b@c/d"})", "anytls://a%3Ab@c%2Fd@a:1?#N"},
      {"vless id escapes : too", "N", R"({"type":"vless","server":"v","server_port":1,"uuid":"a:b"})",
       "vless://a%3Ab@v:1?encryption=none&security=none&type=tcp#N"},
      {"user info of http: : @ / ? escaped, , ; kept", "N",
       R"({"type":"http","server":"p","server_port":1,"username":"u: @/?","password":",;=+$&:"})",
       "http://u%3A%20%40%2F%3F:,;=+$&%3A@p:1#N"},
      {"user info of tuic, with multi-byte text", "N",
       R"({"type":"tuic","server":"t","server_port":1,"uuid":"家","password":"p w"})",
       "tuic://%E5%AE%B6:p%20w@t:1?congestion_control=&udp_relay_mode=#N"},
      {"query: space as +, everything outside - _ . ~ escaped", "N",
       R"({"type":"trojan","server":"t","server_port":1,"password":"p",
           "transport":{"type":"ws","path":"/a b+c,d","headers":{"Host":"家.example"}}})",
       "trojan://p@t:1?host=%E5%AE%B6.example&path=%2Fa+b%2Bc%2Cd&security=none&type=ws#N"},
  });
}

// Uses socks because its link has no query: what is compared is the scheme, the address and the
// name, and nothing else can get in the way.
TEST(ExportTest, AddressesAndPorts) {
  // The ports cover each form the number reader takes: 8443.0, "8443" and 8443.9 all become 8443,
  // while a missing port and the text "x" become 0. A missing server is not refused; it leaves the
  // address as ":0". A bare "%" in a server is written as %25, inside the brackets of an IPv6
  // address as well.
  runCases({
      {"IPv6 server in brackets", "N", R"({"type":"socks","server":"2001:db8::1","server_port":1080})",
       "socks5://[2001:db8::1]:1080#N"},
      {"port as a float", "N", R"({"type":"socks","server":"k","server_port":8443.0})", "socks5://k:8443#N"},
      {"port as text", "N", R"({"type":"socks","server":"k","server_port":"8443"})", "socks5://k:8443#N"},
      {"port as a float with a fraction is truncated", "N", R"({"type":"socks","server":"k","server_port":8443.9})",
       "socks5://k:8443#N"},
      {"port missing", "N", R"({"type":"socks","server":"k"})", "socks5://k:0#N"},
      {"port that is no number", "N", R"({"type":"socks","server":"k","server_port":"x"})", "socks5://k:0#N"},
      {"server missing", "N", R"({"type":"socks"})", "socks5://:0#N"},
      {"server with % and multi-byte text escaped", "N", R"({"type":"socks","server":"a.%.家","server_port":1})",
       "socks5://a.%25.%E5%AE%B6:1#N"},
      {"IPv6 zone escaped", "N", R"({"type":"socks","server":"fe80::1%eth0","server_port":1})",
       "socks5://[fe80::1%25eth0]:1#N"},
  });
}

// What is particular to each link type: how the scheme is chosen, which keys are written even when
// empty, and when the "?" appears.
TEST(ExportTest, Schemes) {
  // Naive leaves out the "?" when its query is empty, while anytls keeps it. In the extra headers,
  // %0D%0A is the line break between two headers, and the names are sorted although the JSON lists
  // them in another order. 1e6 is printed as 1e+06 because its exponent reaches 6, while 123456.0
  // has exponent 5 and stays plain. The 5 among the hysteria2 port ranges is no text and is
  // skipped, and a single text is taken as a list of one.
  runCases({
      {"socks version 5", "N", R"({"type":"socks","server":"k","server_port":1,"version":"5"})", "socks5://k:1#N"},
      {"socks version 4", "N", R"({"type":"socks","server":"k","server_port":1,"version":"4"})", "socks4://k:1#N"},
      {"socks version 4 as a number", "N", R"({"type":"socks","server":"k","server_port":1,"version":4})",
       "socks4://k:1#N"},
      {"socks version 4a", "N", R"({"type":"socks","server":"k","server_port":1,"version":"4a"})", "socks4a://k:1#N"},
      {"socks user without password", "N", R"({"type":"socks","server":"k","server_port":1,"username":"u"})",
       "socks5://u:@k:1#N"},
      {"socks password without user is not written", "N",
       R"({"type":"socks","server":"k","server_port":1,"password":"p"})", "socks5://k:1#N"},
      {"http with tls enabled is https, no query", "N",
       R"({"type":"http","server":"p","server_port":443,"username":"u","password":"p",
           "tls":{"enabled":true,"server_name":"s"}})",
       "https://u:p@p:443#N"},
      {"http with tls disabled", "N", R"({"type":"http","server":"p","server_port":80,"tls":{"enabled":false}})",
       "http://p:80#N"},
      {"naive without query has no ?", "N",
       R"({"type":"naive","server":"n.example.com","server_port":443,"username":"u","password":"p",
           "tls":{"enabled":true,"server_name":"n.example.com"}})",
       "naive+https://u:p@n.example.com:443#N"},
      {"naive quic, sni differing from the server, sorted extra headers", "N",
       R"({"type":"naive","server":"n","server_port":443,"quic":true,"tls":{"enabled":true,"server_name":"s"},
           "extra_headers":{"X-B":"b c","X-A":1,"A":true}})",
       "naive+quic://n:443?extra-headers=A%3A+true%0D%0AX-A%3A+1%0D%0AX-B%3A+b+c&sni=s#N"},
      {"naive extra header values that are no texts, in Go's printed form", "N",
       R"({"type":"naive","server":"n","server_port":443,"extra_headers":{"A":1e6,"B":0.5,"C":[1,"x"],"D":null,"E":123456.0}})",
       "naive+https://"
       "n:443?extra-headers=A%3A+1e%2B06%0D%0AB%3A+0.5%0D%0AC%3A+%5B1+x%5D%0D%0AD%3A+%3Cnil%3E%0D%0AE%3A+123456#N"},
      {"naive quic that is not the boolean true", "N",
       R"({"type":"naive","server":"n","server_port":443,"quic":"true"})", "naive+https://n:443#N"},
      {"naive empty extra headers", "N", R"({"type":"naive","server":"n","server_port":443,"extra_headers":{}})",
       "naive+https://n:443#N"},
      {"tuic takes the tls keys but security", "N",
       R"({"type":"tuic","server":"t","server_port":443,"uuid":"u","password":"p","congestion_control":"bbr",
           "udp_relay_mode":"native","tls":{"enabled":true,"server_name":"s","alpn":["h3"],"insecure":true}})",
       "tuic://u:p@t:443?allowInsecure=1&alpn=h3&congestion_control=bbr&insecure=1&sni=s&udp_relay_mode=native#N"},
      {"anytls without tls: ? directly before the fragment", "A",
       R"({"type":"anytls","server":"a.example.com","server_port":443,"password":"pw"})",
       "anytls://pw@a.example.com:443?#A"},
      {"anytls with utls, reality gives no security key", "A",
       R"({"type":"anytls","server":"a","server_port":443,"password":"pw",
           "tls":{"enabled":true,"utls":{"enabled":true},"reality":{"enabled":true,"public_key":"K"}}})",
       "anytls://pw@a:443?fp=&pbk=K#A"},
      {"hysteria2 obfs, port ranges, alpn from a text", "H",
       R"({"type":"hysteria2","server":"h","server_port":443,"password":"pw",
           "tls":{"enabled":true,"server_name":"s","alpn":"h3"},
           "obfs":{"type":"salamander","password":"op"},"server_ports":["20000:30000","443:443",5]})",
       "hysteria2://pw@h:443?alpn=h3&mport=20000-30000%2C443-443&obfs=salamander&obfs-password=op&sni=s#H"},
      {"hysteria2 obfs map without keys writes both empty", "H",
       R"({"type":"hysteria2","server":"h","server_port":443,"password":"pw","obfs":{},"server_ports":"1000:2000"})",
       "hysteria2://pw@h:443?mport=1000-2000&obfs=&obfs-password=#H"},
  });
}

// Covers the query part that vless and trojan share through exportStream. A rule checked for one
// of them holds for the other, so most rows use whichever is shorter to write.
TEST(ExportTest, StreamQuery) {
  // The two http rows differ only in whether a tls map exists: without it the type is tcp with a
  // headerType, and with a disabled one the type stays http. Early data is part of the path before
  // escaping, so its "?" and "=" show up as %3F and %3D, and after a path that has a query already
  // it is joined with %26. An unknown transport drops its path as well as its type. A utls map
  // with no enabled key counts as disabled.
  runCases({
      {"ws with early data", "N",
       R"({"type":"vless","server":"v","server_port":443,"uuid":"id",
           "transport":{"type":"ws","path":"/ws","max_early_data":2048.0}})",
       "vless://id@v:443?encryption=none&path=%2Fws%3Fed%3D2048&security=none&type=ws#N"},
      {"ws with early data after a path query", "N",
       R"({"type":"vless","server":"v","server_port":443,"uuid":"id",
           "transport":{"type":"ws","path":"/ws?x=1","max_early_data":2048}})",
       "vless://id@v:443?encryption=none&path=%2Fws%3Fx%3D1%26ed%3D2048&security=none&type=ws#N"},
      {"http transport without a tls map is tcp with header type http", "N",
       R"({"type":"trojan","server":"t","server_port":443,"password":"p",
           "transport":{"type":"http","host":["a.com","b.com"],"path":"/p"}})",
       "trojan://p@t:443?headerType=http&host=a.com%2Cb.com&path=%2Fp&security=none&type=tcp#N"},
      {"http transport with tls disabled stays http", "N",
       R"({"type":"trojan","server":"t","server_port":443,"password":"p",
           "transport":{"type":"http"},"tls":{"enabled":false}})",
       "trojan://p@t:443?security=none&type=http#N"},
      {"grpc writes path and service name", "N",
       R"({"type":"vless","server":"v","server_port":443,"uuid":"id","transport":{"type":"grpc","service_name":"svc"},
           "tls":{"enabled":true,"server_name":"s"}})",
       "vless://id@v:443?encryption=none&path=svc&security=tls&serviceName=svc&sni=s&type=grpc#N"},
      {"httpupgrade host as one text", "N",
       R"({"type":"vless","server":"v","server_port":443,"uuid":"id",
           "transport":{"type":"httpupgrade","host":"up.example.com","path":"/u"}})",
       "vless://id@v:443?encryption=none&host=up.example.com&path=%2Fu&security=none&type=httpupgrade#N"},
      {"unknown transport is tcp", "N",
       R"({"type":"vless","server":"v","server_port":443,"uuid":"id","transport":{"type":"foo","path":"/x"}})",
       "vless://id@v:443?encryption=none&security=none&type=tcp#N"},
      {"tls with a utls map whose enabled is false writes no fp", "N",
       R"({"type":"trojan","server":"t","server_port":443,"password":"p",
           "tls":{"enabled":true,"utls":{"fingerprint":"chrome"},"alpn":["h2","http/1.1"]}})",
       "trojan://p@t:443?alpn=h2%2Chttp%2F1.1&security=tls&type=tcp#N"},
      {"generic list items that are no texts are skipped", "N",
       R"({"type":"trojan","server":"t","server_port":443,"password":"p","tls":{"enabled":true,"alpn":[1,"h2",null]}})",
       "trojan://p@t:443?alpn=h2&security=tls&type=tcp#N"},
  });
}

// Each reason to refuse, and which one wins when several apply.
TEST(ExportTest, Refusals) {
  // The message as Export passes it to T, with the placeholder still in it. The test holds only
  // while T gives these texts back unchanged.
  const std::string noForm = "暂不支持导出 %s 类型的链接";
  auto refusal = [&](std::string_view type) {
    // Works on a copy, so each call starts again from the text with its placeholder. The 2 is the
    // length of "%s".
    std::string text = noForm;
    text.replace(text.find("%s"), 2, type);
    return "error: " + text;
  };
  // The first two rows pin the order of the checks: a shadowtls key is refused even when its value
  // is null, and before anyone looks at the type, the server or the port. The last row reaches the
  // address check with a type that could be exported, so the message is about the address and not
  // the type.
  runCases({
      {"shadowtls key with any value and any type", "N",
       R"({"type":"shadowsocks","server":"s","server_port":1,"method":"none","shadowtls":null})",
       "error: 带 ShadowTLS 的节点没有通用的分享链接格式"},
      {"shadowtls before the type check", "N", R"({"type":"hysteria","shadowtls":{}})",
       "error: 带 ShadowTLS 的节点没有通用的分享链接格式"},
      {"a zone no URL can carry", "N", R"({"type":"socks","server":"fe80::1%é","server_port":1})",
       "error: 服务器地址无效"},
  });
  // Near misses of types that do have a link: "hysteria" without the 2, and "Trojan" with a
  // capital. "shadowtls" is the type here and not a key, so it gets the general refusal.
  for (const char* type : {"hysteria", "wireguard", "ssh", "shadowtls", "snell", "Trojan"}) {
    // The server is a usable one, so the address check passes and the refusal really comes from
    // the type.
    EXPECT_EQ(exported("N", json{{"type", type}, {"server", "s"}}.dump()), refusal(type));
  }
  // A missing type is read as an empty text and leaves a gap in the message.
  EXPECT_EQ(exported("N", R"({"server":"s"})"), refusal(""));
  // A number is read as its digits. The missing server doesn't matter, as an empty one passes the
  // address check.
  EXPECT_EQ(exported("N", R"({"type":4})"), refusal("4"));
  // A list has no members, so it is handled like an empty map and not as an error of its own.
  EXPECT_EQ(exported("N", "[]"), refusal(""));
}

// ---- Round trip over the reader's golden table -----------------------------

json loadRows() { return json::parse(corvane::testing::testdataFile("links.json")); }

// What a link cannot carry back: keys the link forms have no field for, and
// values the reader fills in by itself when the link leaves them out.
const std::set<std::string>& mayBeLost() {
  // Paths are spelled the way dropAllowedDifferences builds them, with "/" before each key:
  // "/tls/insecure" is insecure inside tls. Name the single key and not its parent, since an entry
  // for "/tls" would excuse any difference inside that map. An entry that no row needs makes the
  // round trip test fail.
  static const std::set<std::string> keys = {
      "/packet_encoding",                // vless: not written, read back as xudp
      "/up_mbps",         "/down_mbps",  // hysteria2: not written
      "/tls/disable_sni",                // tuic: not written
      "/tls/server_name",                // https: no query, read back from the server
      "/tls/insecure",                   // vmess: no such field
  };
  return keys;
}

// Removes from both maps the keys in mayBeLost that differ, recursing, and
// notes which were removed.
void dropAllowedDifferences(json& a, json& b, const std::string& path, std::set<std::string>& dropped) {
  // Only two maps are looked into. Lists and plain values that differ are left as they are, for
  // the comparison afterwards to report.
  if (!a.is_object() || !b.is_object()) return;
  // The keys of both sides are copied first, because the loop below erases from the maps, which
  // would upset an iterator standing on the erased key.
  std::set<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
  for (auto it = b.begin(); it != b.end(); ++it) keys.insert(it.key());
  for (const std::string& key : keys) {
    const std::string p = path + "/" + key;
    // Asked before any use of a[key], since operator[] on a json that can be changed adds a null
    // for a missing key and would itself create a difference.
    const bool inA = a.contains(key);
    const bool inB = b.contains(key);
    if (inA && inB && a[key] == b[key]) continue;
    if (mayBeLost().contains(p)) {
      // Erasing a key that is not there does nothing, so the same two lines serve a key that
      // differs and one that is on a single side.
      a.erase(key);
      b.erase(key);
      // Collected over all rows of the table, so the caller can see at the end whether each
      // allowance was needed at least once.
      dropped.insert(p);
      continue;
    }
    // A key on one side only that is not allowed stays where it is, and the comparison of the two
    // maps then fails.
    if (inA && inB) dropAllowedDifferences(a[key], b[key], p, dropped);
  }
}

// Numbers as the node file gives them back after its own trip: ports and
// counts may come back as floats.
json withFloats(json v) {
  // Also true for unsigned numbers, so a port of 443 becomes 443.0. Texts, booleans and numbers
  // that are floats already pass through unchanged.
  if (v.is_number_integer()) return json(v.get<double>());
  if (v.is_structured()) {
    // Goes through lists and maps alike and replaces each item in place. v is the function's own
    // copy, so the caller's tree is not touched.
    for (auto& item : v) item = withFloats(item);
  }
  return v;
}

// Takes each link of the reader's table through Parse, Export and Parse again. The written link
// need not equal the one in the table; what has to match is the name and the outbound read from
// it.
TEST(ExportTest, RoundTripOverReaderTable) {
  const json rows = loadRows();
  int checked = 0;
  std::set<std::string> dropped;
  for (const json& row : rows) {
    // Rows without an expected outbound give nothing to compare and are passed over.
    if (!row.contains("outbound")) continue;
    const std::string link = row.at("link").get<std::string>();
    SCOPED_TRACE(row.at("note").get<std::string>() + ": " + link);
    auto node = Parse(link);
    // ASSERT and not EXPECT, as node is dereferenced right after. The price is that the first link
    // that can't be read ends the whole test.
    ASSERT_THAT(node, Succeeded());
    const common::SharedJson tree = node->outbound.tree();
    auto written = Export(node->name, *tree);
    // The one type that Parse reads and Export has no form for. Its refusal is checked here, and
    // the row is not counted below.
    if (node->type() == "hysteria") {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().message(), "暂不支持导出 hysteria 类型的链接");
      continue;
    }
    ASSERT_THAT(written, Succeeded());
    // Adds the written link to the trace, so a failure further down shows both the link from the
    // table and the one made from it.
    SCOPED_TRACE("written: " + *written);

    auto again = Parse(*written);
    ASSERT_THAT(again, Succeeded());
    EXPECT_EQ(again->name, node->name);
    // Copies, because the next step erases keys from both sides while the tree itself is still
    // needed for the float check.
    json before = *tree;
    json after = *again->outbound.tree();
    dropAllowedDifferences(before, after, "", dropped);
    // Compared as text after the allowed differences are gone, so a failure prints both outbounds
    // in full.
    EXPECT_EQ(common::canonicalJson(after), common::canonicalJson(before));

    // Floats in place of integers change nothing in the link.
    auto fromFloats = Export(node->name, withFloats(*tree));
    // A port of 443.0 must still be written as 443, and an alter id or early data size likewise.
    ASSERT_TRUE(fromFloats.has_value());
    EXPECT_EQ(*fromFloats, *written);
    // Reached only by rows that got through every ASSERT and were not skipped.
    ++checked;
  }
  // Guards against a loop that compares nothing: with an empty table, or rows that have all lost
  // their outbound, the checks above would pass without having run.
  EXPECT_GT(checked, 40);
  // Every allowance is used: the list holds nothing stale.
  EXPECT_EQ(dropped, mayBeLost());
}

// Nodes whose every key has a place in their link come back whole, with
// credentials and names that need escaping.
TEST(ExportTest, RoundTripKeepsEverythingForFullNodes) {
  // Each map holds only values its link can carry and spells out those the reader would fill in
  // itself, such as xudp for vless. The naive server name differs from the server, as an equal one
  // would not be written. When adding a node, leave out the keys listed in mayBeLost, or give them
  // the value the reader supplies.
  const char* outbounds[] = {
      R"({"type":"trojan","server":"t.example.com","server_port":443,"password":"a b:c@d/e?f#g%h",
          "transport":{"type":"ws","path":"/ws?x=1","max_early_data":2048,
                       "early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"cdn.example.com"}},
          "tls":{"enabled":true,"server_name":"s.example.com","insecure":true,"alpn":["h2","http/1.1"],
                 "utls":{"enabled":true,"fingerprint":"firefox"}}})",
      R"({"type":"anytls","server":"2001:db8::1","server_port":8443,"password":"x:y:z",
          "tls":{"enabled":true,"server_name":"s.example.com"}})",
      R"({"type":"vless","server":"v.example.com","server_port":443,"uuid":"11111111-2222-3333-4444-555555555555",
          "packet_encoding":"xudp","flow":"xtls-rprx-vision",
          "tls":{"enabled":true,"server_name":"www.example.com",
                 "reality":{"enabled":true,"public_key":"PUB","short_id":"ab12"},
                 "utls":{"enabled":true,"fingerprint":"chrome"}}})",
      R"({"type":"hysteria2","server":"h.example.com","server_port":443,"password":"p@ss:w",
          "tls":{"enabled":true,"server_name":"s.example.com","alpn":["h3"]},
          "obfs":{"type":"salamander","password":"o p"},"server_ports":["20000:30000","443:443"]})",
      R"({"type":"tuic","server":"t.example.com","server_port":443,"uuid":"u:1","password":"p@2/?",
          "tls":{"enabled":true,"server_name":"t.example.com","alpn":["h3","spdy/3.1"]},
          "congestion_control":"cubic","udp_relay_mode":"quic"})",
      R"({"type":"naive","server":"n.example.com","server_port":443,"username":"u:1","password":"p@2",
          "quic":true,"tls":{"enabled":true,"server_name":"s.example.com"},
          "extra_headers":{"X-A":"a b","X-B":"c"}})",
      R"({"type":"socks","server":"k.example.com","server_port":1080,"version":"5","username":"u@1","password":"p:2"})",
      R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"2022-blake3-aes-128-gcm",
          "password":"a+b/c=","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=www.example.com"})",
      R"({"type":"shadowsocks","server":"ss.example.com","server_port":8388,"method":"aes-256-gcm","password":"pw",
          "gost":{"host":"cdn.example.com","path":"/g","mux":true,"tls":true,"sni":"s.example.com","insecure":true},
          "udp_over_tcp":{"enabled":true,"version":2}})",
      R"({"type":"vmess","server":"2001:db8::2","server_port":443,"uuid":"u","security":"aes-128-gcm","alter_id":2,
          "transport":{"type":"grpc","service_name":"svc"},
          "tls":{"enabled":true,"server_name":"s.example.com","alpn":["h2"],"utls":{"enabled":true,"fingerprint":"safari"}}})",
  };
  for (const char* text : outbounds) {
    const json outbound = json::parse(text);
    SCOPED_TRACE(text);
    // The name mixes a multi-byte character, a space, a slash and a "#", which would end the
    // fragment's text or start a new one if left bare. It becomes %E5%90%8D%201%2F%23 in a
    // fragment, while vmess carries it inside its JSON.
    auto written = Export("名 1/#", outbound);
    ASSERT_THAT(written, Succeeded());
    SCOPED_TRACE(*written);
    auto node = Parse(*written);
    ASSERT_THAT(node, Succeeded());
    EXPECT_EQ(node->name, "名 1/#");
    // No allowance is made here: one key lost, added or changed on the way makes the texts differ.
    // The order of keys in the literals above doesn't matter, because parsing them sorts the keys.
    EXPECT_EQ(node->outbound.text(), common::canonicalJson(outbound));
  }
}

}  // namespace
}  // namespace corvane::link
