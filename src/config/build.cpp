/*
 * Turns one Input into the core's JSON document. Build first expands the settings into routing
 * entries and settles which rule sets they may use, then creates outbounds, DNS, inbounds and
 * route rules in that order, because the later parts need tags and servers that the earlier ones
 * produced. The entry list and the resolve flag are shared by the DNS and route sections, so both
 * must be final before either is written. The endpoint split and the plugin relay work on the
 * finished document.
 */
#include "config/build.h"
#include "config/lists.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/ip.h"
#include "common/text.h"
#include "config/ads.h"
#include "config/dns_section.h"
#include "config/node_dns.h"
#include "config/outbounds.h"
#include "config/rule_sets.h"
#include "config/rules.h"
#include "config/tags.h"
#include "gost/with_gost.h"
#include "i18n/i18n.h"
#include "ruleset/missing.h"
#include "ruleset/tags.h"
#include "store/routing.h"

namespace corvane::config {

namespace {

using common::json;

// Outbound types the core takes among its endpoints; fixed at compile time
// and only read.
constexpr std::string_view kEndpointTypes[] = {"wireguard"};

// Tolerates any JSON value: a non-object, or a map whose type is absent or not a string, is simply
// not an endpoint. withEndpoints depends on this, since it may be called on documents that Build
// did not make.
bool isEndpointType(const json& outbound) {
  if (!outbound.is_object()) return false;
  auto it = outbound.find("type");
  if (it == outbound.end() || !it->is_string()) return false;
  const auto& type = it->get_ref<const std::string&>();
  return std::find(std::begin(kEndpointTypes), std::end(kEndpointTypes), type) != std::end(kEndpointTypes);
}

// The mapping of stored targets to outbound tags for one build.
struct Targets {
  // The two maps are borrowed, not owned, and must outlive this object. They are dereferenced only
  // when hasNode is true.
  bool hasNode = false;
  const TagMap* nodes = nullptr;
  const TagMap* policies = nullptr;

  std::string operator()(std::string_view target) const {
    // An empty tag means "reject" to routeRules. This test comes before the node test so that
    // blocking still works in a run without a node, where other targets become direct.
    if (target == store::kTargetBlock) return {};
    if (target == store::kTargetDirect || !hasNode) return std::string(kDirectTag);
    // Id 0 is what any other text reads as: it names no record, even when
    // one (a placeholder node) carries it.
    if (std::int64_t id = store::TargetPolicy(target); id != 0) {
      if (auto p = policies->find(id); p != policies->end()) return p->second;
    }
    // A reference whose record was not built ends at the proxy selector. For example, "node:3"
    // with no node 3 in the map gives the proxy tag rather than a tag that no outbound carries.
    if (std::int64_t id = store::TargetNode(target); id != 0) {
      if (auto n = nodes->find(id); n != nodes->end()) return n->second;
    }
    return std::string(kProxyTag);
  }
};

json mixedInbound(const store::Settings& s) {
  json in = json::object();
  in["type"] = "mixed";
  in["tag"] = kMixedInbound;
  // allowLan overrides the configured listen address.
  in["listen"] = s.allowLan ? "::" : s.listenAddress;
  in["listen_port"] = s.mixedPort;
  return in;
}

json tunInbound(const store::Settings& s, const std::vector<std::string>& excluded) {
  json in = json::object();
  in["type"] = "tun";
  in["tag"] = kTunInbound;
  in["interface_name"] = kTunInterface;
  json address = json::array({"172.19.0.1/30"});
  if (s.enableIpv6) address.push_back("fdfe:dcba:9876::1/126");
  in["address"] = std::move(address);
  in["mtu"] = s.tunMtu;
  in["auto_route"] = true;
  in["strict_route"] = s.tunStrictRoute;
  in["stack"] = s.tunStack;
  // The key is written only when there is something to exclude; an empty list leaves it out.
  if (!excluded.empty()) in["route_exclude_address"] = textList(excluded);
  return in;
}

// Listens on loopback only and asks for the probe's own user name and password, so other local
// programs cannot use it without them.
json probeInbound(const Probe& p) {
  json user = json::object();
  user["username"] = p.User;
  user["password"] = p.Password;
  json in = json::object();
  in["type"] = "mixed";
  in["tag"] = kProbeInbound;
  in["listen"] = "127.0.0.1";
  in["listen_port"] = p.Port;
  in["users"] = json::array({std::move(user)});
  return in;
}

json stepSelector(const std::string& tag, const std::string& member) {
  json s = json::object();
  s["type"] = "selector";
  s["tag"] = tag;
  s["outbounds"] = json::array({member});
  return s;
}

json ruleSetEntry(std::string_view dir, const std::string& tag) {
  json e = json::object();
  e["type"] = "local";
  e["tag"] = tag;
  e["format"] = "binary";
  // u8string gives UTF-8 on each platform, while string() would use the native narrow encoding on
  // Windows and could spoil a non-ASCII folder name in the JSON.
  const std::u8string path = ruleset::ruleSetFile(dir, tag).u8string();
  e["path"] = std::string(path.begin(), path.end());
  return e;
}

bool matchesProcess(const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const Entry& e) { return !e.Processes().empty() || !e.Packages().empty(); });
}

