#include "clash/import.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/format.h"
#include "common/regex.h"
#include "i18n/i18n.h"
#include "store/policy.h"
#include "store/routing.h"
#include "store/settings.h"
#include "store/store.h"

namespace corvane::clash {

using i18n::T;

namespace {

// Deeper nesting than any real document; keeps a hostile chain of groups
// from exhausting the stack.
constexpr int kMaxGroupDepth = 64;

class NameList {
 public:
  void add(const std::string& name) {
    if (seen_.insert(name).second) names_.push_back(name);
  }
  std::vector<std::string> take() && { return std::move(names_); }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;
};

// The first group of each name, with its filter compiled at most once: a
// member name costs one lookup, not a pass over every group, and a group
// reached in many resolutions does not compile its pattern each time (a
// hostile document lists hundreds of filtered groups in each group).
class GroupIndex {
 public:
  struct Found {
    const Group* group = nullptr;
    const common::Regex* filter = nullptr;  // none, or a pattern that does not compile
  };

  explicit GroupIndex(const std::vector<Group>& groups) {
    byName_.reserve(groups.size());
    for (const Group& g : groups) byName_.try_emplace(g.Name, Slot{&g, false, std::nullopt});
  }

  Found find(std::string_view name) {
    auto it = byName_.find(name);
    if (it == byName_.end()) return {};
    Slot& slot = it->second;
    if (!slot.compiled && !slot.group->Filter.empty()) {
      if (auto re = common::Regex::compile(slot.group->Filter)) slot.filter = std::move(*re);
    }
    slot.compiled = true;
    return {slot.group, slot.filter ? &*slot.filter : nullptr};
  }

