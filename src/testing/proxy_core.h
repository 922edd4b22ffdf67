#pragma once
// A stand-in core run as a local HTTP proxy for measurement tests: one mixed
// inbound on 127.0.0.1 with one user, everything routed direct, and the
// control interface. Requests sent through it take the real proxy path.

#include <string>
#include <string_view>

#include "common/json.h"

namespace corvane::testing {

inline constexpr std::string_view kProxyUser = "tester";
inline constexpr std::string_view kProxyPassword = "s3cret-pass";

// The configuration; controller is "127.0.0.1:<port>".
common::json proxyCoreConfig(int inboundPort, std::string_view controller, std::string_view secret);

// "http://tester:s3cret-pass@127.0.0.1:<port>".
std::string proxyCoreUrl(int inboundPort);

}  // namespace corvane::testing
