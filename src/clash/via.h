#pragma once
// Name resolution of dial-through chains, shared by the document reader and
// the provider resolver. A node of the name wins over a group; groups are
// followed through kMaxGroupDepth + 1 levels, relay groups give nothing.
// Results are remembered per (group, depth) until a node is added under a
// name some group lists, so a hostile document with wide groups nested deep
// costs groups x depths x members lookups, not members ^ depth, and relay
// nodes that no group lists keep what was found.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clash/cmap.h"
#include "link/node.h"

namespace corvane::clash {

class ViaResolver {
 public:
  static constexpr int kMaxGroupDepth = 8;
  static constexpr std::size_t kMinRelay = 2;
  static constexpr std::size_t kMaxRelay = 5;

  // Indexes the groups of a proxy-groups list (nullptr for none).
  explicit ViaResolver(const yaml::Node* groups);

  // Adds a node to the name index (a later node of one name is found).
  void addNode(const std::string& name, std::size_t index);

  // The index of the node that name resolves to at depth.
  std::optional<std::size_t> resolve(std::string_view name, int depth = 0);

  // Relay group names in document order.
  const std::vector<std::string>& relays() const { return relays_; }
  // Members of a group as listed.
  const std::vector<std::string>* members(std::string_view group) const;

  std::size_t lookups() const { return lookups_; }

 private:
  struct Memo {
    std::size_t epoch = 0;  // valid while it equals epoch_
    std::optional<std::size_t> node;
  };
  struct Group {
    std::string type;  // lower-cased
    std::vector<std::string> proxies;
    std::array<Memo, kMaxGroupDepth + 1> memo{};
  };
  std::unordered_map<std::string, std::size_t> nodes_;
  std::unordered_map<std::string, Group> groups_;
  // Every name some group lists as a member.
  std::unordered_set<std::string> listed_;
  std::vector<std::string> relays_;
  std::size_t epoch_ = 1;
  std::size_t lookups_ = 0;
};

}  // namespace corvane::clash
