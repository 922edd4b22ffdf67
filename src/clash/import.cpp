#include "clash/import.h"

#include <unordered_set>

#include "common/format.h"
#include "common/regex.h"
#include "i18n/i18n.h"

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

std::vector<std::string> resolve(const Extras& x, std::string_view name, const NodeIndex& nodes,
                                 std::set<std::string>& visited, int depth) {
  if (depth > kMaxGroupDepth) return {};
  const Group* group = nullptr;
  for (const Group& g : x.Groups) {
    if (g.Name == name) {
      group = &g;
      break;
    }
  }
  if (!group || !visited.insert(std::string(name)).second) return {};

  NameList list;
  for (const std::string& entry : group->Proxies) {
    if (nodes.contains(entry)) {
      list.add(entry);
      continue;
    }
    for (const std::string& member : resolve(x, entry, nodes, visited, depth + 1)) list.add(member);
  }
  if (group->All) {
    for (const auto& [node, id] : nodes) list.add(node);
  }
  std::vector<std::string> out = std::move(list).take();
  if (group->Filter.empty()) return out;
  auto filter = common::Regex::compile(group->Filter);
  if (!filter) return out;  // a filter that does not compile removes nothing
  std::erase_if(out, [&](const std::string& n) { return !filter->match(n); });
  return out;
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
  return resolve(*this, name, nodes, visited ? *visited : fresh, 0);
}

NodeIndex nodeIndex(const std::vector<store::Profile>& nodes) {
  NodeIndex out;
  for (const store::Profile& p : nodes) out[p.name] = p.id;
  return out;
}

clash::Preview Extras::Preview(const std::vector<store::Profile>& nodes) const {
  const NodeIndex index = nodeIndex(nodes);
  clash::Preview out;
  for (const Group& g : Groups) {
    if (!members(g.Name, index).empty()) out.groups.push_back(g.Name);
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