 private:
  struct Slot {
    const Group* group = nullptr;
    bool compiled = false;
    std::optional<common::Regex> filter;
  };
  std::unordered_map<std::string_view, Slot> byName_;
};

std::vector<std::string> resolve(GroupIndex& groups, std::string_view name, const NodeIndex& nodes,
                                 std::set<std::string>& visited, int depth) {
  if (depth > kMaxGroupDepth) return {};
  const GroupIndex::Found found = groups.find(name);
  const Group* group = found.group;
  if (!group || !visited.insert(std::string(name)).second) return {};

  NameList list;
  for (const std::string& entry : group->Proxies) {
    if (nodes.contains(entry)) {
      list.add(entry);
      continue;
    }
    for (const std::string& member : resolve(groups, entry, nodes, visited, depth + 1)) list.add(member);
  }
  if (group->All) {
    for (const auto& [node, id] : nodes) list.add(node);
  }
  std::vector<std::string> out = std::move(list).take();
  // A filter that does not compile removes nothing.
  if (found.filter) std::erase_if(out, [&](const std::string& n) { return !found.filter->match(n); });
  return out;
}

std::vector<std::string> membersOf(GroupIndex& groups, std::string_view name, const NodeIndex& nodes) {
  std::set<std::string> visited;
  return resolve(groups, name, nodes, visited, 0);
}

void writeTexts(common::JsonWriter& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

}  // namespace

std::vector<std::string> Extras::members(std::string_view name, const NodeIndex& nodes,
                                         std::set<std::string>* visited) const {
  std::set<std::string> fresh;
  GroupIndex groups(Groups);
  return resolve(groups, name, nodes, visited ? *visited : fresh, 0);
}

NodeIndex nodeIndex(const std::vector<store::Profile>& nodes) {
  NodeIndex out;
  for (const store::Profile& p : nodes) out[p.name] = p.id;
  return out;
}

clash::Preview Extras::Preview(const std::vector<store::Profile>& nodes) const {
  const NodeIndex index = nodeIndex(nodes);
  GroupIndex groups(Groups);
  clash::Preview out;
  for (const Group& g : Groups) {
    if (!membersOf(groups, g.Name, index).empty()) out.groups.push_back(g.Name);
  }
  out.rules = static_cast<std::int64_t>(Rules.size());
  out.ruleTotal = RuleTotal;
  std::set<std::string_view> targets;
  for (const Rule& r : Rules) targets.insert(r.Target);
  out.sets = static_cast<std::int64_t>(targets.size());
  out.dns = static_cast<std::int64_t>(DNS.size());
  out.subDns = SubDNS;
  const std::size_t n = std::min(Skipped.size(), kMaxPreviewSkipped);
  out.skipped.assign(Skipped.begin(), Skipped.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void writeJson(common::JsonWriter& w, const Preview& v) {
  w.beginObject();
  w.key("groups");
  writeTexts(w, v.groups);
  w.field("rules", v.rules);
  w.field("ruleTotal", v.ruleTotal);
  w.field("sets", v.sets);
  w.field("dns", v.dns);
  w.key("subDns");
  if (v.subDns) {
    store::writeJson(w, *v.subDns);
  } else {
    w.null();
  }
  w.key("skipped");
  writeTexts(w, v.skipped);
  w.endObject();
}

std::int64_t intervalMinutes(std::int64_t seconds) {
  if (seconds <= 0) return 0;
  // Whole minutes that cover the interval, without overflow near the limit.
  const std::int64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
  return std::clamp<std::int64_t>(minutes, 1, 1440);
}

namespace {

// Clash target names and the labels rule names use, as one import grows
// them with the policy groups it saves.
class Targets {
 public:
  Targets() {
    targets_ = {{"DIRECT", std::string(store::kTargetDirect)},
                {"REJECT", std::string(store::kTargetBlock)},
                {"REJECT-DROP", std::string(store::kTargetBlock)}};
    labels_ = {{std::string(store::kTargetDirect), T("直连")},
               {std::string(store::kTargetBlock), T("拦截")},
               {std::string(store::kTargetProxy), T("当前节点")}};
  }

  void addPolicy(const std::string& clashName, std::int64_t id) {
    std::string target = store::PolicyTarget(id);
    labels_[target] = clashName;
    targets_[clashName] = std::move(target);
  }

  // Names that are no saved group (a node, a relay group, ...) use the
  // current node.
  std::string target(const std::string& clashName) const {
    auto it = targets_.find(clashName);
    return it == targets_.end() ? std::string(store::kTargetProxy) : it->second;
  }

  const std::string& label(const std::string& target) const { return labels_.at(target); }

 private:
  std::map<std::string, std::string> targets_;
  std::map<std::string, std::string> labels_;
};

// The "set" rules made from the Clash rules: one per target, in the order
// the targets first appear.
std::vector<store::Rule> setRules(const Extras& x, const Targets& targets, const store::Group& group) {
  std::vector<store::Rule> out;
  // Values already in each item of each rule: a subscription may bring tens
  // of thousands of lines for one target.
  std::vector<std::vector<std::unordered_set<std::string>>> seen;
  std::map<std::string, std::size_t> byTarget;
  for (const Rule& r : x.Rules) {
    const std::string target = targets.target(r.Target);
    auto [at, fresh] = byTarget.try_emplace(target, out.size());
    if (fresh) {
      store::Rule made;
      made.kind = "set";
      made.target = target;
      made.name = group.name + " · " + targets.label(target);
      made.from = group.id;
      out.push_back(std::move(made));
      seen.emplace_back();
    }
    std::vector<store::RuleItem>& items = out[at->second].items;
    std::vector<std::unordered_set<std::string>>& values = seen[at->second];
    auto item = std::find_if(items.begin(), items.end(), [&](const store::RuleItem& i) { return i.kind == r.Kind; });
    if (item == items.end()) {
      items.push_back(store::RuleItem{r.Kind, {r.Value}});
      values.push_back({r.Value});
    } else if (values[static_cast<std::size_t>(item - items.begin())].insert(r.Value).second) {
      item->values.push_back(r.Value);
    }
  }
  return out;
}

bool isChinaScene(const store::Rule& r) { return r.kind == "scene" && !r.values.empty() && r.values.front() == "cn"; }

// Replaces the group's previous rules and overrides in the settings.
void rewriteSettings(store::Settings& s, const Extras& x, const store::ClashImport& on, const store::Group& group,
                     const Targets& targets, Summary& sum) {
  std::vector<store::Rule> made;
  if (on.rules && !x.Rules.empty()) made = setRules(x, targets, group);
  sum.SetCount = static_cast<std::int64_t>(made.size());
  s.rules = withSetRules(std::move(s.rules), group.id, std::move(made));

  std::erase_if(s.dnsOverrides, [&](const store::DNSOverride& o) { return o.from == group.id; });
  if (on.dns) {
    for (store::DNSOverride o : x.DNS) {
      o.from = group.id;
      s.dnsOverrides.push_back(std::move(o));
    }
    sum.OverrideCount = static_cast<std::int64_t>(x.DNS.size());
  }
}

}  // namespace

std::vector<store::Rule> withSetRules(std::vector<store::Rule> rules, std::int64_t from,
                                      std::vector<store::Rule> made) {
  std::vector<store::Rule> kept;
  kept.reserve(rules.size() + made.size());
  std::optional<std::size_t> insertAt;
  for (store::Rule& r : rules) {
    if (r.from == from) {
      if (!insertAt) insertAt = kept.size();
      continue;
    }
    kept.push_back(std::move(r));
  }
  if (made.empty()) return kept;
  if (!insertAt) {
    // Before the China scene, so that the subscription's rules win over it.
    auto cn = std::find_if(kept.begin(), kept.end(), isChinaScene);
    insertAt = static_cast<std::size_t>(cn - kept.begin());
  }
  kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*insertAt), std::make_move_iterator(made.begin()),
              std::make_move_iterator(made.end()));
  return kept;
}

common::Result<Summary> Apply(store::Store& st, const Extras& x, const store::ClashImport& on,
                              const store::Group& group) {
  Summary sum;
  const NodeIndex nodes = nodeIndex(st.Profiles(group.id));

  // What the previous import made, by name. Of two with one name (a
  // document with two groups of one name) the later is reused and the
  // earlier goes, so that such leftovers do not pile up.
  std::map<std::string, store::Policy> old;
  std::vector<std::int64_t> shadowed;
  for (store::Policy& p : st.Policies()) {
    if (p.from != group.id) continue;
    auto [it, fresh] = old.try_emplace(p.name, p);
    if (!fresh) {
      shadowed.push_back(it->second.id);
      it->second = std::move(p);
    }
  }

  Targets targets;
  if (on.groups) {
    GroupIndex index(x.Groups);
    for (const Group& g : x.Groups) {
      if (g.Type == "relay") continue;  // a chain, not a choice between nodes
      std::vector<std::int64_t> ids;
      for (const std::string& name : membersOf(index, g.Name, nodes)) ids.push_back(nodes.at(name));
      if (ids.empty()) continue;
      if (ids.size() > kMaxPolicyMembers) ids.resize(kMaxPolicyMembers);

      store::Policy p;
      p.name = g.Name;
      p.match = "manual";
      p.members = std::move(ids);
      p.groupId = group.id;
      p.from = group.id;
      p.mode = "select";
      if (g.Type == "url-test" || g.Type == "load-balance") p.mode = "auto";
      if (g.Type == "fallback") p.mode = "fallback";
      if (p.mode != "select") p.interval = intervalMinutes(g.Interval);
      if (auto prev = old.find(g.Name); prev != old.end()) {
        p.id = prev->second.id;
        if (std::find(p.members.begin(), p.members.end(), prev->second.selected) != p.members.end()) {
          p.selected = prev->second.selected;
        }
        old.erase(prev);
      }
      p.Tidy();
      auto saved = st.SavePolicy(p);
      if (!saved.ok()) return std::unexpected(saved.status.error());
      targets.addPolicy(g.Name, saved.value.id);
      ++sum.PolicyCount;
    }
  }
  for (const auto& [name, p] : old) shadowed.push_back(p.id);
  for (std::int64_t id : shadowed) {
    if (auto s = st.DeletePolicy(id); !s) return std::unexpected(s.error());
  }

  // The group's DNS before the settings, so that a failure here leaves the
  // settings as they were.
  if ((on.subDns || on.subRemote) && x.SubDNS) {
    if (st.Group(group.id)) {
      store::GroupDNS dns;
      if (on.subDns) dns.resolver = x.SubDNS->resolver;
      if (on.subRemote) dns.remote = x.SubDNS->remote;
      const bool used = !dns.Empty();
      // Only the DNS changes: edits made meanwhile to the group stay.
      auto s = st.UpdateGroupWith(group.id, [&](store::Group& g) {
        g.dns.reset();
        if (used) g.dns = std::move(dns);
        return common::ok();
      });
      if (!s) return std::unexpected(s.error());
      sum.SubDNSUsed = used;
    }
  }

  auto s = st.UpdateSettings([&](store::Settings& settings) {
    rewriteSettings(settings, x, on, group, targets, sum);
    return common::ok();
  });
  if (!s) return std::unexpected(s.error());
  return sum;
}

std::string Summary::String() const {
  if (PolicyCount + SetCount + OverrideCount != 0) {
    std::string out = common::sprintf(T("Clash 订阅：%d 个分组代理、%d 个规则集、%d 条 DNS 复写"), PolicyCount,
                                      SetCount, OverrideCount);
    if (SubDNSUsed) out += T("，已使用订阅专属 DNS");
    return out;
  }
  return SubDNSUsed ? T("已使用订阅专属 DNS") : std::string();
}

}  // namespace corvane::clash
