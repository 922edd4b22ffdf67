/*
 * Checks the path from a raw "server" value to the resolver chosen for it. The first tests take
 * the helpers one at a time: name clean-up, address filtering, the direct resolver and override
 * matching. The NodeDNS tests then run apply on small lists of outbounds and compare both the tags
 * written there and the servers that dnsServers returns afterwards. The last ones cover the counts
 * and answers given to the front end, which must follow the same matching rules.
 */
#include "config/node_dns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/test_support.h"

namespace corvane::config {
namespace {

using common::json;
using Strings = std::vector<std::string>;

// viaProxy is set on each of these, so the later check that a node's DNS server has no "detour"
// really tests something.
store::DNSOverride withServer(Strings domains, std::string server, bool disabled = false) {
  store::DNSOverride o;
  o.domains = std::move(domains);
  o.server = std::move(server);
  o.viaProxy = true;
  o.disabled = disabled;
  return o;
}

// A server can be given as well, to show that a non-empty ips list keeps it from being used.
store::DNSOverride withIPs(Strings domains, Strings ips, std::string server = {}) {
  store::DNSOverride o;
  o.domains = std::move(domains);
  o.ips = std::move(ips);
  o.server = std::move(server);
  return o;
}

store::Profile node(std::int64_t id, std::int64_t group, const std::string& server) {
  return testsupport::profile(id, group, "n" + std::to_string(id),
                              json{{"type", "trojan"}, {"server", server}, {"server_port", 443}});
}

TEST(ServerName, Table) {
  struct Case {
    std::string server;
    std::string want;
  };
  // An address gives an empty name, also in brackets or with a zone such as "%eth0". The last row
  // needs lower-casing beyond ASCII.
  const std::vector<Case> cases = {
      {"  Node.Example.COM.  ", "node.example.com"},
      {"node.example.com..", "node.example.com."},  // only one trailing dot goes
      {"192.0.2.7", ""},
      {"[2001:db8::1]", ""},
      {"2001:db8::1", ""},
      {"fe80::1%eth0", ""},
      {"01.2.3.4", "01.2.3.4"},  // not an address for netip, so a name
      {"", ""},
      {"  ", ""},
      {"ÄBC.example", "äbc.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerName(c.server), c.want) << c.server;
  EXPECT_EQ(serverNameOf(json{{"server", "A.example."}}), "a.example");
  // A "server" that is not a text, or an outbound that is not an object, gives an empty name
  // instead of an exception.
  EXPECT_EQ(serverNameOf(json{{"server", 17}}), "");
  EXPECT_EQ(serverNameOf(json::array()), "");
}

TEST(ValidIPs, KeepsAddressesInCanonicalFormAndOrder) {
  EXPECT_EQ(validIPs({" 10.0.0.1 ", "junk", "2001:DB8:0:0::1", "010.0.0.1", "", "::ffff:1.2.3.4", "1.1.1.1"}),
            (Strings{"10.0.0.1", "2001:db8::1", "::ffff:1.2.3.4", "1.1.1.1"}));
  EXPECT_TRUE(validIPs({}).empty());
}

TEST(DirectResolver, OnlyNamedNonLocalServers) {
  struct Case {
    json server;
    bool resolved;
  };
  const std::vector<Case> cases = {
      {json{{"type", "https"}, {"server", "dns.example"}}, true},
      {json{{"type", "udp"}, {"server", "223.5.5.5"}}, false},
      {json{{"type", "udp"}, {"server", "2001:db8::53"}}, false},
      {json{{"type", "local"}, {"server", "dns.example"}}, false},
      {json{{"type", "udp"}, {"server", ""}}, false},
      {json{{"type", "dhcp"}}, false},
      {json{{"type", "tls"}, {"server", 5}}, false},
  };
  // Taken by value because directResolver changes its argument and the table is const.
  for (auto c : cases) {
    directResolver(c.server);
    EXPECT_EQ(c.server.contains("domain_resolver"), c.resolved) << common::canonicalJson(c.server);
    if (c.resolved) {
      EXPECT_EQ(c.server["domain_resolver"], "dns-direct");
    }
  }
}

TEST(OverrideFor, AddressesBeatServersAndOnlyForExactNames) {
  // Index 2 matches "node.example.com" only because its domain is cleaned of the "*." prefix, the
  // capitals and the final dot. Index 3 has an ips list without a valid entry, which shuts out its
  // server too.
  const std::vector<store::DNSOverride> list = {
      withServer({"example.com"}, "1.1.1.1"),
      withServer({"disabled.example"}, "1.1.1.1", true),
      withIPs({"*.Node.Example.com."}, {"bad", "10.0.0.9"}),
      withIPs({"none.example"}, {"bad"}, "8.8.8.8"),
  };
  struct Case {
    std::string name;
    int want;
  };
  const std::vector<Case> cases = {
      {"node.example.com", 2},    // the address override comes later but wins
      {"a.node.example.com", 0},  // addresses catch only the exact name
      {"example.com", 0},
      {"x.example.com", 0},
      {"badexample.com", -1},  // no dot before the domain
      {"disabled.example", -1},
      {"none.example", -1},  // no valid address, and the server is never used
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(overrideFor(list, c.name), c.want) << c.name;
}

TEST(NodeDNS, ResolverChoiceServersAndHosts) {
  const std::vector<store::DNSOverride> overrides = {
      withServer({"off.example"}, "9.9.9.9", true),  // disabled, still numbered 1
      withServer({"ovr.example"}, "tls://dns.ovr.example:853"),
      withIPs({"fixed.example"}, {"10.1.1.1", "junk"}),
  };
  GroupDNSMap groups;
  // Group 7 has both a resolver and fixed addresses, so the order between the two shows:
  // hosted.example gets its address, while badhost.example, whose only entry is invalid, gets the
  // resolver.
  groups[7].resolver = "https://dns.sub.example/dns-query";
  groups[7].hosts["hosted.example"] = {"192.0.2.1"};
  groups[7].hosts["badhost.example"] = {"nope"};
  groups[3].resolver = "223.5.5.5";
  groups[8].remote = "1.1.1.1";  // a remote DNS alone gives node servers nothing

  NodeDNS dns(overrides, groups);
  std::vector<json> outs = {
      json{{"tag", "a"}, {"server", "A.ovr.example"}},    // override 2 by suffix
      json{{"tag", "b"}, {"server", "fixed.example"}},    // fixed addresses
      json{{"tag", "c"}, {"server", "hosted.example"}},   // group hosts
      json{{"tag", "d"}, {"server", "badhost.example"}},  // invalid hosts fall through to the resolver
      json{{"tag", "e"}, {"server", "s2.example"}},       // the group's resolver, shared
      json{{"tag", "f"}, {"server", "192.0.2.9"}},        // an address: nothing
      json{{"tag", "g"}, {"server", "other.example"}},    // group 8: nothing of its own
      json{{"tag", "h"}, {"server", "g3.example"}},       // group 3's resolver
      json{{"tag", "i"}},
  };
  // The ids run parallel to outs. Group 1 is not in the map, so outbounds a and b get their
  // resolvers from the overrides alone.
  ASSERT_TRUE(dns.apply(outs, {1, 1, 7, 7, 7, 7, 8, 3, 1}));
  Strings resolvers;
  // "-" stands for an outbound without domain_resolver.
  for (const auto& o : outs) resolvers.push_back(o.value("domain_resolver", "-"));
  EXPECT_EQ(resolvers, (Strings{"dns-node-2", "dns-node-hosts", "dns-node-hosts", "dns-sub-7", "dns-sub-7", "-", "-",
                                "dns-sub-3", "-"}));

  const std::vector<json> servers = dns.dnsServers();
  // Byte order of the tags (dns-sub-3 < dns-sub-7, both after dns-node-2),
  // then the hosts server last.
  Strings tags;
  for (const auto& s : servers) tags.push_back(s["tag"]);
  EXPECT_EQ(tags, (Strings{"dns-node-2", "dns-sub-3", "dns-sub-7", "dns-node-hosts"}));
  // This DNS server is itself given by name, so it needs "dns-direct"; dns-sub-3 below is given by
  // address and gets no resolver.
  EXPECT_EQ(servers[0], (json{{"type", "tls"},
                              {"tag", "dns-node-2"},
                              {"server", "dns.ovr.example"},
                              {"server_port", 853},
                              {"domain_resolver", "dns-direct"}}));
  EXPECT_FALSE(servers[0].contains("detour"));  // viaProxy never applies to node servers
  EXPECT_EQ(servers[1], (json{{"type", "udp"}, {"tag", "dns-sub-3"}, {"server", "223.5.5.5"}}));
  EXPECT_EQ(servers[2]["domain_resolver"], "dns-direct");
  // Only names with valid addresses appear: "junk" is gone from fixed.example, and badhost.example
  // is missing altogether.
  EXPECT_EQ(servers[3], (json{{"type", "hosts"},
                              {"tag", "dns-node-hosts"},
                              {"predefined", {{"fixed.example", {"10.1.1.1"}}, {"hosted.example", {"192.0.2.1"}}}}}));
}

TEST(NodeDNS, ManyTagsSortByBytesNotNumbers) {
  GroupDNSMap groups;
  groups[10].resolver = "1.1.1.1";
  groups[9].resolver = "1.1.1.1";
  groups[100].resolver = "1.1.1.1";
  NodeDNS dns({}, groups);
  std::vector<json> outs = {json{{"server", "a.example"}}, json{{"server", "b.example"}},
                            json{{"server", "c.example"}}};
  // Servers are made in the order 9, 100, 10 but come out by tag: "dns-sub-10" is a prefix of
  // "dns-sub-100" and sorts before it, and "1" sorts before "9".
  ASSERT_TRUE(dns.apply(outs, {9, 100, 10}));
  Strings tags;
  for (const auto& s : dns.dnsServers()) tags.push_back(s["tag"]);
  EXPECT_EQ(tags, (Strings{"dns-sub-10", "dns-sub-100", "dns-sub-9"}));
}

TEST(NodeDNS, NoServersWithoutAnythingToDo) {
  // With neither overrides nor groups the choice is empty for each name, so no server is made, not
  // even the one for fixed addresses.
  NodeDNS dns({}, {});
  std::vector<json> outs = {json{{"server", "a.example"}}};
  ASSERT_TRUE(dns.apply(outs, {1}));
  EXPECT_FALSE(outs[0].contains("domain_resolver"));
  EXPECT_TRUE(dns.dnsServers().empty());
}

TEST(NodeDNS, ReadingErrorsNameTheirSource) {
  {
    NodeDNS dns({withServer({" *.Bad.Example ", "other.example"}, "sctp://1.1.1.1")}, {});
    std::vector<json> outs = {json{{"server", "x.bad.example"}}};
    auto st = dns.apply(outs, {1});
    ASSERT_FALSE(st);
    // The message names the override by its first domain in cleaned form, so " *.Bad.Example "
    // reads "bad.example".
    EXPECT_EQ(st.error().message(), "DNS 复写（bad.example）: 不支持的 DNS 协议 \"sctp\"");
  }
  {
    GroupDNSMap groups;
    // The port has 20 digits and does not fit in 64 bits, so it has to be refused and quoted as
    // text, not cut down to some other number.
    groups[4].resolver = "tls://dns.example:99999999999999999999";
    NodeDNS dns({}, groups);
    std::vector<json> outs = {json{{"server", "x.example"}}};
    auto st = dns.apply(outs, {4});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "订阅专属 DNS: 无效 DNS 端口 \"99999999999999999999\"");
  }
  {
    // A bad resolver that no node needs is never read.
    GroupDNSMap groups;
    groups[4].resolver = "sctp://x";
    NodeDNS dns({}, groups);
    std::vector<json> outs = {json{{"server", "x.example"}}};
    // The outbound belongs to group 5 and the faulty resolver to group 4, so apply never parses
    // it.
    EXPECT_TRUE(dns.apply(outs, {5}));
  }
}

TEST(NodeDNS, LaterHostsListForTheSameNameWins) {
  GroupDNSMap groups;
  groups[1].hosts["h.example"] = {"10.0.0.1"};
  groups[2].hosts["h.example"] = {"10.0.0.2"};
  NodeDNS dns({}, groups);
  std::vector<json> outs = {json{{"server", "h.example"}}, json{{"server", "h.example"}}};
  ASSERT_TRUE(dns.apply(outs, {1, 2}));
  auto servers = dns.dnsServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["predefined"], (json{{"h.example", {"10.0.0.2"}}}));
}

TEST(NodeOverrideCounts, CountsNodesAndListsThreeNames) {
  const std::vector<store::DNSOverride> overrides = {
      withServer({"sub.example"}, "1.1.1.1"),
      withIPs({"fixed.example"}, {"10.0.0.1"}),
      withServer({"never.example"}, "1.1.1.1"),
  };
  // Nodes 1 to 5 fall under sub.example. Node 3 repeats a name, node 4 matches once normalised,
  // and node 5 brings a fourth name that is counted but not listed. Node 7 has no name, so it is
  // not counted although its address equals the fixed one.
  std::vector<store::Profile> nodes = {
      node(1, 1, "a.sub.example"),  node(2, 1, "b.sub.example"), node(3, 1, "a.sub.example"),
      node(4, 1, "C.sub.example."), node(5, 1, "d.sub.example"), node(6, 1, "fixed.example"),
      node(7, 1, "10.0.0.1"),
  };
  store::Profile chain;
  chain.id = 8;
  chain.type = "chain";
  nodes.push_back(chain);  // no outbound: skipped

  auto counts = NodeOverrideCounts(overrides, nodes);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0], (OverrideHits{5, {"a.sub.example", "b.sub.example", "c.sub.example"}}));
  EXPECT_EQ(counts[1], (OverrideHits{1, {"fixed.example"}}));
  // An override that catches nothing still gets an entry, which keeps the results in step with the
  // overrides.
  EXPECT_EQ(counts[2], (OverrideHits{0, {}}));

