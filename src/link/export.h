#pragma once
// Writing one node back as a share link (http/https, socks4/4a/5, naive,
// tuic, vless, trojan, anytls, hysteria2, vmess, ss) in the forms Parse
// reads. Stored outbounds may hold numbers as floats and lists of generic
// values (after a trip through the node file); every value is read
// leniently, and missing keys give empty texts, 0 or absent query keys.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace corvane::link {

// The link for a node named name with this outbound map. Fails for nodes
// with a ShadowTLS detour and for types that have no link form.
[[nodiscard]] common::Result<std::string> Export(std::string_view name, const common::json& outbound);

}  // namespace corvane::link
