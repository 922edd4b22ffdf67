/*
 * Small factories build store records in memory and layer on each other: the plain node factories
 * fill a JSON outbound and pass it to profile, which wraps it as a shared constant tree, and the
 * with* functions copy that tree, add one key and put the copy in its place. lookup turns a list
 * of such nodes into the by-id function an Input carries. randomInput draws a whole Input out of
 * the same pieces. Its draws all come from the caller's generator, so adding or moving one changes
 * the choices after it for a given seed.
 */
#pragma once
// Records and inputs shared by the builder's tests: stored nodes of the
// common kinds, rules, overrides and policy groups, a plugin relay that opens
// nothing, and random inputs for the lint test. Used only by *_test.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "config/input.h"
#include "config/rules.h"
#include "gost/relay.h"
#include "i18n/embedded.h"
#include "i18n/i18n.h"
#include "store/policy.h"
#include "store/profiles.h"
#include "store/routing.h"
#include "store/settings.h"

namespace corvane::config::testsupport {

using common::json;

// ---- Language --------------------------------------------------------------

// Switches the process's translator to English for one test and back to
// simplified Chinese at its end. In simplified Chinese T returns its source,
// so only another language shows that a text went through T when it was made.
class English {
 public:
  // A failed Init marks the test as failed but lets it run on, and the language is switched either
  // way. The ASSERT macros return from the function they stand in, which a constructor does not
  // allow.
  English() {
    if (auto st = i18n::Init(i18n::embeddedDictionary(), i18n::embeddedTable()); !st) {
      ADD_FAILURE() << st.error().message();
    }
    i18n::SetLang("en");
  }
  // Goes back to a fixed language, not to the one found at the start, so when two of these are
  // nested the end of the inner one also ends English for the outer one.
  ~English() { i18n::SetLang("zh-CN"); }
  // A copy would switch the language back at its own end, while the first object is still in use.
  English(const English&) = delete;
  English& operator=(const English&) = delete;
};

// ---- Records ---------------------------------------------------------------

inline store::Settings settings(std::string mode) {
  store::Settings s = store::DefaultSettings();
  s.routeMode = std::move(mode);
  // Runs after the mode is set, so defaults are filled in around the mode the test asked for.
  s.fillDefaults();
  return s;
}

// For kinds that carry their values directly. The items stay empty, as they belong to setRule.
inline store::Rule rule(std::string kind, std::vector<std::string> values, std::string target, bool disabled = false) {
  store::Rule r;
  r.kind = std::move(kind);
  r.values = std::move(values);
  r.target = std::move(target);
  r.disabled = disabled;
  return r;
}

// The reverse of rule: the conditions go into items, each with a kind of its own, and values stays
// empty.
inline store::Rule setRule(std::vector<store::RuleItem> items, std::string target) {
  store::Rule r;
  r.kind = "set";
  r.items = std::move(items);
  r.target = std::move(target);
  return r;
}

// Answers come from a server here, so ips is left empty. fixed fills ips and leaves the server
// unset.
inline store::DNSOverride override(std::vector<std::string> domains, std::string server, bool viaProxy = false) {
  store::DNSOverride o;
  o.domains = std::move(domains);
  o.server = std::move(server);
  o.viaProxy = viaProxy;
  return o;
}

inline store::DNSOverride fixed(std::vector<std::string> domains, std::vector<std::string> ips) {
  store::DNSOverride o;
  o.domains = std::move(domains);
  o.ips = std::move(ips);
  return o;
}

// selected is a node id, and the default 0 matches no node, since the nodes here are numbered from
// 1. Membership is not part of the record: randomInput puts the members beside it in PolicyInput.
inline store::Policy policy(std::int64_t id, std::string name, std::string mode, std::int64_t selected = 0) {
  store::Policy p;
  p.id = id;
  p.name = std::move(name);
  p.match = "manual";
  p.mode = std::move(mode);
  p.selected = selected;
  return p;
}

inline store::Profile profile(std::int64_t id, std::int64_t group, std::string name, json outbound) {
  store::Profile p;
  p.id = id;
  p.groupId = group;
  p.name = std::move(name);
  // Read before the next line moves the outbound away. The record's type thus agrees with the
  // tree, and an outbound without a type gives an empty one.
  p.type = outbound.value("type", "");
  p.outbound = std::make_shared<const json>(std::move(outbound));
  return p;
}

// All but the server is fixed in the outbound, so two of these nodes with the same server have
// equal trees whatever their ids and names.
inline store::Profile vless(std::int64_t id, std::int64_t group, std::string name, std::string server) {
  json o = {{"type", "vless"},
            {"server", server},
            {"server_port", 443},
            {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
            {"tls", {{"enabled", true}, {"server_name", "www.example.com"}}}};
  return profile(id, group, std::move(name), std::move(o));
}

inline store::Profile trojan(std::int64_t id, std::int64_t group, std::string name, std::string server) {
  json o = {{"type", "trojan"}, {"server", server}, {"server_port", 443}, {"password", "trojan-pass"}};
  return profile(id, group, std::move(name), std::move(o));
}

// The one type that randomOutbound gives a plugin, so it is the natural base for withGost.
inline store::Profile shadowsocks(std::int64_t id, std::int64_t group, std::string name, std::string server) {
  json o = {{"type", "shadowsocks"},
            {"server", server},
            {"server_port", 8388},
            {"method", "aes-128-gcm"},
            {"password", "ss-pass"}};
  return profile(id, group, std::move(name), std::move(o));
}

inline store::Profile wireguard(std::int64_t id, std::int64_t group, std::string name, std::string server) {
  json o = {{"type", "wireguard"},
            {"server", server},
            {"server_port", 51820},
            {"private_key", "wg-private"},
            {"peer_public_key", "wg-public"},
            {"local_address", {"10.7.0.2/32"}}};
  return profile(id, group, std::move(name), std::move(o));
}

inline store::Profile socks(std::int64_t id, std::int64_t group, std::string name, std::string server) {
  json o = {{"type", "socks"}, {"server", server}, {"server_port", 1080}};
  return profile(id, group, std::move(name), std::move(o));
}

inline store::Profile withVia(store::Profile p, std::string viaServer) {
  // The stored tree is constant and may be shared with other copies of the profile, so the change
  // is made on a copy and the pointer replaced. An earlier corvane_via is overwritten, while other
  // keys stay, so the with* functions can be combined.
  json o = *p.outbound.tree();
  o["corvane_via"] = json{{"type", "socks"}, {"server", std::move(viaServer)}, {"server_port", 1080}};
  p.outbound = std::make_shared<const json>(std::move(o));
  return p;
}

inline store::Profile withShadowTLS(store::Profile p) {
  json o = *p.outbound.tree();
  o["shadowtls"] =
      json{{"version", 3}, {"password", "stls-pass"}, {"server_name", "cdn.example"}, {"fingerprint", "chrome"}};
  p.outbound = std::make_shared<const json>(std::move(o));
  return p;
}

inline store::Profile withGost(store::Profile p) {
  json o = *p.outbound.tree();
  o["gost"] = json{{"host", "cdn.example"}, {"path", "/ws"}, {"tls", true}};
  p.outbound = std::make_shared<const json>(std::move(o));
  return p;
}

// Sets no outbound: a chain has only the ids of its members, in the order given, and they become
// nodes through a MemberLookup.
inline store::Profile chainOf(std::int64_t id, std::int64_t group, std::string name, std::vector<std::int64_t> ids) {
  store::Profile p;
  p.id = id;
  p.groupId = group;
  p.name = std::move(name);
  p.type = "chain";
  p.chain = std::move(ids);
  return p;
}

// A chain with one member: never expands.
inline store::Profile brokenChain(std::int64_t id, std::string name) { return chainOf(id, 1, std::move(name), {id}); }

inline MemberLookup lookup(std::vector<store::Profile> nodes) {
  // The function owns its list, so it may outlive the caller's vector and does not see later
  // changes to it. The first node with the id wins, and an unknown id gives nullopt.
  return [nodes = std::move(nodes)](std::int64_t id) -> std::optional<store::Profile> {
    for (const auto& n : nodes) {
      if (n.id == id) return n;
    }
    return std::nullopt;
  };
}

// ---- Plugin relay ----------------------------------------------------------

// Hands out listeners gost0, gost1... on ports from 41000 without opening any.
class FakeRelay : public gost::Relay {
 public:
  // Lies below the listener ports, which start at 41000, so a test can tell the two apart.
  int socksPort() const override { return 40000; }
  const std::string& password() const override { return password_; }
  [[nodiscard]] common::Result<gost::Listener> add(std::string_view server, const json&) override {
    // Recorded before the number is taken, so the number is the size less one: the first call
    // gives gost0 on 41000, the third gost2 on 41002. Asking twice for one server gives two
    // listeners.
    servers.emplace_back(server);
    int n = static_cast<int>(servers.size()) - 1;
    return gost::Listener{"gost" + std::to_string(n), 41000 + n};
  }
  void close() override {}

  // The servers asked for, in call order. The index of an entry is the number in its listener's
  // name, and close leaves the list as it is.
  std::vector<std::string> servers;

 private:
  // A member because password() returns a reference, which must stay valid while the relay lives.
  std::string password_ = "fedcba9876543210fedcba9876543210";
};

// Each call of the starter returns the same relay, so numbering runs on across starts, and a test
// that keeps its own pointer can read servers afterwards.
inline gost::RelayStarter starter(std::shared_ptr<FakeRelay> relay) {
  return [relay]() -> common::Result<std::shared_ptr<gost::Relay>> { return std::shared_ptr<gost::Relay>(relay); };
}

// For tests that need no look at the relay, which is then owned by the starter and whoever it was
// handed to.
inline gost::RelayStarter fakeRelay() { return starter(std::make_shared<FakeRelay>()); }

// ---- Random inputs ---------------------------------------------------------

class Random {
 public:
  // Holds a reference, so draws advance the caller's generator and a second randomInput on it
  // continues the sequence. The generator must outlive this object.
  explicit Random(std::mt19937_64& rng) : rng_(rng) {}
  // Gives 0 to n - 1 for one draw. n must be above zero, as the remainder by zero is undefined.
  // Unlike the standard distributions, whose results differ between libraries, a remainder of this
  // engine's output is the same everywhere.
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  // chance(15) holds for the draws 0 to 14 out of 0 to 99.
  bool chance(int percent) { return below(100) < percent; }
  template <class T>
  const T& of(const std::vector<T>& list) {
    // The list must not be empty, or below would be called with 0. The result refers into the
    // list.
    return list[static_cast<std::size_t>(below(static_cast<int>(list.size())))];
  }

 private:
  std::mt19937_64& rng_;
};

inline std::string randomTarget(Random& r, int nodes, const std::vector<std::int64_t>& policies) {
  switch (r.below(6)) {
    case 0: return "direct";
    case 1: return "block";
    case 2: return "proxy";
    // Two ids past the last node are possible: with 3 nodes the draw gives 1 to 5, and 4 and 5
    // name no node.
    case 3: return "node:" + std::to_string(1 + r.below(nodes + 2));
    // Policies are numbered from 100, so policy:99 names none. The check also keeps an empty list
    // away from of.
    case 4: return policies.empty() ? "policy:99" : "policy:" + std::to_string(r.of(policies));
    default: return "";
  }
}

inline store::RuleItem randomItem(Random& r) {
  using V = std::vector<std::string>;
  // Some entries are meant to be partly unusable, such as the port x80 among good ones. A kind
  // listed more often is drawn more often: geosite has 3 of the 16 entries.
  static const std::vector<std::pair<std::string, V>> pool = {
      {"geosite", {"cn"}},
      {"geosite", {"openai", "google"}},
      {"geosite", {"category-ai-!cn"}},
      {"geoip", {"cn"}},
      {"geoip", {"jp"}},
      {"suffix", {"a.example", "corp.example"}},
      {"domain", {"exact.example"}},
      {"keyword", {"track"}},
      {"regex", {"^ad[0-9]+\\."}},
      {"cidr", {"10.0.0.0/8", "2001:db8::/32"}},
      {"process", {"game.exe"}},
      {"package", {"com.example.app"}},
      {"port", {"443", "1000-2000", "x80"}},
      {"network", {"udp"}},
      {"srcip", {"192.168.0.0/16"}},
      {"url", {"https://rules.example/list.srs"}},
  };
  const auto& [kind, values] = r.of(pool);
  return store::RuleItem{kind, values};
}

inline json randomOutbound(Random& r, int depth) {
  // Covers the spellings a server can have: upper case with a trailing dot, a bracketed IPv6
  // address, and names such as node.corp.example that the DNS overrides drawn later also cover.
  static const std::vector<std::string> servers = {"a.example", "B.example.",    "node.corp.example",
                                                   "192.0.2.1", "[2001:db8::1]", "fixed.example"};
  json o;
  switch (r.below(5)) {
    // Only the outbound is wanted, so id, group and name are blank. The tree is copied within the
    // statement, before the temporary profile that owns it is gone.
    case 0: o = *vless(0, 0, "", r.of(servers)).outbound.tree(); break;
    case 1: o = *trojan(0, 0, "", r.of(servers)).outbound.tree(); break;
    case 2: o = *shadowsocks(0, 0, "", r.of(servers)).outbound.tree(); break;
    case 3: o = *socks(0, 0, "", r.of(servers)).outbound.tree(); break;
    default: o = *wireguard(0, 0, "", r.of(servers)).outbound.tree(); break;
  }
  // The same port as a floating-point number, a form JSON input may have.
  if (r.chance(15)) o["server_port"] = 443.0;
  // Levels nest inside each other. The outermost call has depth 0 and depth 6 adds nothing more,
  // so there are at most seven outbounds, one within the next.
  if (depth < 6 && r.chance(25)) o["corvane_via"] = randomOutbound(r, depth + 1);
  if (r.chance(15)) o["shadowtls"] = json{{"version", 3}, {"password", "p"}, {"server_name", "cdn.example"}};
  // The plugin exists only for Shadowsocks.
  if (o["type"] == "shadowsocks" && r.chance(30)) o["gost"] = json{{"host", "cdn.example"}};
  if (r.chance(10)) o["detour"] = "direct";  // kept on a node without levels, dropped on levels
  return o;
}

// Random settings and nodes, with missing rule sets skipped (only those in
// dir exist).
inline Input randomInput(std::mt19937_64& rng, const std::string& dir) {
  Random r(rng);
  Input in;
  in.ClashAPI = "127.0.0.1:9090";
  in.Secret = "0123456789abcdef0123456789abcdef";
  in.RuleSetDir = dir;
  in.SkipMissingRuleSets = true;

  // Nodes: plain ones with levels, ShadowTLS and plugins, and chains (some
  // broken), with names that collide with each other and with fixed tags.
  static const std::vector<std::string> names = {
      "A", "A", "proxy", "direct", "", " ", "tvk-step:rule:1", "B #3", "香港 01", "node-1", "tvk-step:ads:0"};
  // 0 to 8 nodes, numbered 1 to count, the range randomTarget counts on.
  const int count = r.below(9);
  std::vector<store::Profile> nodes;
  for (int i = 1; i <= count; ++i) {
    const std::int64_t group = 1 + r.below(3);
    // The first two nodes are never chains, so a chain has at least two plain nodes it can name.
    if (i > 2 && r.chance(20)) {
      std::vector<std::int64_t> ids;
      // Mostly 2 to 4 members, but sometimes 0 to 9, which brings in empty, single and long
      // chains.
      const int n = r.chance(15) ? r.below(10) : 2 + r.below(3);
      // An id may repeat, be the chain's own, name another chain or, at count + 1, name nothing.
      for (int k = 0; k < n; ++k) ids.push_back(1 + r.below(count + 1));
      nodes.push_back(chainOf(i, group, r.of(names), ids));
    } else {
      nodes.push_back(profile(i, group, r.of(names), randomOutbound(r, 0)));
    }
  }
  // Gets a copy, since nodes is still needed below. It knows every node, including those left out
  // of in.Nodes.
  in.Member = lookup(nodes);
  if (!nodes.empty() && r.chance(85)) {
    in.Node = r.of(nodes);
    for (const auto& n : nodes) {
      // Drawn for each node alone, so the chosen in.Node may be absent from in.Nodes.
      if (r.chance(60)) in.Nodes.push_back(n);
    }
  }

  std::vector<std::int64_t> policyIds;
  static const std::vector<std::string> modes = {"select", "auto", "speed", "fallback"};
  const int policies = r.below(4);
  for (int k = 0; k < policies; ++k) {
    PolicyInput pi;
    // The selected node is drawn from all nodes, so it may be no member of this policy. Without
    // nodes it is 0, which also avoids below(0).
    pi.Policy = policy(100 + k, r.of(names), r.of(modes), nodes.empty() ? 0 : 1 + r.below(count));
    // From -10 to 2989, so negative and zero intervals occur as well.
    pi.Policy.interval = r.below(3000) - 10;
    for (const auto& n : nodes) {
      if (r.chance(50)) pi.Members.push_back(n);
    }
    // Taken before pi is moved into the list.
    policyIds.push_back(pi.Policy.id);
    in.Policies.push_back(std::move(pi));
  }
  if (!policyIds.empty() && r.chance(40)) in.Main = r.of(policyIds);

  store::Settings s = store::DefaultSettings();
  // rule stands twice, so it comes up in half of the draws.
  static const std::vector<std::string> routeModes = {"global", "rule", "rule", "direct"};
  s.routeMode = r.of(routeModes);
  s.blockAds = r.chance(50);
  static const std::vector<std::string> adSources = {"", "anti-ad", "awavenue", "nonsense"};
  s.adBlockSource = r.of(adSources);
  s.sniff = r.chance(50);
  s.allowLan = r.chance(30);
  s.tunEnabled = r.chance(50);
  s.tunFakeIp = r.chance(60);
  s.tunStrictRoute = r.chance(50);
  s.enableIpv6 = r.chance(50);
  s.findProcess = r.chance(20);
  static const std::vector<std::string> bypass = {"smart", "direct", "remote"};
  s.bypassResolve = r.of(bypass);
  // Mixes prefixes and bare addresses with lines that need care: junk, a note, an address with a
  // zone, and a prefix with host bits set.
  static const std::vector<std::string> excludeLines = {"10.0.0.0/8",   "192.168.1.1", "junk",      "2001:db8::1",
                                                        "fe80::1%eth0", "# note",      "10.0.0.1/8"};
  // Counting down draws the length once. A draw in the loop condition would be repeated on each
  // round.
  for (int k = r.below(4); k > 0; --k) s.tunExclude += r.of(excludeLines) + "\n";
  static const std::vector<std::string> remotes = {"https://1.1.1.1/dns-query", "tls://dns.example", "local",
                                                   "8.8.8.8:53"};
  s.remoteDns = r.of(remotes);
  s.directDns = r.chance(50) ? "223.5.5.5" : "https://dns.alidns.com/dns-query";
  // Needs policyIds complete, so the policies are drawn before the settings.
  s.finalTarget = randomTarget(r, count, policyIds);
  for (auto& sc : s.scenes) {
    sc.enabled = r.chance(50);
    sc.target = randomTarget(r, count, policyIds);
  }
  for (int k = r.below(9); k > 0; --k) {
    store::Rule rule;
    if (r.chance(30)) {
      rule.kind = "set";
      for (int n = 1 + r.below(3); n > 0; --n) rule.items.push_back(randomItem(r));
    } else {
      store::RuleItem item = randomItem(r);
      // A url entry is used only inside a set, so a plain rule keeps its value under the kind
      // suffix.
      if (item.kind == "url") item.kind = "suffix";
      rule.kind = item.kind;
      rule.values = item.values;
    }
    rule.target = randomTarget(r, count, policyIds);
    rule.disabled = r.chance(10);
    s.rules.push_back(std::move(rule));
  }
  static const std::vector<std::string> overrideServers = {
      "1.1.1.1", "tls://dns.example", "https://dns.example/q", "local", "", "h3://dns.example"};
  static const std::vector<std::string> overrideDomains = {"example", "a.example", "corp.example", "fixed.example",
                                                           "*.B.example."};
  for (int k = r.below(4); k > 0; --k) {
    store::DNSOverride o;
    o.domains = {r.of(overrideDomains)};
    // An override gets either fixed addresses, at times an unreadable one, or a server, which may
    // be empty.
    if (r.chance(40)) {
      o.ips = {r.chance(70) ? "10.0.0.1" : "bad"};
    } else {
      o.server = r.of(overrideServers);
    }
    o.viaProxy = r.chance(50);
    o.disabled = r.chance(15);
    s.dnsOverrides.push_back(std::move(o));
  }
  s.fillDefaults();
  in.Settings = std::move(s);
  // Reads in.Member and in.Settings, so both must be set by now. s itself has been moved from.
  in.Pinned = PinnedNodes(in.Member, in.Settings);

  // The same three group numbers the nodes were given. A skipped group has no entry at all, while
  // another may have an entry with nothing set.
  for (std::int64_t g = 1; g <= 3; ++g) {
    if (r.chance(40)) continue;
    store::GroupDNS dns;
    if (r.chance(50)) dns.resolver = r.chance(50) ? "223.5.5.5" : "https://dns.sub.example/dns-query";
    if (r.chance(40)) dns.remote = "1.1.1.1";
    if (r.chance(40)) dns.hosts["a.example"] = {r.chance(70) ? "10.0.0.7" : "bad"};
    in.GroupDNS[g] = std::move(dns);
  }
  if (r.chance(50)) in.Probe = Probe{21000, "probe", "probe-pass"};
  return in;
}

}  // namespace corvane::config::testsupport
