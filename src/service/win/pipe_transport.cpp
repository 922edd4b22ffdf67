// The service's pipe on Windows: \\.\pipe\CorvaneService opened for
// overlapped I/O, so reads and writes honour deadlines and a shutdown from
// another thread. The pipe's server process comes from the system
// (GetNamedPipeServerProcessId), and the client lets the server only
// identify it, never act as it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/win/win_text.h"
#include "service/transport.h"
#include "service/win/pipe_conn.h"

namespace corvane::service {
namespace {

// Longest single wait for a busy pipe, so a cancellation is seen soon.
constexpr DWORD kBusyWaitSliceMs = 100;

class PipeTransport final : public Transport {
 public:
  common::Result<std::unique_ptr<Conn>> dial(const core::Context& ctx) override {
    for (;;) {
      // The server may identify us (to read our SID) but not act as us.
      HANDLE h = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        ULONG pid = 0;
        if (!GetNamedPipeServerProcessId(h, &pid)) {
          DWORD err = GetLastError();
          CloseHandle(h);
          return std::unexpected(pipeError("GetNamedPipeServerProcessId", err));
        }
        return makePipeConn(h, pid, PeerIdentity::Process);
      }
      DWORD err = GetLastError();
      if (err == ERROR_ACCESS_DENIED) {
        return common::fail(pipeError("open", err).message(), std::string(kAccessDeniedCode));
      }
      if (err != ERROR_PIPE_BUSY) return std::unexpected(pipeError("open", err));
      if (auto e = ctx.err(); !e) return std::unexpected(std::move(e.error()));
      // Every instance is taken: wait for one to come free, in short slices
      // so the caller's limit and cancellation are kept.
      DWORD slice = std::min(waitMillis(ctx.deadline), kBusyWaitSliceMs);
      WaitNamedPipeW(kPipeName, slice == 0 ? 1 : slice);
    }
  }
};

}  // namespace

std::shared_ptr<Transport> defaultTransport() { return std::make_shared<PipeTransport>(); }

}  // namespace corvane::service