  common::JsonWriter w;
  writeJson(w, counts[2]);
  // result() is called on the moved writer, so w is not used after this.
  EXPECT_EQ(std::move(w).result().value(), R"({"count":0,"names":[]})");

  // The domain itself counts as under the override, and the caught names keep the order in which
  // the servers were given.
  auto hits = NodeOverrideHits(overrides, {"x.sub.example", "fixed.example", "sub.example", "1.2.3.4"});
  EXPECT_EQ(hits, (std::vector<Strings>{{"x.sub.example", "sub.example"}, {"fixed.example"}, {}}));
}

TEST(NodeResolver, Table) {
  const std::vector<store::DNSOverride> overrides = {withServer({"ovr.example"}, "1.1.1.1")};
  GroupDNSMap groups;
  groups[1].resolver = "1.1.1.1";
  groups[2].hosts["h.example"] = {"10.0.0.1"};
  // An entry without a valid address must count as no entry, so bad.example gets an empty answer.
  groups[2].hosts["bad.example"] = {"x"};
  groups[3].remote = "1.1.1.1";
  struct Case {
    std::string server;
    std::int64_t group;
    std::string want;
  };
  // The first row would be "subscription" by its group alone, so it shows that overrides come
  // first. Group 3 has only a remote DNS and group 9 does not exist; both give nothing. The last
  // row is an address, for which group 1's resolver does not matter.
  const std::vector<Case> cases = {
      {"a.ovr.example", 1, "override"},
      {"x.example", 1, "subscription"},
      {"h.example", 2, "subscription"},
      {"bad.example", 2, ""},
      {"x.example", 2, ""},
      {"x.example", 3, ""},
      {"x.example", 9, ""},
      {"10.0.0.1", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeResolver(overrides, groups, c.server, c.group), c.want) << c.server << " " << c.group;
  }
}

}  // namespace
}  // namespace corvane::config
