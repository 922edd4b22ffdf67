#pragma once
// Windows-only: one end of the service's named pipe, opened or connected for
// overlapped I/O, so reads and writes keep their deadlines and a shutdown
// from another thread ends them. Shared by the client (pipe_transport.cpp)
// and the server (pipe_listener_win.cpp).

#include <windows.h>

#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "service/transport.h"

namespace corvane::service {

inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\CorvaneService";
inline constexpr char kPipeNameUtf8[] = "\\\\.\\pipe\\CorvaneService";

// How the other end's user is learnt.
enum class PeerIdentity {
  // From its process: the client asks for the server's.
  Process,
  // By identifying as the client, which the server may do once the client
  // has written: never from a process id that could be reused.
  Impersonation,
};

common::Error pipeError(std::string_view op, DWORD err);
// Milliseconds until deadline for a wait (INFINITE for none, 0 when passed).
DWORD waitMillis(common::SteadyTime deadline);

// Takes ownership of pipe.
[[nodiscard]] common::Result<std::unique_ptr<Conn>> makePipeConn(HANDLE pipe, DWORD peerPid, PeerIdentity identity);

}  // namespace corvane::service
