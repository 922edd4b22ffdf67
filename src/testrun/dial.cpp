/*
 * Splits and resolves host:port, then runs one asynchronous connect on an io_context of its own
 * until it ends. The connect, the deadline timer and the stop request race, and flags record which
 * of them decided the outcome. The handlers run inside io.run() on the calling thread, so the
 * flags and the socket need no lock.
 */
#include "testrun/dial.h"

// GCC 12 mistakes Asio's handler allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>

#include <stop_token>

#include "common/ip.h"
#include "common/text.h"
#include "geo/resolve.h"

namespace corvane::testrun {

namespace asio = boost::asio;
using asio::ip::tcp;

common::Status DialTCP(const core::Context& ctx, std::string_view hostport) {
  const std::string what = "dial tcp " + std::string(hostport);
  auto hp = common::splitHostPort(hostport);
  if (!hp) return common::fail(what + ": " + hp.error().message());
  auto port = common::parseUint(hp->port, 10, 16);
  if (!port.ok()) return common::fail(what + ": unknown port");
  auto ip = geo::Resolve(ctx, hp->host);
  if (!ip) return common::fail(what + ": " + ip.error().message(), ip.error().code());

  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip->withoutZone().toString(), ec);
  if (ec) return common::fail(what + ": " + ec.message());
  asio::io_context io;
  tcp::socket socket(io);
  asio::steady_timer timer(io);
  bool done = false, timedOut = false, canceled = false;
  boost::system::error_code result;
  socket.async_connect(tcp::endpoint(addr, static_cast<std::uint16_t>(port.value)),
                       [&](const boost::system::error_code& e) {
                         // Closing the socket also completes the connect, with an error, so this
                         // handler runs after a timeout or cancellation too.
                         done = true;
                         result = e;
                         // Without this, io.run() would wait for the deadline even after a quick
                         // connect.
                         timer.cancel();
                       });
  // SteadyTime::max() means no deadline, so no timer is started.
  if (ctx.deadline != common::SteadyTime::max()) {
    timer.expires_at(ctx.deadline);
    timer.async_wait([&](const boost::system::error_code& e) {
      // e is set when the connect handler cancelled the timer; done covers an expiry that was
      // already queued by then.
      if (e || done) return;
      timedOut = true;
      socket.close();
    });
  }
  // Declared after io, so it is destroyed first, and its destructor waits for a callback running
  // on another thread.
  std::stop_callback onStop(ctx.stop, [&] {
    // The stop callback may run on the thread that requests the stop. Posting is thread-safe,
    // while closing the socket from there is not. A stop requested earlier is posted at once and
    // handled when io.run() begins.
    asio::post(io, [&] {
      if (done) return;
      canceled = true;
      socket.close();
    });
  });
  io.run();
  // The flags come before result, which after a close holds just the aborted connect. If both
  // flags are set, cancellation wins.
  if (canceled) return std::unexpected(common::Error(what + ": operation was canceled", core::canceledError()));
  if (timedOut) return std::unexpected(common::Error(what + ": i/o timeout", core::deadlineError()));
  if (result) return common::fail(what + ": connect: " + result.message());
  socket.close(ec);
  return common::ok();
}

}  // namespace corvane::testrun
