#pragma once
// The client side of a SOCKS5 CONNECT with user name and password
// authentication (RFC 1928, RFC 1929).

#include <cstdint>
#include <string>
#include <string_view>

#include "gost/upstream.h"

namespace corvane::gost {

struct SocksRequest {
  std::string user{};
  std::string password{};
  std::string host{};  // name or IP literal (without brackets)
  std::uint16_t port = 0;
};

// The request bytes of each step, kept apart so they can be checked alone.
std::string socksGreeting();
std::string socksAuth(std::string_view user, std::string_view password);
std::string socksConnect(std::string_view host, std::uint16_t port);

// Runs the exchange on a socket already connected to the SOCKS server.
// Throws boost::system::system_error when the server refuses or breaks
// the protocol.
asio::awaitable<void> socksHandshake(tcp::socket& s, const SocksRequest& req);

}  // namespace corvane::gost
