#pragma once
// The in-process relay for outbounds that use the gost plugin (a WebSocket
// transport the core does not have): the core dials a local SOCKS entry of
// the relay with a per-outbound user, and the relay carries the connection
// to the outbound's server with the plugin's options.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace corvane::gost {

// What the relay answers when it takes one outbound.
struct Listener {
  std::string user{};  // "gost" followed by the 0-based count of the relay's listeners
  int port = 0;        // the listener's local port
};

class Relay {
 public:
  virtual ~Relay() = default;
  // The local SOCKS entry on 127.0.0.1.
  virtual int socksPort() const = 0;
  // 32 lower-case hexadecimal characters; every user of the entry shares it.
  virtual const std::string& password() const = 0;
  // Opens a listener that carries connections to server ("host:port", the
  // host in brackets when it holds a colon) with the plugin options.
  [[nodiscard]] virtual common::Result<Listener> add(std::string_view server, const common::json& options) = 0;
  // Stops the entry and every listener.
  virtual void close() = 0;
};

// Starts a relay. The relay outlives the configuration that uses it; whoever
// starts it keeps it and closes it in its own upkeep.
using RelayStarter = std::function<common::Result<std::shared_ptr<Relay>>()>;

// The program's relay starter.
[[nodiscard]] common::Result<std::shared_ptr<Relay>> startRelay();

}  // namespace corvane::gost
