/*
 * Decides which DNS server resolves each node's server name. Overrides are compiled into cleaned
 * views and matched first; then come the group's fixed addresses and last its resolver. Applying
 * this to the outbounds writes the chosen tags and at the same time collects the servers and
 * addresses behind them, so the server list is complete only afterwards. The front end's questions
 * use the same matching but build no servers.
 */
#include "config/node_dns.h"

#include <set>
#include <utility>

#include "common/format.h"
#include "common/ip.h"
#include "common/text.h"
#include "config/dns.h"
#include "i18n/i18n.h"

namespace corvane::config {

namespace {

using common::json;

bool isIP(std::string_view text) { return common::parseAddr(text).has_value(); }

// Strips brackets of either kind and in any number from both ends, so "[2001:db8::1]" can be
// tested as an address. The result is a view into the argument's text.
std::string_view withoutBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// Makes one view per override, disabled ones included, so an index into the views is also an index
// into the overrides. resolverFor and NodeOverrideHits rely on that.
std::vector<OverrideView> compile(const std::vector<store::DNSOverride>& overrides) {
  std::vector<OverrideView> out;
  out.reserve(overrides.size());
  for (const auto& o : overrides) {
    OverrideView c;
    c.domains = cleanDomains(o.domains);
    c.ips = validIPs(o.ips);
    // An override with an ips list (even one without a valid entry) is a
    // fixed-address override and never reaches its server.
    c.hasServer = o.ips.empty() && !common::trimSpace(o.server).empty();
    c.disabled = o.disabled;
    out.push_back(std::move(c));
  }
  return out;
}

bool listed(const std::vector<std::string>& domains, std::string_view name) {
  for (const auto& d : domains) {
    if (d == name) return true;
  }
  return false;
}

bool under(const std::vector<std::string>& domains, std::string_view name) {
  for (const auto& d : domains) {
    if (name == d) return true;
    // The size test keeps the index from wrapping below zero. The dot test keeps "badexample.com"
    // (14 characters) out of "example.com" (11): the character at 14 - 11 - 1 = 2 is "d", not a
    // dot.
    if (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

// Two passes, so a fixed-address override wins even when a server override stands before it;
// within a pass the lowest index wins. An override whose ips are all invalid fails both passes, as
// it has neither addresses nor hasServer.
int catching(const std::vector<OverrideView>& list, std::string_view name) {
  if (name.empty()) return -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const OverrideView& c = list[i];
    if (!c.disabled && !c.ips.empty() && listed(c.domains, name)) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const OverrideView& c = list[i];
    if (!c.disabled && c.hasServer && under(c.domains, name)) return static_cast<int>(i);
  }
  return -1;
}

// The group's valid fixed addresses for the name; empty when none.
std::vector<std::string> groupHosts(const GroupDNSMap& groups, std::int64_t group, const std::string& name) {
  auto g = groups.find(group);
  if (g == groups.end()) return {};
  auto h = g->second.hosts.find(name);
  if (h == g->second.hosts.end()) return {};
  // The texts are checked here, so a list with no valid address counts as no list and the caller
  // goes on to the group's resolver.
  return validIPs(h->second);
}

// The pointer leads into the map and holds only as long as that entry does.
const store::GroupDNS* groupOf(const GroupDNSMap& groups, std::int64_t group) {
  auto g = groups.find(group);
  return g == groups.end() ? nullptr : &g->second;
}

}  // namespace

std::string ServerName(std::string_view server) {
  std::string_view s = common::trimSpace(server);
  if (s.ends_with('.')) s.remove_suffix(1);
  std::string name = common::toLower(s);
  // Brackets are ignored for the address test only; a name that is not an address is returned with
  // them.
  if (isIP(withoutBrackets(name))) return {};
  return name;
}

std::string serverNameOf(const json& outbound) {
  if (!outbound.is_object()) return {};
  auto it = outbound.find("server");
  if (it == outbound.end() || !it->is_string()) return {};
  return ServerName(it->get_ref<const std::string&>());
}

std::vector<std::string> validIPs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    auto ip = common::parseAddr(common::trimSpace(t));
    if (ip) out.push_back(ip->toString());
  }
  return out;
}

// A DNS server given by name must itself be looked up first, hence the resolver. Values that need
// none, or have no usable host text, are left untouched.
void directResolver(json& server) {
  if (!server.is_object()) return;
  auto type = server.find("type");
  if (type != server.end() && type->is_string() && type->get_ref<const std::string&>() == "local") return;
  auto host = server.find("server");
  if (host == server.end() || !host->is_string()) return;
  const auto& text = host->get_ref<const std::string&>();
  if (text.empty() || isIP(text)) return;
  server["domain_resolver"] = kDnsDirect;
}

// Compiles the whole list on each call; for many names, compile once as NodeDNS and
// NodeOverrideHits do.
int overrideFor(const std::vector<store::DNSOverride>& overrides, std::string_view name) {
  return catching(compile(overrides), name);
}

// ---- NodeDNS ---------------------------------------------------------------

NodeDNS::NodeDNS(std::vector<store::DNSOverride> overrides, GroupDNSMap groups)
    : overrides_(std::move(overrides)), views_(compile(overrides_)), groups_(std::move(groups)) {}

// Returns the tag to use, or an empty text when the default applies. Servers are parsed on first
// use, so a text that cannot be read fails only when some node needs it.
common::Result<std::string> NodeDNS::resolverFor(const std::string& name, std::int64_t group) {
  const int at = catching(views_, name);
  if (at >= 0) {
    const OverrideView& c = views_[at];
    if (!c.ips.empty()) {
      // Replaces any addresses stored for this name: the hosts server has one entry per name, so
      // the last list applies to all nodes that share it.
      hosts_[name] = c.ips;
      return std::string(kDnsNodeHosts);
    }
    // The index counts from 0 and the tag from 1: index 1 gives "dns-node-2". Disabled overrides
    // keep their number.
    std::string tag = std::string(kDnsNodePrefix) + std::to_string(at + 1);
    if (!servers_.contains(tag)) {
      auto s = parseDNS(overrides_[at].server, tag);
      if (!s) {
        // front() is valid here because catching matched one of these domains, so the list is not
        // empty.
        return common::fail(common::errorf(i18n::T("DNS 复写（%s）: %w"), c.domains.front(), s.error()));
      }
      // Node servers are never resolved through the proxy, whatever
      // viaProxy says: the proxy needs them first.
      directResolver(*s);
      servers_.emplace(tag, std::move(*s));
    }
    return tag;
  }

  if (auto ips = groupHosts(groups_, group, name); !ips.empty()) {
    hosts_[name] = std::move(ips);
    return std::string(kDnsNodeHosts);
  }
  const store::GroupDNS* g = groupOf(groups_, group);
  // The empty tag tells apply to leave the outbound as it is.
  if (!g || g->resolver.empty()) return std::string();
  std::string tag = std::string(kDnsSubPrefix) + std::to_string(group);
  if (!servers_.contains(tag)) {
    auto s = parseDNS(g->resolver, tag);
    if (!s) return common::fail(common::errorf(i18n::T("订阅专属 DNS: %w"), s.error()));
    directResolver(*s);
    servers_.emplace(tag, std::move(*s));
  }
  return tag;
}

// Works through the outbounds in order and stops at the first error; those before it keep the
// domain_resolver already set.
common::Status NodeDNS::apply(std::vector<json>& outbounds, const std::vector<std::int64_t>& groups) {
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    std::string name = serverNameOf(outbounds[i]);
    if (name.empty()) continue;
    // An outbound beyond the end of groups is treated as group 0.
    std::int64_t group = i < groups.size() ? groups[i] : 0;
    auto resolver = resolverFor(name, group);
    if (!resolver) return common::fail(resolver.error());
    if (!resolver->empty()) outbounds[i]["domain_resolver"] = *resolver;
  }
  return common::ok();
}

