#pragma once
// Outbound tags of nodes and policy groups: unique within one configuration,
// never "proxy" or "direct", and the same for the same input every time, so
// the application can find the selected node's tag after the core started.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/input.h"
#include "store/profiles.h"

namespace corvane::config {

// Every tag already taken in one configuration.
using UsedTags = std::set<std::string>;
// Node id or policy group id -> tag.
using TagMap = std::map<std::int64_t, std::string>;

inline constexpr std::string_view kProxyTag = "proxy";
inline constexpr std::string_view kDirectTag = "direct";

struct InputTags {
  std::vector<store::Profile> profiles{};  // the profiles in use, each id once
  TagMap nodes{};
  TagMap policies{};
};

// Node, then the profiles of Nodes not yet listed; empty without Node.
std::vector<store::Profile> Switchable(const Input& in);

// Switchable, then the policy groups' members and the pinned nodes not yet
// listed, with their tags, and the policy groups' tags. The step selector
// tags of the input's routing steps are taken too, so that no node or group
// named like one collides with it.
InputTags Tags(const Input& in);

// The trimmed name, with " #<id>" appended while it is empty or taken
// ("proxy" and "direct" are taken from the start).
TagMap NodeTags(const std::vector<store::Profile>& profiles);

}  // namespace corvane::config
