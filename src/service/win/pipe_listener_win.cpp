// The server end of \\.\pipe\CorvaneService: byte-mode instances with an
// access list of their own (network log-ons denied; LocalSystem, the
// Administrators group and the admitted users allowed), remote clients
// rejected, and the first instance created exclusively so that no other
// process can have made the pipe first. An instance always waits for the
// next client: the next one is created before a connected one is handed out.
#include <windows.h>
// (after windows.h)
#include <sddl.h>

#include <atomic>
#include <mutex>

#include "common/win/win_text.h"
#include "service/listener.h"
#include "service/win/pipe_conn.h"

namespace corvane::service {
namespace {

// The served connections, the one waiting to be served and the listening
// instance.
constexpr DWORD kMaxInstances = kMaxConnections + 2;

// True when Windows reads sid as a SID and writes it back the same way.
bool roundTrips(const std::string& sid) {
  PSID parsed = nullptr;
  if (!ConvertStringSidToSidW(common::win::widen(sid).c_str(), &parsed)) return false;
  LPWSTR text = nullptr;
  const bool same = ConvertSidToStringSidW(parsed, &text) && common::win::narrow(text) == sid;
  if (text) LocalFree(text);
  LocalFree(parsed);
  return same;
}

class PipeListener final : public Listener {
 public:
  static common::Result<std::unique_ptr<Listener>> create(const std::vector<std::string>& sids) {
    std::vector<std::string> keep;
    for (const auto& sid : sids) {
      if (isSidString(sid) && roundTrips(sid)) keep.push_back(sid);
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(common::win::widen(pipeSecurityDescriptor(keep)).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
      return std::unexpected(common::win::lastError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
    }
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!closed) {
      auto e = common::win::lastError("CreateEvent");
      LocalFree(sd);
      return std::unexpected(std::move(e));
    }
    std::unique_ptr<PipeListener> l(new PipeListener(sd, closed));
    auto first = l->instance(true);
    if (!first) return std::unexpected(std::move(first.error()));
    l->next_ = *first;
    return std::unique_ptr<Listener>(std::move(l));
  }

  ~PipeListener() override {
    close();
    if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
    CloseHandle(closed_);
    LocalFree(sd_);
  }

  common::Result<std::unique_ptr<Conn>> accept() override {
    if (closedFlag_.load()) return closedError();
    if (next_ == INVALID_HANDLE_VALUE) {
      auto h = instance(false);
      if (!h) return std::unexpected(std::move(h.error()));
      next_ = *h;
    }
    HANDLE h = next_;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return std::unexpected(common::win::lastError("CreateEvent"));
    DWORD err = ConnectNamedPipe(h, &ov) ? ERROR_SUCCESS : GetLastError();
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ov.hEvent, closed_};
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      DWORD n = 0;
      if (w != WAIT_OBJECT_0) {
        CancelIoEx(h, &ov);
        GetOverlappedResult(h, &ov, &n, TRUE);
        CloseHandle(ov.hEvent);
        return closedError();
      }
      err = GetOverlappedResult(h, &ov, &n, FALSE) ? ERROR_SUCCESS : GetLastError();
    } else if (err == ERROR_PIPE_CONNECTED) {
      err = ERROR_SUCCESS;
    }
    CloseHandle(ov.hEvent);
    if (err != ERROR_SUCCESS) {
      // A client that came and went: the instance waits for the next one.
      DisconnectNamedPipe(h);
      return std::unexpected(pipeError("accept", err));
    }
    // The next instance first, so that a client never finds no pipe.
    auto fresh = instance(false);
    next_ = fresh ? *fresh : INVALID_HANDLE_VALUE;
    ULONG pid = 0;
    GetNamedPipeClientProcessId(h, &pid);
    return makePipeConn(h, pid, PeerIdentity::Impersonation);
  }

  void close() override {
    closedFlag_.store(true);
    SetEvent(closed_);
  }

 private:
  PipeListener(PSECURITY_DESCRIPTOR sd, HANDLE closed) : sd_(sd), closed_(closed) {}

  common::Result<HANDLE> instance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd_, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h =
        CreateNamedPipeW(kPipeName, open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                         kMaxInstances, kPipeBufferSize, kPipeBufferSize, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(pipeError("listen", GetLastError()));
    return h;
  }

  static std::unexpected<common::Error> closedError() {
    return common::fail(std::string("accept ") + kPipeNameUtf8 + ": listener closed", std::string(kListenerClosedCode));
  }

  PSECURITY_DESCRIPTOR sd_;
  HANDLE closed_;  // manual-reset event set by close
  std::atomic<bool> closedFlag_{false};
  HANDLE next_ = INVALID_HANDLE_VALUE;  // the instance waiting for a client
};

}  // namespace

common::Result<std::unique_ptr<Listener>> listenPipe(const std::vector<std::string>& sids) {
  return PipeListener::create(sids);
}

}  // namespace corvane::service
