/*
 * Collects the profiles a configuration uses, in a fixed order and once per id, and names them so
 * that no two share a tag. One set of taken tags runs through the naming, so whoever comes first
 * keeps the plain name: reserved tags, then routing step tags, then nodes, then policy groups.
 */
#include "config/tags.h"

#include <string_view>
#include <utility>

#include "common/text.h"

namespace corvane::config {

namespace {

// The trimmed name, or with " #<id>" appended (and trimmed again) while it
// is empty or taken; marks the result taken.
std::string uniqueTag(std::string_view name, std::int64_t id, UsedTags& taken) {
  std::string tag(common::trimSpace(name));
  // With "HK" and "HK #9" taken, id 9 named "HK" becomes "HK #9", then "HK #9 #9".
  while (tag.empty() || taken.contains(tag)) {
    tag += " #" + std::to_string(id);
    // An empty name gives " #12", which must lose its leading space.
    tag = std::string(common::trimSpace(tag));
  }
  taken.insert(tag);
  return tag;
}

UsedTags reserved() { return {std::string(kProxyTag), std::string(kDirectTag)}; }

TagMap nodeTags(const std::vector<store::Profile>& profiles, UsedTags& taken) {
  TagMap tags;
  // A repeated id would be named twice and keep the later tag, so Tags passes each id once.
  for (const auto& p : profiles) tags[p.id] = uniqueTag(p.name, p.id, taken);
  return tags;
}

void appendNew(std::vector<store::Profile>& list, std::set<std::int64_t>& seen, const store::Profile& p) {
  if (seen.insert(p.id).second) list.push_back(p);
}

}  // namespace

std::vector<store::Profile> Switchable(const Input& in) {
  std::vector<store::Profile> list;
  if (!in.Node) return list;
  std::set<std::int64_t> seen;
  appendNew(list, seen, *in.Node);
  for (const auto& p : in.Nodes) appendNew(list, seen, p);
  return list;
}

InputTags Tags(const Input& in) {
  InputTags out;
  out.profiles = Switchable(in);
  std::set<std::int64_t> seen;
  for (const auto& p : out.profiles) seen.insert(p.id);
  for (const auto& pi : in.Policies) {
    for (const auto& m : pi.Members) appendNew(out.profiles, seen, m);
  }
  for (const auto& p : in.Pinned) appendNew(out.profiles, seen, p);

  UsedTags taken = reserved();
  for (const auto& e : Entries(in.Settings)) taken.insert(StepTag(e));
  out.nodes = nodeTags(out.profiles, taken);
  for (const auto& pi : in.Policies) {
    // Checked before naming: a second uniqueTag call would find the group's own tag taken and
    // replace it with a suffixed one.
    if (out.policies.contains(pi.Policy.id)) continue;  // one outbound per group
    out.policies[pi.Policy.id] = uniqueTag(pi.Policy.name, pi.Policy.id, taken);
  }
  return out;
}

TagMap NodeTags(const std::vector<store::Profile>& profiles) {
  UsedTags taken = reserved();
  return nodeTags(profiles, taken);
}

}  // namespace corvane::config
