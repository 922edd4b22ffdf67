#pragma once
// Opens the upstream of one relayed connection: TCP to the server (through
// the core's SOCKS entry when a via address is set), optionally TLS, the
// WebSocket upgrade, and optionally a multiplexer stream over it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gost/options.h"
#include "gost/tls.h"
#include "gost/upstream.h"

namespace corvane::gost {

struct DialSettings {
  std::string via{};  // "127.0.0.1:port" of the SOCKS entry; empty dials directly
  std::string user{};
  std::string password{};
  std::string targetHost{};  // without brackets
  std::uint16_t targetPort = 0;
  Options opts{};
  std::shared_ptr<TlsClient> tls{};  // needed when opts.TLS
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
};

// What the upgrade request carries, worked out from the options.
struct Handshake {
  std::string host{};                                          // Host header, without a port
  std::string path{};                                          // request target
  std::string serverName{};                                    // TLS server name
  std::vector<std::pair<std::string, std::string>> headers{};  // canonical names, Host left out
};
Handshake handshakeFor(const Options& o, const std::string& targetHost);

// Runs on the caller's strand. started receives the upstream as soon as it
// exists, before any I/O, so that its owner can close it to give up. On
// time-out the connection is closed and the dial fails.
asio::awaitable<std::shared_ptr<Upstream>> dial(const DialSettings& s,
                                                std::function<void(std::shared_ptr<Upstream>)> started);

}  // namespace corvane::gost
