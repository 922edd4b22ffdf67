#pragma once
// Registration of a new device with Cloudflare's WARP service, turned into
// a WireGuard endpoint in the core's configuration format, ready to be
// stored as a node. The device's X25519 key pair is made here; its private
// key leaves only inside the endpoint and is never logged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/http.h"
#include "common/json.h"

namespace corvane::warp {

// The service's API with its version path; registrations go to its "/reg".
inline constexpr std::string_view kApiBase = "https://api.cloudflareclient.com/v0a2158";
// The service's WireGuard endpoint, used when the answer names no address.
inline constexpr std::string_view kDefaultPeerHost = "engage.cloudflareclient.com";
// The port every WARP peer is reached on, whatever port the answer names.
inline constexpr std::int64_t kPeerPort = 2408;
// Longer answers are cut here (and then fail to decode).
inline constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;

struct Options {
  // The API with its version path, no trailing slash; tests point it at a
  // loopback server.
  std::string apiBase = std::string(kApiBase);
  // The request's "tos" time and the node's name.
  common::Clock* clock = &common::systemClock();
};

struct Registration {
  // "WARP MMDD-n": the local month and day, n the Unix seconds modulo 1000.
  std::string name;
  // The WireGuard endpoint (type, address, private_key, mtu, peers).
  common::json endpoint;
};

// Registers a new device through client (its proxy and time limit), bound
// to stop. Errors: "连接 Cloudflare 失败：%w" when the exchange fails,
// "Cloudflare 拒绝了注册（HTTP %d），请稍后再试" for a status other than
// 200, "Cloudflare 的回复无法识别" for an answer without a peer or an IPv4
// address.
[[nodiscard]] common::Result<Registration> Register(std::stop_token stop, const common::http::Proxied& client,
                                                    const Options& opts = {});

// The three reserved bytes of a client id: the first bytes of its standard
// base64, or zeros when it does not decode to three bytes or more.
std::array<std::int64_t, 3> reserved(std::string_view clientId);

}  // namespace corvane::warp
