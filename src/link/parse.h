#pragma once
// Reading one share link (ss, vmess, vless, trojan, hy2/hysteria2,
// hysteria, tuic, anytls, socks*, http/https, naive*) into a Node.

#include <string_view>

#include "common/error.h"
#include "link/node.h"

namespace corvane::link {

// The scheme (in any case) picks the protocol reader. A node without a name
// is named "<type> <server>:<port>"; the outbound has passed through
// ForCore. Text taken from the link is valid UTF-8 in the result.
[[nodiscard]] common::Result<Node> Parse(std::string_view line);

}  // namespace corvane::link
