/*
 * Checks the path from a subscription body to altered nodes: listing providers, excluding by type,
 * applying overrides and resolving dialer-proxy names. Overrides are made by parsing small YAML
 * bodies with ClashProviders, so Apply is tested on the same kind of node tree it gets in use.
 * Several tests also hold on to an old outbound or let go of a tree, to check that sharing neither
 * leaks changes nor leaves dangling nodes.
 */
#include "clash/providers.h"

#include <gtest/gtest.h>

#include <memory>

#include "clash/document.h"
#include "link/node.h"

namespace corvane::clash {
namespace {

using common::json;

// The outbound is held as shared const JSON, so a test can keep a second handle to it and compare
// later.
link::Node node(std::string name, json outbound) {
  return link::Node{std::move(name), std::make_shared<const json>(std::move(outbound))};
}

// The body starts with a byte order mark and blanks, so finding anything at all shows that both
// are stripped.
TEST(ClashProvidersTest, ListsRemoteProvidersByName) {
  auto list = ClashProviders(
      "\xEF\xBB\xBF  \nproxy-providers:\n"
      "  b: {type: http, url: ' https://b.example/sub ', filter: 'HK', exclude-filter: 'x', exclude-type: 'ss|vmess',"
      " override: {additional-prefix: 'b-'}}\n"
      "  a: {type: file, path: ./a.yaml}\n"
      "  \"c\": {url: 'http://c.example/list'}\n"
      "  B: {url: 'HTTPS://upper.example'}\n"
      "  Z: {url: 'https://z.example'}\n"
      "  d: just text\n"
      "  e: {url: 'ftp://e.example'}\n"
      "  f: {url: 'https://f.example', override: [1]}\n");
  // Eight entries go in and four remain: "a" has no URL, "B" has its scheme in capitals, "d" is
  // not a mapping and "e" uses ftp.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "Z");  // byte order puts capitals first
  EXPECT_EQ(list[1].Name, "b");
  EXPECT_EQ(list[2].Name, "c");
  EXPECT_EQ(list[3].Name, "f");
  // The URL was quoted with blanks at both ends, which must be gone before the scheme is tested.
  EXPECT_EQ(list[1].URL, "https://b.example/sub");
  EXPECT_EQ(list[1].Filter, "HK");
  EXPECT_EQ(list[1].Exclude, "x");
  EXPECT_EQ(list[1].ExcludeType, "ss|vmess");
  ASSERT_TRUE(list[1].Override);
  EXPECT_EQ(list[1].Override->find("additional-prefix")->text(), "b-");
  // "c" has no override at all, while "f" below has a list in its place; both must give a null
  // pointer, which Apply reads as nothing to do.
  EXPECT_FALSE(list[2].Override);
  EXPECT_FALSE(list[3].Override);
}

// The bodies are a plain share link, providers given as a list, a document without providers, and
// nothing at all. Each must give an empty list, not an error.
TEST(ClashProvidersTest, EmptyForOtherBodies) {
  EXPECT_TRUE(ClashProviders("vless://u@h:1#x\n").empty());
  EXPECT_TRUE(ClashProviders("proxy-providers: [a]\n").empty());
  EXPECT_TRUE(ClashProviders("proxies: []\n").empty());
  EXPECT_TRUE(ClashProviders("").empty());
}

TEST(ClashProvidersTest, Excluded) {
  const link::Node ss = node("a", {{"type", "shadowsocks"}});
  const link::Node hy2 = node("b", {{"type", "hysteria2"}});
  const link::Node vmess = node("c", {{"type", "vmess"}});
  const link::Node socks = node("d", {{"type", "socks"}});
  // The type is a number, so no exclude list may match this node, not even one with empty parts.
  const link::Node untyped = node("e", {{"type", 3}});
  struct Case {
    std::string excludeType;
    std::vector<bool> dropped;  // ss, hy2, vmess, socks, untyped
  } cases[] = {
      {"", {false, false, false, false, false}},
      {"SS | Hy2", {true, true, false, false, false}},
      {"shadowsocks|hysteria2", {true, true, false, false, false}},
      {"socks5", {false, false, false, true, false}},
      {"socks||", {false, false, false, true, false}},
      {"VMESS", {false, false, true, false, false}},
      {" | ", {false, false, false, false, false}},
      {"hysteria", {false, false, false, false, false}},
  };
  // Every row is checked against all five nodes, so a type that drops too much fails as surely as
  // one that drops too little.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excludeType);
    ClashProvider p;
    p.ExcludeType = c.excludeType;
    const std::vector<bool> got = {p.Excluded(ss), p.Excluded(hy2), p.Excluded(vmess), p.Excluded(socks),
                                   p.Excluded(untyped)};
    EXPECT_EQ(got, c.dropped);
  }
}

// Wraps the override text in a one-provider body and returns the provider read from it. The text
// is placed after "override: " on the same line, so it must be in YAML flow form, such as "{udp:
// false}".
ClashProvider withOverride(std::string_view yamlOverride) {
  auto list = ClashProviders(
      "proxy-providers:\n  p:\n    url: https://p.example\n    override: " + std::string(yamlOverride) + "\n");
  // A non-fatal check is needed because the fatal gtest macros work only in functions returning
  // void; the next line therefore guards front() itself.
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? ClashProvider() : list.front();
}

TEST(ClashProvidersTest, ApplyOverride) {
  // It starts with insecure set, so the rows that remove the flag have something to remove.
  const json tlsNode = {{"type", "vmess"}, {"server", "v"}, {"tls", {{"enabled", true}, {"insecure", true}}}};
  const json plainNode = {{"type", "vmess"}, {"server", "v"}};
  // The up_mbps of 5 shows replacement: the override '50 Mbps' turns it into 50, while "down: 0"
  // must not add a down_mbps. The same node with "udp: false" must come out unchanged, since
  // hysteria2 takes no network field.
  const json hy2Node = {{"type", "hysteria2"}, {"server", "h"}, {"up_mbps", 5}};
  struct Case {
    std::string name;
    std::string override;
    json in;
    std::string wantName;
    json want;
  } cases[] = {
      {"empty override", "{}", tlsNode, "n", tlsNode},
      {"name", "{additional-prefix: '[P] ', additional-suffix: ' *'}", plainNode, "[P] n *", plainNode},
      {"skip false removes insecure",
       "{skip-cert-verify: false}",
       tlsNode,
       "n",
       {{"type", "vmess"}, {"server", "v"}, {"tls", {{"enabled", true}}}}},
      {"skip text removes insecure",
       "{skip-cert-verify: 'true'}",
       tlsNode,
       "n",
       {{"type", "vmess"}, {"server", "v"}, {"tls", {{"enabled", true}}}}},
      {"skip true",
       "{skip-cert-verify: true}",
       json{{"type", "vmess"}, {"tls", {{"enabled", true}}}},
       "n",
       {{"type", "vmess"}, {"tls", {{"enabled", true}, {"insecure", true}}}}},
      {"skip without tls", "{skip-cert-verify: false}", plainNode, "n", plainNode},
      {"skip with tls off", "{skip-cert-verify: true}", json{{"type", "vmess"}, {"tls", {{"enabled", "true"}}}}, "n",
       json{{"type", "vmess"}, {"tls", {{"enabled", "true"}}}}},
      {"udp false on vmess", "{udp: false}", plainNode, "n", {{"type", "vmess"}, {"server", "v"}, {"network", "tcp"}}},
      {"udp false on hysteria2", "{udp: false}", hy2Node, "n", hy2Node},
      {"udp text", "{udp: 'false'}", plainNode, "n", plainNode},
      {"speeds", "{up: '50 Mbps', down: 0}", hy2Node, "n", {{"type", "hysteria2"}, {"server", "h"}, {"up_mbps", 50}}},
      {"speeds ignored for vmess", "{up: 50}", plainNode, "n", plainNode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClashProvider p = withOverride(c.override);
    link::Node n = node("n", c.in);
    // A second handle to the outbound, taken before Apply so that the old tree can be compared
    // after it.
    const auto before = n.outbound;
    // No row has a dialer-proxy, so a null resolver is never asked for and the note stays empty.
    EXPECT_EQ(p.Apply(n, nullptr), "");
    EXPECT_EQ(n.name, c.wantName);
    EXPECT_EQ(*n.outbound.tree(), c.want);
    EXPECT_EQ(*before.tree(), c.in);  // the shared map itself is never changed
  }
}

// The proxies form a chain in which D dials through C, C through B and B through A, which gives
// each name a known depth: one for A up to four for D. The groups add a selector and a relay on
// top, so names of proxies and names of groups are both resolved.
TEST(ClashProvidersTest, ApplyDialerProxy) {
  const std::string body =
      "proxies:\n"
      "  - {name: A, type: trojan, server: a.example, port: 443, password: p}\n"
      "  - {name: B, type: trojan, server: b.example, port: 443, password: p, dialer-proxy: A}\n"
      "  - {name: C, type: trojan, server: c.example, port: 443, password: p, dialer-proxy: B}\n"
      "  - {name: D, type: trojan, server: d.example, port: 443, password: p, dialer-proxy: C}\n"
      "proxy-groups:\n"
      "  - {name: sel, type: select, proxies: [DIRECT, B]}\n"
      "  - {name: rel, type: relay, proxies: [A, C]}\n";
  // The resolver works on nodes already parsed from the same body, so parsing must succeed before
  // anything below means much.
  auto parsed = parseClash(body);
  ASSERT_FALSE(parsed.error);
  const DialResolver resolve = ClashDialer(body, parsed.nodes);

  // The selector lists DIRECT first, yet the result is B, the first member that is a node. B
  // brings its own dialer A along, as the check on the inner server shows.
  auto via = resolve("sel");
  ASSERT_TRUE(via);
  EXPECT_EQ((*via)["server"], "b.example");
  EXPECT_EQ((*link::Via(*via))["server"], "a.example");
  EXPECT_TRUE(resolve(" rel "));  // the relay node of the body
  EXPECT_FALSE(resolve("D"));     // four levels
  EXPECT_TRUE(resolve("C"));      // three levels
  EXPECT_FALSE(resolve("nobody"));
  EXPECT_FALSE(resolve(""));
  // The name starts with a zero byte, so the length is given; a plain literal would end there and
  // only repeat the empty-name check.
  EXPECT_FALSE(resolve(std::string("\0probe", 6)));

  ClashProvider p = withOverride("{additional-prefix: 'x-', dialer-proxy: sel}");
  // The node already has a chain to "old", which the resolved one must replace rather than extend.
  link::Node n = node("n", {{"type", "vmess"}, {"corvane_via", {{"server", "old"}}}});
  EXPECT_EQ(p.Apply(n, resolve), "");
  EXPECT_EQ(n.name, "x-n");
  EXPECT_EQ((*n.outbound.tree())["corvane_via"]["server"], "b.example");

  ClashProvider missing = withOverride("{additional-prefix: 'x-', dialer-proxy: ' gone '}");
  link::Node m = node("m", {{"type", "vmess"}, {"corvane_via", {{"server", "old"}}}});
  // The note carries the prefixed node name and the trimmed target, so the rename must come before
  // the lookup.
  EXPECT_EQ(missing.Apply(m, resolve), "x-m：找不到中转节点 gone，改为直接连接");
  EXPECT_EQ((*m.outbound.tree())["corvane_via"]["server"], "old");
  link::Node k = node("k", {{"type", "vmess"}});
  // Without a resolver the outcome is the same note as for an unknown name, not a failed call.
  EXPECT_EQ(missing.Apply(k, nullptr), "x-k：找不到中转节点 gone，改为直接连接");

  // A body that does not decode still resolves the given nodes by name.
  const DialResolver broken = ClashDialer("proxies: [", parsed.nodes);
  EXPECT_TRUE(broken("A"));
  // Groups come only from the body, so "sel" is lost with it while "A" is still found among the
  // nodes.
  EXPECT_FALSE(broken("sel"));
  const DialResolver noTree = ClashDialer(common::yaml::NodePtr(), parsed.nodes);
  EXPECT_TRUE(noTree("A"));
  EXPECT_FALSE(noTree("sel"));

  // The same from a tree parsed once.
  auto tree = common::yaml::parse(body);
  ASSERT_TRUE(tree);
  const DialResolver fromTree = ClashDialer(*tree, parsed.nodes);
  // Both resolvers start from the same nodes, so equal results show that text and tree give the
  // same groups.
  EXPECT_EQ(fromTree("sel"), resolve("sel"));
  EXPECT_EQ(fromTree("rel"), resolve("rel"));
  EXPECT_FALSE(fromTree("D"));
  // The nodes too must not depend on whether parseClash gets a ready tree. Sizes are compared
  // fatally first, because the loop indexes both lists.
  auto again = parseClash(body, *tree);
  ASSERT_FALSE(again.error);
  ASSERT_EQ(again.nodes.size(), parsed.nodes.size());
  for (std::size_t i = 0; i < parsed.nodes.size(); ++i) {
    EXPECT_EQ(again.nodes[i].name, parsed.nodes[i].name);
    // The trees are compared by value, since the two runs build separate objects.
    EXPECT_EQ(*again.nodes[i].outbound.tree(), *parsed.nodes[i].outbound.tree());
  }
}

// The tree overload must give what the text overload gives, including the sort: "b" comes first in
// the body and second in the list.
TEST(ClashProvidersTest, FromATreeParsedOnce) {
  const std::string body =
      "proxy-providers:\n"
      "  b: {url: 'https://b.example', exclude-type: ss, override: {additional-prefix: 'b-'}}\n"
      "  a: {url: 'https://a.example'}\n";
  auto tree = common::yaml::parse(body);
  ASSERT_TRUE(tree);
  const auto list = ClashProviders(*tree);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[1].URL, "https://b.example");
  EXPECT_EQ(list[1].ExcludeType, "ss");
  ASSERT_TRUE(list[1].Override);
  // The override keeps the whole tree alive.
  tree->reset();
  // The caller's handle was just dropped, so this read is valid only because the provider holds a
  // share of the tree. With a bare node pointer it would touch freed memory.
  EXPECT_EQ(list[1].Override->find("additional-prefix")->text(), "b-");

  // A null tree and a scalar root are both bodies without providers, so they give an empty list
  // and are not dereferenced as mappings.
  EXPECT_TRUE(ClashProviders(common::yaml::NodePtr()).empty());
  auto scalar = common::yaml::parse("just text");
  ASSERT_TRUE(scalar);
  EXPECT_TRUE(ClashProviders(*scalar).empty());
}

}  // namespace
}  // namespace corvane::clash
