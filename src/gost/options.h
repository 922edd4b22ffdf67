#pragma once
// The gost plugin's options of one outbound, read from its "gost" map.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace corvane::gost {

struct Options {
  std::string Host{};     // host of the WebSocket URL; empty means the server's host
  std::string Path{};     // path of the WebSocket URL
  bool Mux = false;       // carry the stream in a multiplexer over the WebSocket
  bool TLS = false;       // wss
  std::string SNI{};      // TLS server name
  bool Insecure = false;  // skip the certificate checks
  // Extra upgrade request headers, names as given, in map order.
  std::vector<std::pair<std::string, std::string>> Headers{};
};

// Reads a "gost" map. A key whose value has another type than expected
// counts as absent ("true" as a string is not a boolean); in "headers"
// only string values are taken. A value that is not a map gives defaults.
Options optionsFrom(const common::json& gost);

// The options of an outbound; none when it has no "gost" map.
std::optional<Options> fromOutbound(const common::json& outbound);

// net/http's canonical header-name form ("x-forwarded-for" ->
// "X-Forwarded-For"); a name holding a byte that is not a token character
// is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The request path of the WebSocket URL: "/" added in front when missing.
std::string urlPath(const Options& o);

// One upgrade request header to send, or none when it must be left out:
// names and values that could break the request (not a token, control
// characters) and the headers the WebSocket handshake sets itself. A
// "Host" entry is returned too; the caller makes it the request's host.
std::optional<std::pair<std::string, std::string>> requestHeader(std::string_view name, std::string_view value);

}  // namespace corvane::gost
