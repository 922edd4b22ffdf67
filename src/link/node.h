#pragma once
// One imported node and the dial-through levels of its outbound map.
//
// The outbound map follows one contract for every importer: core outbound
// options ("type", "server", "server_port" as an integer, "tls",
// "transport", ...), never a "tag", and three keys of our own that never
// reach the core as they are: "corvane_via" (the outbound this node dials
// through), "gost" (the gost-plugin WebSocket relay of a shadowsocks node,
// see gost.h) and "shadowtls" (a ShadowTLS detour of a shadowsocks node).
//
// The map is held as its compact text, the form the store keeps it in, so
// that a read node goes into a profile without being encoded again; code
// that looks inside takes tree() once, or member() for a single key.

#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::link {

inline constexpr std::string_view kViaKey = "corvane_via";
// Levels of a dial-through chain taken into account: the node and four below.
inline constexpr int kMaxHops = 5;

struct Node {
  std::string name;              // empty when the source gave none
  common::CompactJson outbound;  // shared read-only; no "tag"

  // The outbound's "type" when it is text, else "" (read from the text).
  std::string type() const;
  // The outbound as a tree the caller owns, to change or to keep: parsed
  // from the text, without the copy a shared tree() would need; {} when
  // unset.
  common::json outboundTree() const;
};

// The map under "corvane_via" when it is a map, else nullptr.
const common::json* Via(const common::json& outbound);

// The dial order: copies of the outbound and of the maps it dials through
// (each without "corvane_via"), at most kMaxHops of them, the deepest level
// first and the node itself last.
std::vector<common::json> Hops(const common::json& outbound);

}  // namespace corvane::link