std::vector<json> NodeDNS::dnsServers() const {
  std::vector<json> out;
  out.reserve(servers_.size() + 1);
  for (const auto& [tag, server] : servers_) out.push_back(server);  // std::map: byte order of tags
  // resolverFor hands out this tag only after storing addresses, so an outbound never names a
  // hosts server that is missing here.
  if (!hosts_.empty()) {
    json predefined = json::object();
    for (const auto& [name, ips] : hosts_) predefined[name] = ips;
    json hosts = json::object();
    hosts["type"] = "hosts";
    hosts["tag"] = kDnsNodeHosts;
    hosts["predefined"] = std::move(predefined);
    out.push_back(std::move(hosts));
  }
  return out;
}

// ---- Questions of the front end -------------------------------------------

std::vector<std::vector<std::string>> NodeOverrideHits(const std::vector<store::DNSOverride>& overrides,
                                                       const std::vector<std::string>& servers) {
  const std::vector<OverrideView> list = compile(overrides);
  std::vector<std::vector<std::string>> out(overrides.size());
  for (const auto& server : servers) {
    std::string name = ServerName(server);
    int at = catching(list, name);
    // An address gives an empty name and so -1, which keeps it out of every list.
    if (at >= 0) out[at].push_back(std::move(name));
  }
  return out;
}

void writeJson(common::JsonWriter& w, const OverrideHits& v) {
  w.beginObject();
  w.field("count", v.count);
  w.key("names");
  w.beginArray();
  for (const auto& n : v.names) w.string(n);
  w.endArray();
  w.endObject();
}

std::vector<OverrideHits> NodeOverrideCounts(const std::vector<store::DNSOverride>& overrides,
                                             const std::vector<store::Profile>& profiles) {
  std::vector<std::string> servers;
  for (const auto& p : profiles) {
    auto server = p.outbound.member("server");
    if (!server || !server->is_string()) continue;
    servers.push_back(std::move(server->get_ref<std::string&>()));
  }
  auto hits = NodeOverrideHits(overrides, servers);
  std::vector<OverrideHits> out;
  out.reserve(hits.size());
  for (auto& names : hits) {
    OverrideHits h;
    // Taken before the loop, so repeats count: a, b, a, c, d gives 5 with the names a, b, c.
    h.count = static_cast<std::int64_t>(names.size());
    std::set<std::string> seen;
    for (auto& n : names) {
      if (h.names.size() == 3) break;
      // The set stores a copy, so the name can be moved out afterwards.
      if (seen.insert(n).second) h.names.push_back(std::move(n));
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::string NodeResolver(const std::vector<store::DNSOverride>& overrides, const GroupDNSMap& groups,
                         std::string_view server, std::int64_t group) {
  std::string name = ServerName(server);
  if (name.empty()) return {};
  // Same order as resolverFor: an override hides whatever the group offers. The group's resolver
  // is not parsed here; it only has to be non-empty.
  if (overrideFor(overrides, name) >= 0) return "override";
  const store::GroupDNS* g = groupOf(groups, group);
  if (g && (!g->resolver.empty() || !groupHosts(groups, group, name).empty())) return "subscription";
  return {};
}

}  // namespace corvane::config
