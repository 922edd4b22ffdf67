/*
 * Builds the configuration used to measure nodes, and reads back from a finished run configuration
 * which policy groups are to be tested on a timer. For measuring, each profile is expanded, given
 * its node DNS and tied to a proxy user by a route rule, after which the whole document is
 * adjusted for endpoints and the plugin relay. The timer side recomputes the tags from the same
 * input and keeps the groups and members whose tags really occur in the document.
 */
#include "config/test_config.h"

#include <chrono>
#include <set>
#include <utility>

#include "config/build.h"
#include "config/dns.h"
#include "config/expand.h"
#include "config/outbounds.h"
#include "config/tags.h"
#include "gost/with_gost.h"

namespace corvane::config {

namespace {

using common::json;

// A missing or non-array section adds nothing, and entries without a non-empty string tag are
// skipped, so the caller can test membership without checking the document's shape.
void collectTags(const json& doc, std::string_view section, std::set<std::string>& tags) {
  auto list = doc.find(section);
  if (list == doc.end() || !list->is_array()) return;
  for (const auto& o : *list) {
    if (!o.is_object()) continue;
    auto tag = o.find("tag");
    if (tag != o.end() && tag->is_string() && !tag->get_ref<const std::string&>().empty()) {
      tags.insert(tag->get<std::string>());
    }
  }
}

}  // namespace

std::string TestTag(const store::Profile& p) { return "node-" + std::to_string(p.id); }

std::string TestUser(const store::Profile& p) { return "n" + std::to_string(p.id); }

common::Result<json> BuildTest(const std::vector<store::Profile>& profiles, const MemberLookup& member,
                               const GroupDNSMap& groupDNS, std::string_view clashAPI, std::string_view secret,
                               const store::Settings& settings, int port, const gost::RelayStarter& relay) {
  auto direct = parseDNS(settings.directDns, kDnsDirect);
  if (!direct) return common::fail(direct.error());

  // One outbound and one user per id: a repeated profile would give the core
  // two outbounds with one tag.
  std::vector<const store::Profile*> list;
  // The list holds pointers into the caller's vector, which stay valid for the whole call; the
  // first profile with an id wins.
  std::set<std::int64_t> seen;
  for (const auto& p : profiles) {
    if (seen.insert(p.id).second) list.push_back(&p);
  }

  // All node tags are entered before the first expansion, so Expand sees the tags of later
  // profiles as taken too.
  UsedTags used = {std::string(kDirectTag)};
  for (const auto* p : list) used.insert(TestTag(*p));
  NodeDNS nodeDNS(settings.dnsOverrides, groupDNS);

  json outbounds = json::array();
  json users = json::array();
  json rules = json::array();
  for (const auto* p : list) {
    const std::string tag = TestTag(*p);
    const std::string user = TestUser(*p);
    auto expanded = Expand(tag, member, &used, *p);
    if (!expanded) return common::fail(expanded.error().error());
    // Has to run before the outbounds are moved into the document below.
    if (auto st = nodeDNS.apply(expanded->outbounds, expanded->groups); !st) return common::fail(st.error());
    for (auto& o : expanded->outbounds) outbounds.push_back(std::move(o));
    users.push_back(json{{"username", user}, {"password", secret}});
    json rule = json::object();
    rule["auth_user"] = json::array({user});
    rule["outbound"] = tag;
    rules.push_back(std::move(rule));
  }
  // Added even when there are no profiles, because the route's "final" names this tag.
  outbounds.push_back(directOutbound());

  json servers = json::array({std::move(*direct)});
  // Read after the loop, once every profile's outbounds have been through apply.
  for (auto& s : nodeDNS.dnsServers()) servers.push_back(std::move(s));

  json inbound = json::object();
  inbound["type"] = "mixed";
  inbound["tag"] = kTestInbound;
  inbound["listen"] = "127.0.0.1";
  inbound["listen_port"] = port;
  inbound["users"] = std::move(users);

  json route = json::object();
  route["rules"] = std::move(rules);
  route["final"] = kDirectTag;
  route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = kDnsDirect;

  json doc = json::object();
  doc["log"] = json{{"level", "error"}, {"timestamp", true}};
  doc["dns"] = json{{"servers", std::move(servers)}, {"strategy", settings.enableIpv6 ? "prefer_ipv4" : "ipv4_only"}};
  doc["inbounds"] = json::array({std::move(inbound)});
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = std::move(route);
  doc["experimental"] = json{{"clash_api", json{{"external_controller", clashAPI}, {"secret", secret}}}};

  // Needs the finished "outbounds" list, from which it moves the WireGuard nodes into "endpoints".
  withEndpoints(doc);
  if (auto st = gost::withGost(doc, relay); !st) return common::fail(st.error());
  return doc;
}

std::vector<autotest::Group> AutoTestGroups(const json& doc, const Input& in) {
  std::vector<autotest::Group> out;
  if (!doc.is_object()) return out;
  // Member tags come from both lists: withEndpoints has moved WireGuard
  // nodes out of "outbounds" by now.
  std::set<std::string> built;
  collectTags(doc, "outbounds", built);
  collectTags(doc, "endpoints", built);
  if (built.empty()) return out;

  // Gives the same tags as the build did as long as the same input is passed, since naming depends
  // on the input alone.
  const InputTags tags = Tags(in);
  std::set<std::int64_t> done;
  for (const auto& pi : in.Policies) {
    const store::Policy& policy = pi.Policy;
    if (!policy.Automatic()) continue;
    auto ptag = tags.policies.find(policy.id);
    // A group without an outbound, for instance one with no loaded member, has nothing to time.
    if (ptag == tags.policies.end() || !built.contains(ptag->second)) continue;
    // A policy group listed twice has one outbound and is timed once.
    if (!done.insert(policy.id).second) continue;

    autotest::Group g;
    g.Tag = ptag->second;
    g.Policy = policy.id;
    g.Every = std::chrono::minutes(policy.TestInterval());
    if (auto times = policy.DailyTimes()) g.Times = *times;
    g.Now = true;
    // Other automatic groups keep Members and Order empty and HasPick at its default.
    if (policy.Picked()) {
      g.Speed = policy.mode == "speed";
      g.Fallback = policy.mode == "fallback";
      for (const auto& m : pi.Members) {
        auto ntag = tags.nodes.find(m.id);
        if (ntag == tags.nodes.end() || ntag->second.empty() || !built.contains(ntag->second)) continue;
        // Order keeps the sequence of the member list, which the map does not; a repeated member
        // fails the emplace and is not added twice.
        if (g.Members.emplace(m.id, ntag->second).second) g.Order.push_back(m.id);
      }
      // False when the selected id is not among the loaded members, such as 9 with members 1 and
      // 2.
      g.HasPick = g.Members.contains(policy.selected);
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace corvane::config
