#pragma once
// Reading a Clash document into nodes, with its dial-through chains
// ("dialer-proxy" and relay groups).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clash/cmap.h"
#include "common/error.h"
#include "common/json.h"
#include "link/node.h"

namespace corvane::clash {

// Code of the error for a document whose nodes all sit in proxy-providers.
inline constexpr std::string_view kProvidersOnlyError = "ClashProvidersOnly";

struct ClashResult {
  std::vector<link::Node> nodes;
  std::vector<std::string> skipped;
  std::optional<common::Error> error;  // set exactly when nodes is empty
};

ClashResult parseClash(std::string_view text);
// The same with the text's YAML tree when the caller already holds it
// (nullptr: parse the text).
ClashResult parseClash(std::string_view text, const yaml::NodePtr& root);

// Counts of the chain resolution, for callers that watch its cost.
struct ViaStats {
  std::size_t lookups = 0;  // names resolved, nested group members included
};

// Sets "corvane_via" on nodes whose proxy mapping (same order as nodes)
// names a dialer-proxy, and appends one node per usable relay group of
// groups (the proxy-groups list, may be nullptr). Returns the notes for the
// chains that could not be made.
std::vector<std::string> clashVia(std::vector<link::Node>& nodes, const std::vector<CMap>& mappings,
                                  const yaml::Node* groups, ViaStats* stats = nullptr);

// A deep copy made of plain JSON values.
common::json cloneOutbound(const common::json& outbound);

// The dial-through levels of an outbound: itself plus each nested
// "corvane_via" map, counted up to link::kMaxHops.
int viaLevels(const common::json& outbound);

}  // namespace corvane::clash
