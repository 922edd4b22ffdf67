#pragma once
// One stored node expanded into the outbounds that carry one connection, in
// dial order: the levels it dials through, the members of a chain, and a
// ShadowTLS detour where the node has one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/rules.h"
#include "config/tags.h"
#include "store/profiles.h"

namespace corvane::config {

// A chain has 2 to 8 members and expands to at most 8 outbounds; a plain
// node to itself and its four nearest dial-through levels (ShadowTLS
// detours not counted).
inline constexpr int kChainMin = 2;
inline constexpr int kChainMax = 8;
inline constexpr int kMaxLevels = 5;

// Code of the error made by ChainError::error(): err.is(kChainErrorCode).
inline constexpr std::string_view kChainErrorCode = "ChainError";

// A chain that cannot be expanded.
struct ChainError {
  std::string Chain{};   // the chain node's name
  std::int64_t Hop = 0;  // 1-based position of the failing member; 0 for the whole chain
  std::string Msg{};     // the reason, translated

  // "链式代理“%s”的第 %d 跳：%s", or "链式代理“%s”：%s" without a hop.
  std::string message() const;
  common::Error error() const;
};

struct Expansion {
  std::vector<common::json> outbounds{};  // dial order; the node's own tag last
  std::vector<std::int64_t> groups{};     // per outbound: the group of the stored node it came from
};

// Expands p under tag. member looks up chain members (may be empty); used
// (may be null) is checked and extended with every hop and detour tag made.
// Only chains fail. The stored outbound maps are never changed.
[[nodiscard]] std::expected<Expansion, ChainError> Expand(std::string_view tag, const MemberLookup& member,
                                                          UsedTags* used, const store::Profile& p);

// tcp_keep_alive "15s" and tcp_keep_alive_interval "30s", each only when
// absent, unless the type is wireguard, selector, urltest, block or dns.
void keepAlive(common::json& outbound);

}  // namespace corvane::config
