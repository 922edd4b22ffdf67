#pragma once
// The routing rule compiler: the settings' rule list, scenes, ad blocking and
// route mode become an ordered list of routing steps. Every function here is
// pure; the settings arrive as a copy or a const reference.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "config/entry.h"
#include "store/profiles.h"

namespace corvane::store {
struct Settings;
}

namespace corvane::config {

// One row of the built-in scene table.
struct SceneRow {
  std::string_view id{};
  std::vector<std::string> sets{};
  std::vector<std::string> cidr{};
  std::vector<std::string> suffix{};
};
// ai, media, games, cn, in this order.
const std::vector<SceneRow>& sceneTable();

// The routing steps of the settings in order. Outside rule mode only the
// ad-blocking step (when blockAds is on) is compiled.
std::vector<Entry> Entries(const store::Settings& s);

// Some step with a route rule matches by address, so names must be resolved
// before such steps are tested.
bool needsResolve(const std::vector<Entry>& entries);

// Every step without the given rule-set tags; a step left with an empty
// matcher is dropped, the others keep their order and fields.
std::vector<Entry> withoutSets(const std::vector<Entry>& entries, const std::vector<std::string>& tags);

// Node and policy group ids named by step targets, each once in order of
// first appearance, then in rule mode the id of the final target.
std::vector<std::int64_t> UsedNodes(const store::Settings& s);
std::vector<std::int64_t> UsedPolicies(const store::Settings& s);

// Looks up a node by id.
using MemberLookup = std::function<std::optional<store::Profile>(std::int64_t)>;
// The profiles of UsedNodes that the lookup finds, in that order.
std::vector<store::Profile> PinnedNodes(const MemberLookup& member, const store::Settings& s);

}  // namespace corvane::config
