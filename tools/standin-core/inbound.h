#pragma once
// Inbounds: `mixed` (an HTTP proxy with CONNECT and absolute-form requests,
// or SOCKS5, chosen by the first byte) and `socks` (SOCKS5), both with
// optional users (Basic and RFC 1929 authentication). Every accepted client
// runs on a strand of its own; the relay counts its bytes in the tracker.

#include <expected>
#include <memory>
#include <string>

#include "config.h"
#include "net.h"
#include "outbound.h"
#include "router.h"
#include "tracker.h"

namespace standin {

// What an inbound hands its connections to.
struct ProxyContext {
  const Outbounds* outbounds = nullptr;
  const Router* router = nullptr;
  Tracker* tracker = nullptr;
};

class Inbound {
 public:
  // Binds the listener at once, so the caller knows it listens before the
  // control interface opens. Listening is on loopback only: any other address
  // is replaced by 127.0.0.1 with a warning.
  static std::expected<std::unique_ptr<Inbound>, std::string> listen(asio::io_context& io, InboundOptions options,
                                                                     ProxyContext context);

  void start();
  void stop();

  const InboundOptions& options() const { return options_; }
  tcp::endpoint endpoint() const { return endpoint_; }
  // "inbound/mixed[tag]" as log lines name it.
  std::string name() const;

 private:
  Inbound(asio::io_context& io, InboundOptions options, ProxyContext context)
      : io_(io), acceptor_(asio::make_strand(io)), options_(std::move(options)), context_(context) {}
  awaitable<void> acceptLoop();

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  InboundOptions options_;
  ProxyContext context_;
  tcp::endpoint endpoint_;
};

}  // namespace standin
