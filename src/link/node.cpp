/*
 * Reads the type of a node from its outbound and unrolls its dial-through chain. Hops starts at
 * the node, follows Via one level at a time, and finally reverses what it gathered into dial
 * order.
 */
#include "link/node.h"

#include <algorithm>
#include <utility>

namespace corvane::link {

using common::json;

std::string Node::type() const {
  auto type = outbound.member("type");
  if (!type || !type->is_string()) return {};
  return type->get<std::string>();
}

json Node::outboundTree() const { return outbound.ownedTree(); }

const json* Via(const json& outbound) {
  if (!outbound.is_object()) return nullptr;
  auto it = outbound.find(kViaKey);
  if (it == outbound.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::vector<json> Hops(const json& outbound) {
  std::vector<json> hops;
  const json* level = &outbound;
  while (level && static_cast<int>(hops.size()) < kMaxHops) {
    json copy = json::object();
    if (level->is_object()) {
      for (auto it = level->begin(); it != level->end(); ++it) {
        if (it.key() != kViaKey) copy[it.key()] = it.value();
      }
    } else {
      copy = *level;
    }
    hops.push_back(std::move(copy));
    // Steps through the caller's tree, not the copy: the copy has lost the key that Via looks up.
    level = Via(*level);
  }
  std::reverse(hops.begin(), hops.end());
  return hops;
}

}  // namespace corvane::link
