/*
 * Checks the outbounds, detours, groups and reserved tags that Expand gives for plain nodes,
 * nested nodes and chains, and the values keepAlive fills in. Nodes are built in memory and chain
 * members come from a lookup over a vector, so no stored profiles are needed. The expected lists
 * are in dial order: where hops are linked, an entry's detour is the tag of the entry before it,
 * and "-" marks the one that dials directly.
 */
#include "config/expand.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/test_support.h"
#include "testing/result_matchers.h"

namespace corvane::config {
namespace {

using corvane::testing::Succeeded;

using common::json;
using Strings = std::vector<std::string>;

store::Profile node(std::int64_t id, std::int64_t group, std::string name, json outbound) {
  return testsupport::profile(id, group, std::move(name), std::move(outbound));
}

// The fixed id and group matter to the tests: group 9 must not show up in an expansion, which
// reports the members' groups, and id 100 is how a chain is found when it is listed as a member.
store::Profile chain(std::string name, std::vector<std::int64_t> members) {
  store::Profile p;
  p.id = 100;
  p.groupId = 9;
  p.name = std::move(name);
  p.type = "chain";
  p.chain = std::move(members);
  return p;
}

// Has no tag, detour or keep-alive values, so any of these in a result was added by the expansion
// or by the test.
json socks(std::string server) {
  json o = json::object();
  o["type"] = "socks";
  o["server"] = std::move(server);
  o["server_port"] = 1080;
  return o;
}

// A socks outbound on server s0 dialling through s1 ... s<depth>.
json nested(int depth) {
  // Built from the inside out: nested(2) starts with s2, wraps it in s1 and then in s0, giving
  // three levels, one more than the depth.
  json o = socks("s" + std::to_string(depth));
  for (int i = depth - 1; i >= 0; --i) {
    json outer = socks("s" + std::to_string(i));
    // Given to every level except the innermost. Expansion must drop it in favour of the hop tags,
    // so "stale" in a result means a stored detour leaked through.
    outer["detour"] = "stale";
    outer["corvane_via"] = std::move(o);
    o = std::move(outer);
  }
  return o;
}

// The lambda owns its copy of the nodes, so the lookup outlives the caller's vector. An unknown id
// gives nothing, as a deleted node would, and the first match wins when ids repeat.
MemberLookup lookup(std::vector<store::Profile> nodes) {
  return [nodes = std::move(nodes)](std::int64_t id) -> std::optional<store::Profile> {
    for (const auto& n : nodes) {
      if (n.id == id) return n;
    }
    return std::nullopt;
  };
}

// Lines up one key over the outbounds for comparison. A key that is present must hold text; a null
// or a number makes get throw.
Strings field(const std::vector<json>& outs, const std::string& key) {
  Strings out;
  for (const auto& o : outs) out.push_back(o.contains(key) ? o[key].get<std::string>() : "-");
  return out;
}

TEST(Expand, APlainNodeKeepsItsDetour) {
  json o = socks("a.example");
  o["detour"] = "up";
  // A value that is not a map means no dial-through, so the node stays a single outbound and keeps
  // "up". The key itself must still be gone from the result.
  o["corvane_via"] = "not a map";
  const store::Profile p = node(1, 4, "A", o);
  // The node's tag is already reserved, yet the result must be "T" and not "T'".
  UsedTags used = {"T"};
  auto got = Expand("T", {}, &used, p);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->outbounds.size(), 1u);
  EXPECT_EQ(got->outbounds[0], R"({"type": "socks", "tag": "T", "server": "a.example", "server_port": 1080,
      "detour": "up", "tcp_keep_alive": "15s", "tcp_keep_alive_interval": "30s"})"_json);
  EXPECT_EQ(got->groups, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(*p.outbound.tree(), o);  // the stored map is never written
}

TEST(Expand, SixLevelsGiveFiveOutbounds) {
  // Depth 5 makes six levels, s0 to s5. The deepest, s5, is cut, so s4 comes first and dials
  // directly although its stored map says "stale".
  const store::Profile p = node(1, 4, "A", nested(5));
  const json before = *p.outbound.tree();
  UsedTags used = {"T"};
  auto got = Expand("T", {}, &used, p);
  ASSERT_TRUE(got);
  EXPECT_EQ(field(got->outbounds, "tag"), (Strings{"T / 1", "T / 2", "T / 3", "T / 4", "T"}));
  EXPECT_EQ(field(got->outbounds, "server"), (Strings{"s4", "s3", "s2", "s1", "s0"}));
  EXPECT_EQ(field(got->outbounds, "detour"), (Strings{"-", "T / 1", "T / 2", "T / 3", "T / 4"}));
  for (const auto& o : got->outbounds) {
    EXPECT_FALSE(o.contains("corvane_via"));
    EXPECT_EQ(o["tcp_keep_alive"], "15s");
  }
  // The parentheses matter: this is five entries of group 4, while braces would make the two
  // entries 5 and 4.
  EXPECT_EQ(got->groups, (std::vector<std::int64_t>(5, 4)));
  EXPECT_EQ(used, (UsedTags{"T", "T / 1", "T / 2", "T / 3", "T / 4"}));
  EXPECT_EQ(*p.outbound.tree(), before);
}

TEST(Expand, TakenHopTagsGetPrimes) {
  // Both the plain hop tag and its first alternative are taken, so hop 1 needs two primes. "T / 2"
  // is free and stays unchanged.
  UsedTags used = {"T / 1", "T / 1'"};
  auto got = Expand("T", {}, &used, node(1, 4, "A", nested(2)));
  ASSERT_TRUE(got);
  EXPECT_EQ(field(got->outbounds, "tag"), (Strings{"T / 1''", "T / 2", "T"}));
  // The second hop must follow the renamed tag; the plain "T / 1" would point at some other
  // outbound.
  EXPECT_EQ(field(got->outbounds, "detour"), (Strings{"-", "T / 1''", "T / 2"}));
  // Without a set nothing is checked or recorded.
  auto free = Expand("T", {}, nullptr, node(1, 4, "A", nested(1)));
  ASSERT_TRUE(free);
  EXPECT_EQ(field(free->outbounds, "tag"), (Strings{"T / 1", "T"}));
}

TEST(Expand, ShadowTLSDetour) {
  // The node and its handshake each have a password, and the detour must take the one from the
  // shadowtls map. The stored "up" has to move to the detour, since the node itself will dial
  // through that.
  json o = R"({"type": "shadowsocks", "server": "st.example", "server_port": 443, "method": "aes-128-gcm",
               "password": "node-secret", "detour": "up",
               "shadowtls": {"version": 3, "password": "st-secret", "server_name": "sni.example",
                             "fingerprint": "Chrome"}})"_json;
  // The detour's tag is taken as well, so it gets a prime, and the node's detour below has to name
  // the renamed tag.
  UsedTags used = {"T", "T / shadowtls"};
  auto got = Expand("T", {}, &used, node(1, 4, "A", o));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->outbounds.size(), 2u);
  // The whole object is compared, which also shows that the ShadowTLS detour gets no keep-alive
  // values; the node checked below does. The fingerprint "Chrome" comes out in lower case.
  EXPECT_EQ(got->outbounds[0], R"({"type": "shadowtls", "tag": "T / shadowtls'", "server": "st.example",
      "server_port": 443, "version": 3, "password": "st-secret", "detour": "up",
      "tls": {"enabled": true, "server_name": "sni.example", "utls": {"enabled": true, "fingerprint": "chrome"}}})"_json);
  const json& n = got->outbounds[1];
  EXPECT_EQ(n["tag"], "T");
  EXPECT_EQ(n["detour"], "T / shadowtls'");
  EXPECT_FALSE(n.contains("shadowtls"));
  EXPECT_EQ(n["tcp_keep_alive"], "15s");
  EXPECT_EQ(got->groups, (std::vector<std::int64_t>{4, 4}));
  EXPECT_TRUE(used.contains("T / shadowtls'"));

  // Missing values are written as null; no name, fingerprint or password
  // leaves those out; a shadowtls value that is no map is no detour.
  json bare = R"({"type": "shadowsocks", "shadowtls": {"fingerprint": "none"}})"_json;
  got = Expand("B", {}, nullptr, node(2, 4, "B", bare));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outbounds[0], R"({"type": "shadowtls", "tag": "B / shadowtls", "server": null,
      "server_port": null, "version": null, "tls": {"enabled": true}})"_json);
  EXPECT_EQ(got->outbounds[1]["detour"], "B / shadowtls");
  json odd = R"({"type": "shadowsocks", "server": "x", "shadowtls": true})"_json;
  got = Expand("C", {}, nullptr, node(3, 4, "C", odd));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outbounds.size(), 1u);
}

