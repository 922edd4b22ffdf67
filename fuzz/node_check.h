// The properties every reader of nodes promises: nodes or an error, never
// both and never neither, and every node's outbound writes as JSON.
#pragma once
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "fuzz_check.h"
#include "link/node.h"

namespace corvane::fuzz {

inline void checkNodes(const std::vector<link::Node>& nodes, const std::optional<common::Error>& error) {
  check(nodes.empty() == error.has_value(), "an error is set exactly when no node was read");
  for (const auto& node : nodes) {
    check(static_cast<bool>(node.outbound), "every node has an outbound");
    check(common::toJson(*node.outbound.tree()).has_value(), "every outbound writes as JSON");
  }
}

}  // namespace corvane::fuzz
