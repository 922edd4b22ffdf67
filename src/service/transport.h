#pragma once
// The service's pipe as a byte stream, behind one interface: a Windows named
// pipe with overlapped I/O (win/), an AF_UNIX socket on Linux (linux/). Both
// ends learn who is on the other side from the system, never from the
// messages: the client checks the server's process, the server the client's
// user.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "core/context.h"

namespace corvane::service {

// Code of the error of a read or write whose deadline passed.
using core::kDeadlineExceededCode;
// Code of the error of an open refused for lack of access.
inline constexpr std::string_view kAccessDeniedCode = "service.accessDenied";

// One connection, either end. Reads happen on one thread at a time and
// writes on one thread at a time (callers serialise writes); shutdown may
// come from any thread, also while a read or write blocks.
class Conn {
 public:
  virtual ~Conn() = default;
  // Copies some bytes into buf; 0 at the end of the stream. Blocks until
  // data arrives, the stream ends, the read deadline passes or shutdown().
  [[nodiscard]] virtual common::Result<std::size_t> read(std::span<char> buf) = 0;
  // Writes all of data before the write deadline.
  [[nodiscard]] virtual common::Status write(std::string_view data) = 0;
  // SteadyTime::max() clears a deadline.
  virtual void setReadDeadline(common::SteadyTime t) = 0;
  virtual void setWriteDeadline(common::SteadyTime t) = 0;
  // Ends the connection in both directions now: a blocked read or write
  // returns, later ones fail. The handle itself stays until the object is
  // destroyed, so a thread inside read() never sees it reused.
  virtual void shutdown() = 0;
  // Process id of the other end.
  virtual int peerPid() const = 0;
  // SID string of the other end's user (on Linux "S-1-22-1-<uid>").
  [[nodiscard]] virtual common::Result<std::string> peerSid() const = 0;
};

// The client side: opens a connection to the service's pipe. A busy pipe is
// tried again until ctx ends; an open refused for lack of access fails with
// kAccessDeniedCode.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual common::Result<std::unique_ptr<Conn>> dial(const core::Context& ctx) = 0;
};

// The platform's transport to \\.\pipe\CorvaneService (on Linux the socket
// of the service-manager stand-in's root, see linux/standin_manager.h).
std::shared_ptr<Transport> defaultTransport();

}  // namespace corvane::service
