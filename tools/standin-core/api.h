#pragma once
// The control interface in the Clash API's shape, on loopback only, with the
// bearer secret checked on every request:
//   GET  /version                      {"version": "sing-box <v>", ...}
//   GET  /proxies, GET /proxies/{name} type, name, now, all, history
//   PUT  /proxies/{name}               {"name": member} -> 204
//   GET  /proxies/{name}/delay         ?timeout=ms[&url=]   -> {"delay": ms}
//   GET  /group/{name}/delay           ?timeout=ms[&url=]   -> {member: ms, ...}
//   GET  /connections, DELETE /connections[/{id}]
//   GET  /traffic                      one {"up":u,"down":d} line per second
// Names in paths are percent-decoded after the path is split on "/".

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "faults.h"
#include "net.h"
#include "outbound.h"
#include "tracker.h"

namespace standin {

struct ApiContext {
  const Outbounds* outbounds = nullptr;
  Tracker* tracker = nullptr;
  const Faults* faults = nullptr;
  std::string secret;
  // Called on the io thread after every answered GET /version (the caller's
  // readiness probe); may be empty.
  std::function<void()> onVersion;
};

class ApiServer {
 public:
  // Binds `controller` ("127.0.0.1:9090", "[::1]:9090", "localhost:9090");
  // any address that is not loopback is refused.
  static std::expected<std::unique_ptr<ApiServer>, std::string> listen(asio::io_context& io,
                                                                       const std::string& controller,
                                                                       ApiContext context);
  void start();
  void stop();
  tcp::endpoint endpoint() const { return endpoint_; }

 private:
  ApiServer(asio::io_context& io, ApiContext context)
      : io_(io), acceptor_(asio::make_strand(io)), context_(std::move(context)) {}
  awaitable<void> acceptLoop();

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  ApiContext context_;
  tcp::endpoint endpoint_;
};

// Measures the time to reach `url` through an outbound: for http:// URLs
// until the first response line arrives, for https:// until the connection
// through the outbound stands (the stand-in speaks no TLS). Nothing when it
// fails or the deadline passes first.
awaitable<std::optional<int>> measureDelay(const Outbounds& outbounds, std::string tag, std::string url,
                                           Deadline deadline);

}  // namespace standin
