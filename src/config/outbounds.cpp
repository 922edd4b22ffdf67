/*
 * Turns the run input into the outbound list in passes, each needing the results of the one
 * before. buildOutbounds reserves the tags, then expands the profiles and records each success in
 * builtNodes. Policy groups are resolved against that map, with startMembers giving member order
 * and starting member, and the main selector is resolved against both maps. Node and group objects
 * wait in separate lists until the end, so the output order does not depend on the build order.
 */
#include "config/outbounds.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "autotest/choose.h"

namespace corvane::config {

namespace {

using common::json;

// Ranks put measured latencies first, then untested members, then failed ones: latencies 120, 0
// and -1 rank as 120, 2^30 and 2^30 + 1. This holds while a measured latency stays below 2^30.
constexpr std::int64_t kUntestedRank = std::int64_t{1} << 30;

std::int64_t latencyRank(std::int64_t latency) {
  if (latency > 0) return latency;
  return latency == 0 ? kUntestedRank : kUntestedRank + 1;
}

bool isMember(const std::vector<store::Profile>& members, std::int64_t id) {
  return std::any_of(members.begin(), members.end(), [&](const store::Profile& p) { return p.id == id; });
}

json tagList(const std::vector<std::string>& tags) {
  json list = json::array();
  for (const auto& t : tags) list.push_back(t);
  return list;
}

json selector(const std::string& tag, const std::vector<std::string>& members, const std::string& def) {
  json s = json::object();
  s["type"] = "selector";
  s["tag"] = tag;
  s["outbounds"] = tagList(members);
  s["default"] = def;
  return s;
}

json urlTest(const std::string& tag, const std::vector<std::string>& members, const std::string& url) {
  json s = json::object();
  s["type"] = "urltest";
  s["tag"] = tag;
  s["outbounds"] = tagList(members);
  s["url"] = url;
  s["interval"] = "24h";
  s["tolerance"] = 50;
  s["idle_timeout"] = "24h";
  return s;
}

}  // namespace

StartMembers startMembers(const std::vector<store::Profile>& members, const store::Policy& policy) {
  StartMembers out;
  out.members = members;
  if (policy.mode == "speed") {
    if (isMember(members, policy.selected)) {
      out.start = policy.selected;
    } else {
      autotest::Latencies latency;
      autotest::Speeds speed;
      for (const auto& m : members) {
        // Zero means untested and leaves no entry, while a negative latency is passed on, so a
        // failed member stays distinguishable from an unmeasured one.
        if (m.latency != 0) latency[m.id] = m.latency;
        if (m.speed > 0) speed[m.id] = m.speed;
      }
      out.start = autotest::Choose(0, latency, speed);
    }
  } else if (policy.mode == "fallback") {
    std::vector<std::int64_t> order;
    autotest::Latencies latency;
    for (const auto& m : members) {
      order.push_back(m.id);
      latency[m.id] = m.latency;
    }
    out.start = autotest::ChooseFirst(order, latency);
  } else if (policy.mode == "auto") {
    // Stability keeps members of equal rank in their given order, so two members at 80 do not
    // swap.
    std::stable_sort(out.members.begin(), out.members.end(), [](const store::Profile& a, const store::Profile& b) {
      return latencyRank(a.latency) < latencyRank(b.latency);
    });
  } else {
    out.start = policy.selected;
  }
  return out;
}

json directOutbound() {
  json d = json::object();
  d["type"] = "direct";
  d["tag"] = kDirectTag;
  keepAlive(d);
  return d;
}

common::Result<OutboundSection> buildOutbounds(const Input& in, const ApplyNodeDNS& apply) {
  OutboundSection out;
  if (!in.Node) {
    out.outbounds.push_back(directOutbound());
    return out;
  }

  InputTags tags = Tags(in);
  // The known tags are reserved before the first Expand, since the tags made for hops must also
  // avoid names that come later in the loop. With nodes "T" and "T / 1", a hop of the first
  // becomes "T / 1'".
  UsedTags used = {std::string(kProxyTag), std::string(kDirectTag)};
  for (const auto& [id, tag] : tags.nodes) used.insert(tag);
  for (const auto& [id, tag] : tags.policies) used.insert(tag);
  for (const auto& e : Entries(in.Settings)) used.insert(StepTag(e));

  std::vector<json> nodeOutbounds;
  for (const auto& p : tags.profiles) {
    const std::string& tag = tags.nodes[p.id];
    auto expanded = Expand(tag, in.Member, &used, p);
    if (!expanded) {
      // Only the selected node is indispensable. Another profile that fails stays out of
      // builtNodes, which later keeps it out of the groups and the main selector.
      if (p.id == in.Node->id) return common::fail(expanded.error().error());
      continue;
    }
    if (apply) {
      if (auto s = apply(expanded->outbounds, expanded->groups); !s) return common::fail(s.error());
    }
    out.builtNodes[p.id] = tag;
    for (auto& o : expanded->outbounds) nodeOutbounds.push_back(std::move(o));
  }

  std::vector<json> policyOutbounds;
  std::vector<std::string> policyTags;
  std::set<std::int64_t> seenPolicies;
  for (const auto& pi : in.Policies) {
    if (!seenPolicies.insert(pi.Policy.id).second) continue;
    std::vector<store::Profile> loaded;
    std::set<std::int64_t> seen;
    for (const auto& m : pi.Members) {
      // Keeps the first copy of a member and skips those without an outbound, so the builtNodes
      // lookups below always find an entry.
      if (out.builtNodes.contains(m.id) && seen.insert(m.id).second) loaded.push_back(m);
    }
    if (loaded.empty()) continue;
    const std::string& ptag = tags.policies[pi.Policy.id];
    out.builtPolicies[pi.Policy.id] = ptag;
    policyTags.push_back(ptag);

    StartMembers sm = startMembers(loaded, pi.Policy);
    std::vector<std::string> memberTags;
    std::string def;
    for (const auto& m : sm.members) {
      memberTags.push_back(out.builtNodes[m.id]);
      if (m.id == sm.start && sm.start != 0) def = out.builtNodes[m.id];
    }
    const std::string& mode = pi.Policy.mode;
    if (mode == "select" || mode == "speed" || mode == "fallback") {
      // A stored pick that is no longer loaded starts on the first member.
      policyOutbounds.push_back(selector(ptag, memberTags, def.empty() ? memberTags.front() : def));
    } else {
      // Reached by auto and also by any mode not named above.
      policyOutbounds.push_back(urlTest(ptag, memberTags, in.Settings.testUrl));
    }
  }

  std::vector<std::string> proxyMembers;
  for (const auto& p : Switchable(in)) {
    auto it = out.builtNodes.find(p.id);
    if (it != out.builtNodes.end()) proxyMembers.push_back(it->second);
  }
  proxyMembers.insert(proxyMembers.end(), policyTags.begin(), policyTags.end());
  std::string def = out.builtNodes[in.Node->id];
  // A main group that got no outbound leaves the selected node as the default, so the selector
  // does not point at a group absent from the section.
  if (auto main = out.builtPolicies.find(in.Main); in.Main != 0 && main != out.builtPolicies.end()) {
    def = main->second;
  }

  out.outbounds.push_back(selector(std::string(kProxyTag), proxyMembers, def));
  for (auto& o : policyOutbounds) out.outbounds.push_back(std::move(o));
  for (auto& o : nodeOutbounds) out.outbounds.push_back(std::move(o));
  out.outbounds.push_back(directOutbound());
  return out;
}

}  // namespace corvane::config