// The route's final outbound: direct without a node or in direct mode, the
// final step's target in rule mode, the proxy selector otherwise.
std::string routeFinalTag(const store::Settings& s, bool hasNode, const Targets& targetTag) {
  if (s.routeMode == "direct" || !hasNode) return std::string(kDirectTag);
  if (s.routeMode == "rule") return targetTag(s.Final());
  return std::string(kProxyTag);
}

struct RouteRules {
  json rules = json::array();
  bool resolveWritten = false;  // the rule that resolves before IP steps
};

// The route's rules in order; each step that leads to an outbound gets its
// own selector, appended to outbounds.
RouteRules routeRules(const Input& in, const std::vector<Entry>& entries, bool resolve, const DNSSection& dns,
                      const Targets& targetTag, const CIDRList& excluded, json& outbounds) {
  // Order matters, as the core takes the first rule that fits. Probe traffic is decided before all
  // else so that user steps cannot divert it. Sniffing precedes the DNS hijack, which matches on
  // the protocol, and the private and excluded ranges go direct before any user step is tried.
  const store::Settings& s = in.Settings;
  const bool hasNode = in.Node.has_value();
  RouteRules out;
  json& rules = out.rules;
  if (in.Probe) {
    json r = json::object();
    r["inbound"] = kProbeInbound;
    r["outbound"] = s.routeMode == "direct" || !hasNode ? kDirectTag : kProxyTag;
    rules.push_back(std::move(r));
  }
  if (s.sniff) rules.push_back(json{{"action", "sniff"}});
  rules.push_back(json{{"protocol", "dns"}, {"action", "hijack-dns"}});
  for (const auto& r : dns.overrides.routeRules) rules.push_back(r);
  rules.push_back(json{{"ip_is_private", true}, {"outbound", kDirectTag}});
  if (!excluded.prefixes.empty()) {
    rules.push_back(json{{"ip_cidr", textList(excluded.prefixes)}, {"outbound", kDirectTag}});
  }

  bool& resolveWritten = out.resolveWritten;
  for (const auto& e : entries) {
    auto rule = e.matcher.routeRule();
    // A step without a matcher writes nothing. Skipping it this early also keeps it from
    // triggering the resolve rule below.
    if (!rule) continue;
    // Address steps can match a domain only after it has been resolved, so one resolve rule goes
    // directly before the first of them. Domain steps placed earlier still decide without a
    // lookup. With steps suffix, cidr, geoip the order becomes suffix, resolve, cidr, geoip.
    if (resolve && !resolveWritten && e.HasIP()) {
      json base = json::object();
      base["rule_set"] = textList(dns.listSets);
      // Inverted: names in the list sets are left out of this lookup, all others are resolved.
      base["invert"] = true;
      // The server stays empty when smart DNS is on and neither direct condition holds; the DNS
      // section's own rules then choose. With bypassResolve "remote", a remote final server and no
      // smart DNS, it is dns.unlisted.
      std::string_view server;
      if (s.bypassResolve == "direct" || dns.finalTag != kDnsRemote) {
        server = kDnsDirect;
      } else if (!dns.smart) {
        server = dns.unlisted;
      }
      rules.push_back(dns.overrides.withoutOverridden(std::move(base), server));
      resolveWritten = true;
    }
    std::string target = targetTag(e.target);
    if (target.empty()) {
      (*rule)["action"] = "reject";
    } else {
      std::string tag = StepTag(e);
      // Rejecting steps get no selector. The others point at a selector of their own with a single
      // member, which is why this function has to extend the outbound list while it writes rules.
      outbounds.push_back(stepSelector(tag, target));
      (*rule)["outbound"] = std::move(tag);
    }
    rules.push_back(std::move(*rule));
  }
  return out;
}