TEST(Expand, ChainHopsDialThroughEachOther) {
  json st = R"({"type": "shadowsocks", "server": "b.example", "server_port": 443, "method": "aes-128-gcm",
                "password": "p", "detour": "dropped", "shadowtls": {"version": 3}})"_json;
  // Member A has two levels and B one, so there are three hops. B's handshake adds a fourth
  // outbound without taking a hop number: the tags run "C / 1", "C / 2", "C / shadowtls", "C".
  MemberLookup member = lookup({node(1, 11, "A", nested(1)), node(2, 22, "B", st)});
  UsedTags used = {"C"};
  auto got = Expand("C", member, &used, chain("C", {1, 2}));
  ASSERT_THAT(got, Succeeded());
  EXPECT_EQ(field(got->outbounds, "tag"), (Strings{"C / 1", "C / 2", "C / shadowtls", "C"}));
  EXPECT_EQ(field(got->outbounds, "server"), (Strings{"s1", "s0", "b.example", "b.example"}));
  // The member's own detour is dropped; the ShadowTLS detour dials the
  // previous hop and the node dials its detour.
  EXPECT_EQ(field(got->outbounds, "detour"), (Strings{"-", "C / 1", "C / 2", "C / shadowtls"}));
  // Groups follow the stored node an outbound came from: two levels of A, then B with its detour.
  // The chain's own group 9 is absent.
  EXPECT_EQ(got->groups, (std::vector<std::int64_t>{11, 11, 22, 22}));
}

