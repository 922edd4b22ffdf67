#pragma once
// The server end of the service's pipe. The system tells who is on the
// other side of each connection (Conn::peerSid), and only the users the
// service admits can open it: on Windows the pipe's access list says so, on
// Linux the listener closes connections of other users at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/transport.h"

namespace corvane::service {

// Code of the error of accept() once close() was called.
inline constexpr std::string_view kListenerClosedCode = "service.listenerClosed";
// Connections served at once; further clients wait until one ends.
inline constexpr std::size_t kMaxConnections = 16;
// Buffer sizes of a pipe instance.
inline constexpr unsigned kPipeBufferSize = 65536;

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; an error with kListenerClosedCode after close().
  [[nodiscard]] virtual common::Result<std::unique_ptr<Conn>> accept() = 0;
  // Makes a blocked accept return and refuses further connections. Any
  // thread.
  virtual void close() = 0;
};

// True when s is a SID in its one written form: "S-1-", the identifier
// authority and one to fifteen sub-authorities, all decimal without leading
// zeros and in range. Such a text cannot change the access list it is
// written into.
bool isSidString(std::string_view s);

// The pipe's security descriptor: network log-ons denied everything,
// LocalSystem and the Administrators group granted everything, and each of
// sids that is a SID granted read and write; the others are left out.
std::string pipeSecurityDescriptor(const std::vector<std::string>& sids);

// The platform's listener on the service's pipe, admitting sids.
[[nodiscard]] common::Result<std::unique_ptr<Listener>> listenPipe(const std::vector<std::string>& sids);

}  // namespace corvane::service
