#include "clash/via.h"

#include "common/text.h"

namespace corvane::clash {

ViaResolver::ViaResolver(const yaml::Node* groups) {
  if (!groups || !groups->isSequence()) return;
  for (const yaml::Node* entry : groups->items()) {
    const CMap g = CMap::of(entry);
    if (!g.isMapping()) continue;
    std::string name = g.s("name");
    if (name.empty()) continue;
    Group group;
    group.type = common::toLower(g.s("type"));
    group.proxies = g.list("proxies");
    listed_.insert(group.proxies.begin(), group.proxies.end());
    if (group.type == "relay") relays_.push_back(name);
    groups_.insert_or_assign(std::move(name), std::move(group));
  }
}

void ViaResolver::addNode(const std::string& name, std::size_t index) {
  nodes_.insert_or_assign(name, index);
  // Only a group that lists the name can resolve differently now.
  if (listed_.contains(name)) ++epoch_;
}

std::optional<std::size_t> ViaResolver::resolve(std::string_view name, int depth) {
  ++lookups_;
  const std::string key(name);
  if (auto it = nodes_.find(key); it != nodes_.end()) return it->second;
  auto g = groups_.find(key);
  if (g == groups_.end() || depth > kMaxGroupDepth) return std::nullopt;
  Group& group = g->second;
  if (group.type == "relay") return std::nullopt;
  Memo& memo = group.memo[static_cast<std::size_t>(depth)];
  if (memo.epoch == epoch_) return memo.node;
  std::optional<std::size_t> found;
  for (const std::string& member : group.proxies) {
    found = resolve(member, depth + 1);
    if (found) break;
  }
  // A group reached again below itself is at a greater depth, so this
  // slot is still unwritten while its members are tried.
  memo.epoch = epoch_;
  memo.node = found;
  return found;
}

const std::vector<std::string>* ViaResolver::members(std::string_view group) const {
  auto it = groups_.find(std::string(group));
  return it == groups_.end() ? nullptr : &it->second.proxies;
}

}  // namespace corvane::clash
