#pragma once
// The "gost" map of a shadowsocks outbound: options of the gost-plugin
// WebSocket relay (host, path, mux, tls, sni, insecure, headers), read from
// and written back to the plugin option text of ss links.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace corvane::link {

inline constexpr std::string_view kGostKey = "gost";
// Host header of the relay's WebSocket request when the source names none.
inline constexpr std::string_view kGostDefaultHost = "www.bing.com";

// From the options after "gost-plugin;" ("mode=websocket;host=...;tls").
// A mode other than websocket is refused.
[[nodiscard]] common::Result<common::json> gostFromPluginOpts(std::string_view opts);

// The plugin text of an ss link for a gost map; headers are not written.
std::string gostPluginString(const common::json& gost);

}  // namespace corvane::link
