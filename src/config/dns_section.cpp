/*
 * Builds the "dns" section of a run configuration from the settings, the node's group and the
 * routing entries. buildDNS first decides whether a proxy is in use, which fixes the final tag,
 * then collects servers, then writes rules from the most specific to the catch-all. Rule order
 * carries the meaning: overrides, blocks, fake-IP exclusions, routing entries, the smart rules and
 * last the fake-IP catch-all. Trace steps are gathered alongside in that order, with TraceTexts
 * supplying the address texts. The tags and flags left in DNSSection let the route section follow
 * the same choices.
 */
#include "config/dns_section.h"
#include "config/lists.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "config/rule_sets.h"
#include "i18n/i18n.h"

namespace corvane::config {

namespace {

using common::json;

constexpr std::string_view kNotCN = "geosite-geolocation-!cn";

// What a trace line says about the server behind a tag.
struct TraceTexts {
  std::string direct;  // the directDns setting as stored
  std::string remote;  // empty unless the final tag is dns-remote
  bool sub = false;    // remote is the node group's own

  // A tag other than these three leaves the step as it was.
  void fill(DNSStep& step, std::string_view tag) const {
    if (tag == kDnsDirect) {
      step.server = "direct";
      step.addr = direct;
    } else if (tag == kDnsFakeIP) {
      step.server = "fakeip";
    } else if (tag == kDnsRemote) {
      step.server = "remote";
      step.addr = remote;
      step.proxy = remote != "local";
      step.sub = sub;
    }
  }
};

// Copies only what identifies the entry; the caller fills in the server part.
DNSStep entryStep(const Entry& e) {
  DNSStep step;
  step.kind = "entry";
  step.source = e.source;
  step.index = e.index;
  step.scene = e.scene;
  return step;
}

}  // namespace

common::Result<DNSSection> buildDNS(const Input& in, const std::vector<Entry>& entries, bool resolve, bool finalDirect,
                                    const TargetTag& targetTag, const std::vector<json>& nodeServers) {
  const store::Settings& s = in.Settings;
  DNSSection out;
  // Without a node this is false whatever the route mode says. The later tests of finalTag against
  // dns-remote ask this same question.
  const bool useProxy = in.Node.has_value() && s.routeMode != "direct";
  out.finalTag = std::string(useProxy ? kDnsRemote : kDnsDirect);

  std::string groupRemote;
  if (in.Node) {
    // An unknown group and a group with no remote of its own both leave groupRemote empty, which
    // selects the user's remote setting below.
    auto g = in.GroupDNS.find(in.Node->groupId);
    if (g != in.GroupDNS.end()) groupRemote = g->second.remote;
  }

  // 1. Servers: direct, then the node-name servers.
  std::vector<json> servers;
  // Uses parseDNS, not remoteServer, so this server gets no proxy detour.
  auto direct = parseDNS(s.directDns, kDnsDirect);
  if (!direct) return common::fail(common::errorf(i18n::T("直连 DNS: %w"), direct.error()));
  servers.push_back(std::move(*direct));
  servers.insert(servers.end(), nodeServers.begin(), nodeServers.end());

  // 2. The remote resolvers, dns-remote always first.
  bool global = false;
  if (useProxy) {
    // The group's own server takes the dns-remote tag, and the user's remote setting moves to
    // dns-remote-global. With bypassResolve "direct" that second server is not created.
    if (!groupRemote.empty()) {
      auto remote = remoteServer(groupRemote, kDnsRemote);
      if (!remote) return common::fail(common::errorf(i18n::T("订阅专属 DNS: %w"), remote.error()));
      // Inserting at the front puts dns-remote ahead of dns-direct, which was added first.
      servers.insert(servers.begin(), std::move(*remote));
      if (s.bypassResolve != "direct") {
        auto g = remoteServer(s.remoteDns, kDnsRemoteGlobal);
        if (!g) return common::fail(common::errorf(i18n::T("远程 DNS: %w"), g.error()));
        servers.push_back(std::move(*g));
        global = true;
      }
    } else {
      auto remote = remoteServer(s.remoteDns, kDnsRemote);
      if (!remote) return common::fail(common::errorf(i18n::T("远程 DNS: %w"), remote.error()));
      servers.insert(servers.begin(), std::move(*remote));
    }
  }
  // Becomes dns-remote-global only if that server was added above.
  out.unlisted = std::string(global ? kDnsRemoteGlobal : kDnsRemote);

  // 3. Overrides.
  auto overrides = dnsOverrides(s.dnsOverrides, useProxy);
  if (!overrides) return common::fail(overrides.error());
  out.overrides = std::move(*overrides);
  servers.insert(servers.end(), out.overrides.servers.begin(), out.overrides.servers.end());

  // 4. The trace starts with the overrides.
  std::vector<DNSStep> trace = out.overrides.steps;
  TraceTexts texts;
  texts.direct = s.directDns;
  if (out.finalTag == kDnsRemote) {
    texts.remote = groupRemote.empty() ? s.remoteDns : groupRemote;
    texts.sub = !groupRemote.empty();
  }

  std::vector<std::string> used = RuleSets(entries);
  out.listSets = {std::string(kNotCN)};
  // Added only when an entry already uses this set, unlike the first one, which is listed
  // regardless.
  if (contains(used, "geosite-cn")) out.listSets.push_back("geosite-cn");
  out.fakeIP = s.tunEnabled && s.tunFakeIp && out.finalTag == kDnsRemote;
  // The respond rule matches on geoip-cn, so that set must be in use. With a direct final,
  // unmatched names go to dns-direct anyway and the check would gain nothing.
  out.smart =
      resolve && s.bypassResolve == "smart" && out.finalTag == kDnsRemote && !finalDirect && contains(used, "geoip-cn");

  // 5. Fake-IP server.
  if (out.fakeIP) {
    json f = json::object();
    f["type"] = "fakeip";
    f["tag"] = kDnsFakeIP;
    f["inet4_range"] = "198.18.0.0/15";
    f["inet6_range"] = "fc00::/18";
    servers.push_back(std::move(f));
  }

  // 6. Rules.
  std::vector<json> rules;
  // A separate pass puts block entries ahead of the others, whatever their place in the list. An
  // entry that yields no DNS rule gets no trace step either.
  for (const auto& e : entries) {
    if (e.target != "block") continue;
    auto rule = e.matcher.dnsRule();
    if (!rule) continue;
    (*rule)["action"] = "reject";
    rules.push_back(std::move(*rule));
    DNSStep step = entryStep(e);
    step.server = "block";
    trace.push_back(std::move(step));
  }
  if (out.fakeIP) {
    // Must come before the rules that hand out fake addresses, or an excluded name could match one
    // of those first and never reach dns-direct.
    auto excluded = fakeIPExclusions(s.fakeIpExclude);
    if (!excluded.empty()) {
      json rule = json::object();
      rule["domain_suffix"] = textList(excluded);
      rule["server"] = kDnsDirect;
      rules.push_back(std::move(rule));
      DNSStep step;
      step.kind = "fakeip-exclude";
      step.values = std::move(excluded);
      step.server = "direct";
      step.addr = texts.direct;
      trace.push_back(std::move(step));
    }
  }
  // When the final server is dns-direct, unmatched names go there already, so per-entry rules
  // would change nothing.
  if (out.finalTag == kDnsRemote) {
    for (const auto& e : entries) {
      if (e.target == "block") continue;
      auto rule = e.matcher.dnsRule();
      if (!rule) continue;
      std::string_view tag;
      // An empty targetTag is tested first because calling an empty std::function throws. Without
      // it no entry counts as direct.
      if (targetTag && targetTag(e.target) == "direct") {
        tag = kDnsDirect;
      } else if (out.fakeIP) {
        tag = kDnsFakeIP;
        // Fake-IP can answer only address queries. Other types, such as TXT, pass this rule by and
        // go on to the later rules or the final server.
        setField(*rule, "query_type", json::array({"A", "AAAA"}));
      } else {
        tag = kDnsRemote;
      }
      (*rule)["server"] = tag;
      rules.push_back(std::move(*rule));
      DNSStep step = entryStep(e);
      texts.fill(step, tag);
      trace.push_back(std::move(step));
    }
    if (out.smart) {
      // A name in none of the list sets is first asked of dns-direct, and the answer is held, not
      // returned. The next rule returns it if its address is in geoip-cn; otherwise matching goes
      // on. The two must stay in this order, since match_response tests the held answer.
      json evaluate = json::object();
      evaluate["rule_set"] = textList(out.listSets);
      evaluate["invert"] = true;
      evaluate["action"] = "evaluate";
      evaluate["server"] = kDnsDirect;
      rules.push_back(std::move(evaluate));
      json respond = json::object();
      respond["match_response"] = true;
      respond["rule_set"] = json::array({"geoip-cn"});
      respond["action"] = "respond";
      rules.push_back(std::move(respond));
      DNSStep step;
      step.kind = "smart";
      step.server = "smart";
      step.addr = s.directDns;
      trace.push_back(std::move(step));
      // Names the direct answer did not settle go to the global resolver,
      // not to the subscription's own.
      if (out.unlisted == kDnsRemoteGlobal && !out.fakeIP) {
        json rest = json::object();
        rest["rule_set"] = textList(out.listSets);
        rest["invert"] = true;
        rest["server"] = kDnsRemoteGlobal;
        rules.push_back(std::move(rest));
      }
    }
    // Has no domain condition, so it must stay behind the other rules. It is left out for a direct
    // final, where unmatched names should get real addresses from dns-direct.
    if (out.fakeIP && !finalDirect) {
      json rule = json::object();
      rule["query_type"] = json::array({"A", "AAAA"});
      rule["server"] = kDnsFakeIP;
      rules.push_back(std::move(rule));
      DNSStep step;
      step.kind = "fakeip";
      step.server = "fakeip";
      trace.push_back(std::move(step));
    }
  }

  // 7. Final server and the last trace lines.
  std::string_view finalServer = finalDirect ? kDnsDirect : std::string_view(out.finalTag);
  DNSStep fin;
  fin.kind = "final";
  texts.fill(fin, finalServer);
  // Marks that the fake-IP catch-all has taken A and AAAA, leaving the final server the other
  // query types.
  fin.otherTypes = out.fakeIP && !finalDirect;
  trace.push_back(std::move(fin));
  DNSStep node;
  node.kind = "node";
  node.server = "direct";
  node.addr = texts.direct;
  // Here sub tells that node-name servers exist, not that the address comes from a node group.
  node.sub = !nodeServers.empty();
  trace.push_back(std::move(node));
  // Reached only after the last failure return, so a failed build leaves the caller's trace as it
  // was.
  if (in.DNSTrace) *in.DNSTrace = std::move(trace);

  // 8. The section.
  json allRules = json::array();
  // Override rules come first, so a name that is both overridden and blocked follows the override.
  // They are copied, not moved, because out.overrides is returned to the caller too.
  for (const auto& r : out.overrides.dnsRules) allRules.push_back(r);
  for (auto& r : rules) allRules.push_back(std::move(r));
  out.dns = json::object();
  out.dns["servers"] = json(std::move(servers));
  out.dns["rules"] = std::move(allRules);
  out.dns["final"] = finalServer;
  out.dns["strategy"] = s.enableIpv6 ? "prefer_ipv4" : "ipv4_only";
  return out;
}

}  // namespace corvane::config
