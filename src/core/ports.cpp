// Control-interface ports and secrets.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>

#include "common/guarded.h"
#include "common/hex.h"
#include "core/process.h"
#include "platform/crypto.h"

namespace corvane::core {
namespace {

// The ports handed out last. Some systems give port 0 listeners ports in
// order and reuse a just-freed one at once; two ports drawn for one start
// (the control interface, a test core's inbounds) must still differ.
struct RecentPorts {
  std::array<int, 64> ports{};
  std::size_t next = 0;

  bool contains(int port) const {
    for (int p : ports) {
      if (p == port) return true;
    }
    return false;
  }
  void add(int port) {
    ports[next] = port;
    next = (next + 1) % ports.size();
  }
};

common::Locked<RecentPorts>& recentPorts() {
  static common::Locked<RecentPorts> r;
  return r;
}

[[nodiscard]] common::Result<int> listenOnce() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail("listen tcp 127.0.0.1:0: " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return common::fail("listen tcp 127.0.0.1:0: " + ec.message());
  return static_cast<int>(local.port());
}

}  // namespace

common::Result<int> FreePort() {
  auto recent = recentPorts().lock();
  common::Result<int> port = common::fail("no free port");
  for (int attempt = 0; attempt < 32; ++attempt) {
    port = listenOnce();
    if (!port) return port;
    if (!recent->contains(*port)) break;
  }
  // After many repeats the system has nothing else to give; the last port
  // is still free at this moment.
  recent->add(*port);
  return port;
}

common::Result<std::string> RandomSecret() {
  auto bytes = platform::crypto::randomBytes(16);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return common::hexLower(*bytes);
}

}  // namespace corvane::core
