// Whole fetches on loopback with the program's readers.
#include "sub/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/format.h"
#include "i18n/i18n.h"
#include "testing/http_server.h"

namespace corvane::sub {
namespace {

using i18n::T;
using ::testing::ElementsAre;
using testing::HttpReply;
using testing::HttpServer;
using ::testing::IsEmpty;

// Keeps the order of the nodes, so ElementsAre checks the sequence as well as the names.
std::vector<std::string> names(const std::vector<link::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

// A node without a server gives "", so a test fails on the comparison and not on a missing member.
std::string server(const link::Node& node) { return node.outbound.tree()->value("server", std::string()); }

// The main document lists no nodes itself; both come from its HTTP providers. The filter HK drops
// "US 1", the override puts "[B] " before T2, and the provider of type file leads to no node,
// request or skipped line.
TEST(ProgramFetch, ClashNodesAllInProviders) {
  HttpServer http;
  http.on("/main", HttpReply::text("proxy-providers:\n"
                                   "  b-list:\n"
                                   "    type: http\n"
                                   "    url: " +
                                   http.url("/b?token=t") +
                                   "\n"
                                   "    override: {additional-prefix: '[B] '}\n"
                                   "  a-list: {type: http, url: '" +
                                   http.url("/a") +
                                   "', filter: HK}\n"
                                   "  local: {type: file, path: ./local.yaml}\n"
                                   "proxy-groups:\n"
                                   "  - {name: Proxy, type: select, use: [a-list, b-list]}\n"
                                   "rules:\n"
                                   "  - MATCH,Proxy\n"));
  http.on("/a", HttpReply::text("proxies:\n"
                                "  - {name: HK 1, type: trojan, server: hk.example, port: 443, password: p}\n"
                                "  - {name: US 1, type: trojan, server: us.example, port: 443, password: p}\n"));
  // A provider may answer with a base64 list of share links; it need not be Clash YAML like /a.
  http.on("/b", HttpReply::text(common::base64::encode("trojan://p@t2.example:443#T2\n")));

  auto res = Fetch({}, http.url("/main"), "", "");
  ASSERT_TRUE(res) << res.error().message();
  // a-list comes first although the document writes b-list before it.
  EXPECT_THAT(names(res->nodes), ElementsAre("HK 1", "[B] T2"));
  EXPECT_EQ(server(res->nodes[1]), "t2.example");
  EXPECT_THAT(res->skipped, IsEmpty());
  // Providers in name order, each once.
  const auto log = http.requests();
  // One request for the main document and one for each of the two HTTP providers.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].path, "/a");
  EXPECT_EQ(log[2].path, "/b");
  ASSERT_TRUE(res->clash);
  ASSERT_EQ(res->clash->Groups.size(), 1u);
  EXPECT_EQ(res->clash->Groups[0].Name, "Proxy");

  // With every provider failing, the first provider line says why.
  http.on("/a", HttpReply::text("", 404));
  http.on("/b", HttpReply::text("", 404));
  // The main document still loads, but with both providers answering 404 no node is left, and that
  // makes the whole fetch fail.
  auto none = Fetch({}, http.url("/main"), "", "");
  ASSERT_FALSE(none);
  // The comparison is exact, so it also shows that the equal failure of b-list is not appended
  // after that of a-list.
  EXPECT_EQ(none.error().message(),
            T("没有找到可用的节点。") + "a-list：" + common::sprintf(T("下载订阅失败: HTTP %d"), 404));
}

// The exclusion list mixes spellings: ss stands for the type ss, Vmess matches vmess in spite of
// its case, and hy2 matches hysteria2. Of four nodes only the trojan one is left, and the dropped
// ones are not reported as skipped.
TEST(ProgramFetch, ExcludedTypesDropNodesSilently) {
  HttpServer http;
  http.on("/main", HttpReply::text("proxy-providers:\n"
                                   "  p: {type: http, url: '" +
                                   http.url("/p") + "', exclude-type: 'ss|Vmess|hy2'}\n"));
  http.on("/p",
          HttpReply::text("proxies:\n"
                          "  - {name: s, type: ss, server: s.example, port: 8388, cipher: aes-256-gcm, password: p}\n"
                          "  - {name: v, type: vmess, server: v.example, port: 443,"
                          " uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto}\n"
                          "  - {name: t, type: trojan, server: t.example, port: 443, password: p}\n"
                          "  - {name: h, type: hysteria2, server: h.example, port: 443, password: p}\n"));
  auto res = Fetch({}, http.url("/main"), "", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_THAT(names(res->nodes), ElementsAre("t"));
  EXPECT_THAT(res->skipped, IsEmpty());
  EXPECT_FALSE(res->clash);  // providers alone are no extras
}

// Both providers load the same link and differ only in dialer-proxy: Relay exists in the main
// document, nowhere does not. This shows that the name is looked up in the main document, since
// the provider body holds nothing but one link.
TEST(ProgramFetch, ProviderOverridesDialThroughTheMainDocument) {
  HttpServer http;
  http.on("/main",
          HttpReply::text("proxies:\n"
                          "  - {name: hop, type: ss, server: 10.0.0.1, port: 8388, cipher: aes-256-gcm, password: p}\n"
                          "proxy-groups:\n"
                          "  - {name: Relay, type: select, proxies: [hop]}\n"
                          "proxy-providers:\n"
                          "  good: {type: http, url: '" +
                          http.url("/p") +
                          "', override: {dialer-proxy: Relay}}\n"
                          "  lost: {type: http, url: '" +
                          http.url("/p") + "', override: {dialer-proxy: nowhere}}\n"));
  http.on("/p", HttpReply::text("trojan://p@t.example:443#T"));
  auto res = Fetch({}, http.url("/main"), "", "");
  ASSERT_TRUE(res) << res.error().message();
  // The main document's own node comes first, then the node of good, then that of lost. Both
  // providers yield a T, and equal names are kept, so the checks below go by index.
  ASSERT_THAT(names(res->nodes), ElementsAre("hop", "T", "T"));
  // Relay is a group, not a node; its member hop becomes the hop in front of T, hence the address
  // 10.0.0.1.
  const auto via = res->nodes[1].outbound.member(link::kViaKey);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->value("server", std::string()), "10.0.0.1");
  // An unknown dialer does not cost the node: it stays without a via entry, and a notice in
  // skipped names both the node and the missing dialer.
  EXPECT_FALSE(res->nodes[2].outbound.member(link::kViaKey));
  EXPECT_THAT(res->skipped, ElementsAre(common::sprintf(T("%s：找不到中转节点 %s，改为直接连接"), "T", "nowhere")));
}

// The decoded list has CRLF line ends, which must not end up in the names T1 and S1. The line with
// an unknown scheme is skipped without failing the two good ones.
TEST(ProgramFetch, PlainBase64Subscription) {
  HttpServer http;
  http.on("/sub", HttpReply::text(common::base64::encode("trojan://p@t1.example:443#T1\r\n"
                                                         "ss://YWVzLTI1Ni1nY206cGFzcw@10.0.0.2:8388#S1\r\n"
                                                         "bogus://x\r\n")));
  auto res = Fetch({}, http.url("/sub"), "", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_THAT(names(res->nodes), ElementsAre("T1", "S1"));
  // The type is reported by its full name, although the link's scheme is the short ss.
  EXPECT_EQ(res->nodes[1].type(), "shadowsocks");
  // Only the number of skipped lines is checked, so the wording of the notice can change freely.
  ASSERT_EQ(res->skipped.size(), 1u);
  EXPECT_FALSE(res->clash);
  EXPECT_FALSE(res->NodeHosts());
  EXPECT_EQ(http.requests().size(), 1u);
}

// The body starts with a UTF-8 byte order mark, which must not keep it from being recognised as
// Clash. Its groups, rules, DNS and hosts are all expected to come along with the nodes.
TEST(ProgramFetch, ClashBodyBringsItsExtras) {
  HttpServer http;
  http.on("/sub", HttpReply::text("\xEF\xBB\xBF"
                                  "proxies:\n"
                                  "  - {name: n1, type: trojan, server: Router.LAN, port: 443, password: p}\n"
                                  "  - {name: n2, type: trojan, server: other.example, port: 443, password: p}\n"
                                  "proxy-groups:\n"
                                  "  - {name: G, type: url-test, proxies: [n1, n2], interval: 300}\n"
                                  "rules:\n"
                                  "  - DOMAIN-SUFFIX,example.com,G\n"
                                  "  - GEOIP,LAN,DIRECT\n"
                                  "  - AND,((DOMAIN,a.example)),DIRECT\n"
                                  "  - MATCH,G\n"
                                  "dns:\n"
                                  "  nameserver: [system, tls://10.1.1.1#G]\n"
                                  "hosts:\n"
                                  "  router.lan: 192.168.1.1\n"));
  auto res = Fetch({}, http.url("/sub"), "", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_THAT(names(res->nodes), ElementsAre("n1", "n2"));
  ASSERT_TRUE(res->clash);
  const clash::Extras& x = *res->clash;
  ASSERT_EQ(x.Groups.size(), 1u);
  EXPECT_EQ(x.Groups[0].Interval, 300);
  EXPECT_THAT(x.Groups[0].Proxies, ElementsAre("n1", "n2"));
  // Of the four rule lines one is kept and one, the AND rule, is listed as skipped, which makes
  // the total of 2. The GEOIP,LAN and MATCH lines appear in neither list and are not counted.
  ASSERT_EQ(x.Rules.size(), 1u);
  EXPECT_EQ(x.Rules[0], (clash::Rule{"suffix", "example.com", "G"}));
  EXPECT_EQ(x.RuleTotal, 2);
  EXPECT_THAT(x.Skipped, ElementsAre("AND,((DOMAIN,a.example)),DIRECT"));
  ASSERT_TRUE(x.SubDNS);
  // The entry system is passed over for the first usable server, and the "#G" behind the address
  // is cut off.
  EXPECT_EQ(x.SubDNS->remote, "tls://10.1.1.1");
  // The node writes Router.LAN and the hosts section router.lan; the two are matched regardless of
  // case, and the key comes back in lower case.
  EXPECT_EQ(res->NodeHosts(), (store::HostMap{{"router.lan", {"192.168.1.1"}}}));
}

// A sing-box body has no Clash tree, so its extras consist of DNS alone. The server with a detour
// becomes the remote one and the server without a detour the resolver.
TEST(ProgramFetch, SingBoxBodyBringsItsDNS) {
  HttpServer http;
  http.on("/sub", HttpReply::text(R"({
    "dns": {"servers": [
      {"tag": "remote", "type": "https", "server": "10.2.0.1", "detour": "proxy"},
      {"tag": "local", "type": "udp", "server": "10.3.0.1"}
    ]},
    "outbounds": [
      {"type": "trojan", "tag": "sb1", "server": "sb.example", "server_port": 443, "password": "p"},
      {"type": "direct", "tag": "direct"}
    ]
  })"));
  auto res = Fetch({}, http.url("/sub"), "", "");
  ASSERT_TRUE(res) << res.error().message();
  // The direct outbound is not a proxy server and must not show up as a node.
  EXPECT_THAT(names(res->nodes), ElementsAre("sb1"));
  ASSERT_TRUE(res->clash && res->clash->SubDNS);
  // The type https and the bare address are joined into a full URL, with /dns-query as the path;
  // the udp server below stays a plain address.
  EXPECT_EQ(res->clash->SubDNS->remote, "https://10.2.0.1/dns-query");
  EXPECT_EQ(res->clash->SubDNS->resolver, "10.3.0.1");
  // The extras exist for the DNS alone, so callers can't take a set pointer as a sign of groups.
  EXPECT_TRUE(res->clash->Groups.empty());
}

// The flow mapping is never closed, so the YAML can't be decoded. The fetch must give that as the
// reason and not just say that no nodes were found.
TEST(ProgramFetch, BrokenClashBodyFailsWithItsReason) {
  HttpServer http;
  http.on("/sub", HttpReply::text("proxies:\n  - {name: a\nproxy-groups: [\n"));
  auto res = Fetch({}, http.url("/sub"), "", "");
  ASSERT_FALSE(res);
  std::string prefix = T("Clash 配置格式有误：%s");
  // Cuts the translated format at its placeholder, so only the fixed part is compared and the
  // parser's own words don't matter. A translation without %s would make find return npos and
  // resize throw.
  prefix.resize(prefix.find("%s"));
  EXPECT_TRUE(res.error().message().starts_with(prefix)) << res.error().message();
}

}  // namespace
}  // namespace corvane::sub
