/*
 * Walks a connected socket through a SOCKS5 CONNECT in three rounds: greeting, user name and
 * password, then the target. Plain functions build the request bytes, and the coroutine sends each
 * request only after accepting the reply to the one before. Failures leave as system_error in two
 * kinds: connection_refused when a size check or the server says no, protocol_error when a reply
 * can't be understood.
 */
#include "gost/socks5.h"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

namespace corvane::gost {

namespace {

using boost::system::errc::make_error_code;

[[noreturn]] void refused(const char* what) {
  throw boost::system::system_error(make_error_code(boost::system::errc::connection_refused), what);
}
[[noreturn]] void broken(const char* what) {
  throw boost::system::system_error(make_error_code(boost::system::errc::protocol_error), what);
}

// Network byte order, high byte first: 443 is 0x01bb and goes out as 01 bb.
void appendPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

}  // namespace

std::string socksGreeting() {
  // Version 5, one method: user name and password.
  return std::string("\x05\x01\x02", 3);
}

// Each length travels in one byte, so 256 would wrap to 0; socksHandshake keeps both strings to
// 255 at most.
std::string socksAuth(std::string_view user, std::string_view password) {
  std::string out;
  out.push_back('\x01');
  out.push_back(static_cast<char>(user.size()));
  out.append(user);
  out.push_back(static_cast<char>(password.size()));
  out.append(password);
  return out;
}

// An address literal is sent as its raw 4 or 16 bytes; whatever doesn't parse as one goes as a
// name, behind a one-byte length.
std::string socksConnect(std::string_view host, std::uint16_t port) {
  std::string out("\x05\x01\x00", 3);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (!ec && ip.is_v4()) {
    out.push_back('\x01');
    auto b = ip.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && ip.is_v6()) {
    out.push_back('\x04');
    auto b = ip.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out.push_back('\x03');
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
  }
  appendPort(out, port);
  return out;
}

asio::awaitable<void> socksHandshake(tcp::socket& s, const SocksRequest& req) {
  // Checked before anything is sent, since the builders narrow these sizes to one byte.
  if (req.user.size() > 255 || req.password.size() > 255) refused("socks5: credentials too long");
  if (req.host.empty() || req.host.size() > 255) refused("socks5: bad target host");
  using asio::use_awaitable;
  std::array<unsigned char, 4> head{};

  // Each request is a named local: GCC 12 mishandles temporaries that
  // live across a co_await.
  const std::string greeting = socksGreeting();
  const std::string auth = socksAuth(req.user, req.password);
  const std::string connect = socksConnect(req.host, req.port);
  co_await asio::async_write(s, asio::buffer(greeting), use_awaitable);
  co_await asio::async_read(s, asio::buffer(head.data(), 2), use_awaitable);
  if (head[0] != 5) broken("socks5: bad version");
  if (head[1] != 2) refused("socks5: no acceptable authentication method");

  co_await asio::async_write(s, asio::buffer(auth), use_awaitable);
  co_await asio::async_read(s, asio::buffer(head.data(), 2), use_awaitable);
  if (head[1] != 0) refused("socks5: user name or password refused");

  co_await asio::async_write(s, asio::buffer(connect), use_awaitable);
  co_await asio::async_read(s, asio::buffer(head.data(), 4), use_awaitable);
  if (head[0] != 5) broken("socks5: bad version");
  if (head[1] != 0) refused("socks5: connect refused");
  std::size_t rest = 0;
  switch (head[3]) {
    case 1: rest = 4; break;
    case 4: rest = 16; break;
    case 3: {
      unsigned char len = 0;
      co_await asio::async_read(s, asio::buffer(&len, 1), use_awaitable);
      rest = len;
      break;
    }
    default: broken("socks5: bad address type");
  }
  // The largest remainder is a 255-byte name plus the 2-byte port, 257 in all, so it fits.
  std::array<unsigned char, 258> bound{};
  // The bound address isn't used but must be consumed, or its bytes would be taken for the start
  // of the target's data.
  co_await asio::async_read(s, asio::buffer(bound.data(), rest + 2), use_awaitable);
}

}  // namespace corvane::gost