json experimentalSection(const Input& in, bool fakeIP) {
  json cache = json::object();
  cache["enabled"] = true;
  cache["path"] = kCacheFile;
  if (fakeIP) cache["store_fakeip"] = true;
  json experimental = json::object();
  experimental["clash_api"] = json{{"external_controller", in.ClashAPI}, {"secret", in.Secret}};
  experimental["cache_file"] = std::move(cache);
  return experimental;
}

}  // namespace

// Steps that can fail return at once, and the relay comes last, so an earlier error never leaves
// listeners open.
common::Result<json> Build(const Input& in, const gost::RelayStarter& relay) {
  const store::Settings& s = in.Settings;
  const bool hasNode = in.Node.has_value();

  // 1. A run that proxies needs a node.
  if (!hasNode && s.routeMode != "direct") return common::fail(i18n::T("请先选择一个节点"));

  // 2. Routing steps.
  std::vector<Entry> entries = Entries(s);
  // Must run before the sets are collected: an ad list that is not on disk is swapped for the
  // built-in set here and so is not reported as missing.
  withAdsFallback(entries, in.RuleSetDir);
  bool resolve = needsResolve(entries);

  // 3. Rule sets that must be present.
  // A step may use the geolocation set itself; each name counts once.
  std::vector<std::string> needed = RuleSets(entries);
  if (resolve && !contains(needed, ruleset::kGeolocationNotCn)) needed.emplace_back(ruleset::kGeolocationNotCn);
  if (auto missing = ruleset::MissingRuleSets(in.RuleSetDir, needed); !missing.empty()) {
    if (!in.SkipMissingRuleSets) return common::fail(ruleset::MissingRuleSetsError{missing}.error());
    entries = withoutSets(entries, missing);
    // Dropping sets can remove the last step that needed an address, so the flag is worked out
    // again from the reduced entries. It also falls when the geolocation set is missing, because
    // the resolve rule would name a set that cannot be declared.
    resolve = resolve && !contains(missing, ruleset::kGeolocationNotCn) && needsResolve(entries);
  }

  // 4. and 5. Node DNS and the outbound section.
  NodeDNS nodeDNS(s.dnsOverrides, in.GroupDNS);
  // The callback runs while the outbounds are being built. It borrows nodeDNS, which must stay
  // alive because its servers are read for the DNS section afterwards.
  auto section = buildOutbounds(in, [&nodeDNS](std::vector<json>& outbounds, const std::vector<std::int64_t>& groups) {
    return nodeDNS.apply(outbounds, groups);
  });
  if (!section) return common::fail(section.error());

  // 6. Target mapping.
  const Targets targetTag{hasNode, &section->builtNodes, &section->builtPolicies};

  // 7. Route final.
  const std::string routeFinal = routeFinalTag(s, hasNode, targetTag);
  // False without a node, although the final tag is direct then too: the flag marks a run that has
  // a node but sends unmatched traffic direct.
  const bool finalDirect = hasNode && routeFinal == kDirectTag;

  // 8. DNS.
  auto dns = buildDNS(in, entries, resolve, finalDirect, TargetTag(targetTag), nodeDNS.dnsServers());
  if (!dns) return common::fail(dns.error());

  // 9. Inbounds.
  const CIDRList excluded = ParseCIDRs(s.tunExclude);
  json inbounds = json::array();
  inbounds.push_back(mixedInbound(s));
  if (s.tunEnabled) inbounds.push_back(tunInbound(s, excluded.prefixes));
  if (in.Probe) inbounds.push_back(probeInbound(*in.Probe));

  // 10. Route rules.
  json outbounds = json(std::move(section->outbounds));
  RouteRules rules = routeRules(in, entries, resolve, *dns, targetTag, excluded, outbounds);

  // 11. Rule sets of the route.
  // The core refuses a rule-set tag declared twice.
  std::vector<std::string> sets = RuleSets(entries);
  if (rules.resolveWritten && !contains(sets, ruleset::kGeolocationNotCn))
    sets.emplace_back(ruleset::kGeolocationNotCn);
  json ruleSets = json::array();
  for (const auto& tag : sets) ruleSets.push_back(ruleSetEntry(in.RuleSetDir, tag));

  // 12. The sections.
  json route = json::object();
  route["rules"] = std::move(rules.rules);
  route["rule_set"] = std::move(ruleSets);
  route["final"] = routeFinal;
  route["auto_detect_interface"] = true;
  // Process lookup is turned on even against the setting when a step matches by process or
  // package, as such a step could not match without it.
  route["find_process"] = s.findProcess || matchesProcess(entries);
  route["default_domain_resolver"] = kDnsDirect;

  json doc = json::object();
  doc["log"] = json{{"level", s.logLevel}, {"timestamp", true}};
  doc["dns"] = std::move(dns->dns);
  doc["inbounds"] = std::move(inbounds);
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = std::move(route);
  doc["experimental"] = experimentalSection(in, dns->fakeIP);

  // 13. and 14. Endpoints, then the plugin relay; a DNS path preview keeps
  // only the trace and must not open relay listeners.
  withEndpoints(doc);
  if (!in.DNSTrace) {
    if (auto st = gost::withGost(doc, relay); !st) return common::fail(st.error());
  }
  return doc;
}

