#pragma once
// Remote proxy providers of a Clash subscription: which ones to fetch, which
// of their nodes they drop, their overrides, and the resolver that finds a
// provider override's dialer-proxy in the main document.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/yaml.h"
#include "link/node.h"

namespace corvane::clash {

// Finds the outbound a name dials through (a copy the caller owns), or none.
using DialResolver = std::function<std::optional<common::json>(std::string_view name)>;

struct ClashProvider {
  std::string Name;
  std::string URL;                 // http:// or https:// only
  std::string Filter;              // pattern over node names
  std::string Exclude;             // pattern over node names
  std::string ExcludeType;         // Clash type names separated by "|"
  common::yaml::NodePtr Override;  // the override mapping, or nullptr

  // Whether ExcludeType drops the node.
  bool Excluded(const link::Node& node) const;
  // Carries out the override on the node; returns a note, "" for none.
  std::string Apply(link::Node& node, const DialResolver& resolver) const;
};

// The remote providers of a subscription body, sorted by name (byte order);
// empty for a body that is not Clash or does not decode.
std::vector<ClashProvider> ClashProviders(std::string_view text);
// The same for the YAML tree of a body that looks like a Clash document
// (so the body is parsed once for its nodes, providers and extras).
std::vector<ClashProvider> ClashProviders(const common::yaml::NodePtr& root);

// A resolver over the main body's groups and the nodes read from it (relay
// nodes included): a name resolves as a dialer-proxy of the body does. The
// body is read and indexed once; the resolver may be called from several
// threads.
DialResolver ClashDialer(std::string_view text, const std::vector<link::Node>& nodes);
// The same over the body's YAML tree (nullptr: a body without groups).
DialResolver ClashDialer(const common::yaml::NodePtr& root, const std::vector<link::Node>& nodes);

}  // namespace corvane::clash
