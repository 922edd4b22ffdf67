#pragma once
// The core's configuration document for a run, built from one Input: log,
// DNS, inbounds, outbounds (endpoints for WireGuard), route rules with their
// rule sets, and the control interface with the cache file.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/input.h"
#include "gost/relay.h"

namespace corvane::config {

// Inbound tags of a run configuration.
inline constexpr std::string_view kMixedInbound = "mixed-in";
inline constexpr std::string_view kTunInbound = "tun-in";
inline constexpr std::string_view kProbeInbound = "probe-in";
// The TUN adapter's name and the core's cache file (relative to its folder).
inline constexpr std::string_view kTunInterface = "Corvane";
inline constexpr std::string_view kCacheFile = "cache.db";

// Builds the document. Keeps nothing between calls; two builds may run at
// once. The last step hands the document to the plugin relay, which may open
// local listeners (started by relay, or the program's relay when empty);
// a build that fills in.DNSTrace is a preview of the DNS path and starts no
// relay. The document holds the control secret and node credentials: never
// log it.
[[nodiscard]] common::Result<common::json> Build(const Input& in, const gost::RelayStarter& relay = {});

// Moves the maps of "outbounds" whose type the core expects among its
// endpoints (wireguard) to a new "endpoints" list, both in their order.
// Without such a map the document does not change.
void withEndpoints(common::json& doc);

struct CIDRList {
  std::vector<std::string> prefixes{};  // canonical, first occurrence only
  std::vector<int> bad{};               // 1-based numbers of unreadable lines
};

// One destination per line, "#" starts a comment: prefixes with their host
// bits cleared, bare addresses as /32 or /128 (an IPv6 zone dropped).
CIDRList ParseCIDRs(std::string_view text);

}  // namespace corvane::config
