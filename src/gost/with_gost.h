#pragma once
// The last step of every configuration: outbounds that carry the gost
// plugin's options are rewired to dial the local relay instead.

#include "common/error.h"
#include "common/json.h"
#include "gost/relay.h"

namespace corvane::gost {

inline constexpr std::string_view kGostKey = "gost";
inline constexpr std::string_view kGostInbound = "gost-in";

// Changes the document (a map with "outbounds", "inbounds" and "route") in
// place. Without an outbound whose "gost" is a map nothing changes and no
// relay starts. Otherwise one relay is started and takes every such
// outbound in list order: the outbound dials the relay's listener, its
// detour and domain resolver move into route rules of the relay's SOCKS
// entry "gost-in" (put in front of the route rules, with a last rule
// sending the entry's other traffic direct), and the entry is appended to
// the inbounds. On failure the error is "gost-plugin 本机中转启动失败：%w",
// the relay is closed and the document may be half changed: drop it. An
// empty starter means startRelay.
[[nodiscard]] common::Status withGost(common::json& doc, const RelayStarter& start);
// The same with the program's relay (startRelay).
[[nodiscard]] common::Status withGost(common::json& doc);

}  // namespace corvane::gost
