#pragma once
// The hop list of a chain as the chain editor sends it: two to eight stored
// nodes, none of them a chain, none twice. Used when a chain is saved and
// when an unsaved chain is tested.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"

namespace corvane::store {
class Store;
}

namespace corvane::app {

inline constexpr std::size_t kMinChainHops = 2;
inline constexpr std::size_t kMaxChainHops = 8;

// The first fault of the list, in hop order.
[[nodiscard]] common::Status checkMembers(const store::Store& st, const std::vector<std::int64_t>& hops);

}  // namespace corvane::app