TEST(Expand, ChainErrors) {
  std::vector<store::Profile> nodes;
  // Nine single-level nodes, enough to exceed the member limit without nesting.
  for (int i = 1; i <= 9; ++i) nodes.push_back(node(i, 1, "n", socks("s")));
  // Three levels in each of these nodes, so three of them stay within the member limit but make
  // nine hops.
  nodes.push_back(node(20, 1, "deep", nested(2)));
  nodes.push_back(node(21, 1, "deep", nested(2)));
  nodes.push_back(node(22, 1, "deep", nested(2)));
  // Found under id 100, which the chain helper gives to every chain.
  nodes.push_back(chain("inner", {1, 2}));
  MemberLookup member = lookup(nodes);

  struct Case {
    std::string name;
    std::vector<std::int64_t> members;
    // Kept per row so that one case can run with an empty lookup.
    MemberLookup lookup;
    std::int64_t hop;
    std::string message;
  } cases[] = {
      {"one member", {1}, member, 0, "链式代理“C”：需要 2 到 8 个节点"},
      {"nine members", {1, 2, 3, 4, 5, 6, 7, 8, 9}, member, 0, "链式代理“C”：需要 2 到 8 个节点"},
      {"nine hops", {20, 21, 22}, member, 0, "链式代理“C”：需要 2 到 8 个节点"},
      {"deleted member", {1, 99, 2}, member, 2, "链式代理“C”的第 2 跳：节点已不存在"},
      {"no lookup", {1, 2}, MemberLookup(), 1, "链式代理“C”的第 1 跳：节点已不存在"},
      {"chain in a chain", {1, 2, 100}, member, 3, "链式代理“C”的第 3 跳：不能是另一个链式代理"},
  };
  for (const auto& c : cases) {
    UsedTags used;
    auto got = Expand("C", c.lookup, &used, chain("C", c.members));
    // Must stop here on success, because the following lines read the error.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Chain, "C") << c.name;
    EXPECT_EQ(got.error().Hop, c.hop) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    common::Error e = got.error().error();
    EXPECT_TRUE(e.is(kChainErrorCode));
    EXPECT_EQ(e.message(), c.message);
  }
  // Eight hops are fine.
  auto eight = Expand("C", member, nullptr, chain("C", {20, 21, 1, 2}));
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->outbounds.size(), 8u);
}

TEST(KeepAlive, SkipsTypesWithoutConnections) {
  for (std::string type : {"wireguard", "selector", "urltest", "block", "dns"}) {
    json o = {{"type", type}};
    keepAlive(o);
    // The object must come back with its type and nothing else.
    EXPECT_EQ(o, json({{"type", type}})) << type;
  }
  // The two values are filled in separately: the node's own "5m" stays and only the missing
  // interval is added.
  json own = R"({"type": "vless", "tcp_keep_alive": "5m"})"_json;
  keepAlive(own);
  EXPECT_EQ(own, R"({"type": "vless", "tcp_keep_alive": "5m", "tcp_keep_alive_interval": "30s"})"_json);
  // An outbound without a type is not on the skip list, so it gets the values.
  json untyped = json::object();
  keepAlive(untyped);
  EXPECT_EQ(untyped["tcp_keep_alive"], "15s");
}

}  // namespace
}  // namespace corvane::config