void withEndpoints(json& doc) {
  if (!doc.is_object()) return;
  auto outs = doc.find("outbounds");
  if (outs == doc.end() || !outs->is_array()) return;
  // Returning here keeps the document free of an empty "endpoints" key.
  if (std::none_of(outs->begin(), outs->end(), isEndpointType)) return;
  json kept = json::array();
  json endpoints = json::array();
  for (auto& o : *outs) {
    if (isEndpointType(o)) {
      endpoints.push_back(std::move(o));
    } else {
      kept.push_back(std::move(o));
    }
  }
  *outs = std::move(kept);
  doc["endpoints"] = std::move(endpoints);
}

CIDRList ParseCIDRs(std::string_view text) {
  CIDRList out;
  std::set<std::string> seen;
  int number = 0;
  std::size_t pos = 0;
  // The <= lets the last line be read without a newline after it. At the end of the text pos
  // becomes size + 1 and the loop stops; an empty text yields one blank line, which is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Blank and comment lines count too, so the numbers in bad match what the user sees in the
    // editor.
    ++number;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = common::trimSpace(line);
    if (line.empty()) continue;

    std::string canonical;
    if (auto prefix = common::parsePrefix(line)) {
      canonical = prefix->masked().toString();
    } else if (auto addr = common::parseAddr(line)) {
      common::IpAddr ip = addr->withoutZone();
      canonical = common::Prefix(ip, ip.bitLen()).toString();
    } else {
      out.bad.push_back(number);
      continue;
    }
    if (seen.insert(canonical).second) out.prefixes.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace corvane::config
