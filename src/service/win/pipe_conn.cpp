// One end of the service's named pipe with overlapped I/O (see pipe_conn.h).
#include "service/win/pipe_conn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/win/os_error.h"
#include "common/win/win_text.h"
#include "service/win/token_sid.h"

namespace corvane::service {
namespace {

class PipeConn final : public Conn {
 public:
  PipeConn(HANDLE pipe, HANDLE cancel, DWORD peerPid, PeerIdentity identity)
      : pipe_(pipe), cancel_(cancel), peerPid_(peerPid), identity_(identity) {}
  ~PipeConn() override {
    shutdown();
    CloseHandle(cancel_);
  }

  common::Result<std::size_t> read(std::span<char> buf) override {
    DWORD n = 0;
    auto r = io(false, buf.data(), static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 20)), readDeadline_, n);
    if (!r) {
      // A broken pipe, or our own shutdown, is the end of the stream.
      if (r.error().code() == "eof") return 0;
      return std::unexpected(std::move(r.error()));
    }
    return n;
  }

  common::Status write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
      auto r = io(true, const_cast<char*>(data.data()), chunk, writeDeadline_, n);
      if (!r) {
        if (r.error().code() == "eof") return std::unexpected(pipeError("write", ERROR_BROKEN_PIPE));
        return r;
      }
      data.remove_prefix(n);
    }
    return {};
  }

  void setReadDeadline(common::SteadyTime t) override { readDeadline_ = t; }
  void setWriteDeadline(common::SteadyTime t) override { writeDeadline_ = t; }

  void shutdown() override {
    std::lock_guard lock(mu_);
    if (shut_) return;
    shut_ = true;
    SetEvent(cancel_);
    // With I/O in flight the handle is closed by the last operation to
    // leave, so no thread waits on a handle that is gone or reused.
    if (active_ == 0) closeLocked();
  }

  int peerPid() const override { return static_cast<int>(peerPid_); }
  common::Result<std::string> peerSid() const override {
    if (identity_ == PeerIdentity::Process) return processSID(peerPid_);
    std::lock_guard lock(sidMu_);
    if (!sid_) sid_ = const_cast<PipeConn*>(this)->clientSID();
    return *sid_;
  }

 private:
  // One overlapped read or write, bounded by deadline and shutdown. An
  // error with code "eof" means the pipe ended or was shut down.
  common::Status io(bool writing, char* data, DWORD len, const std::atomic<common::SteadyTime>& deadline, DWORD& n) {
    {
      std::lock_guard lock(mu_);
      if (shut_) return common::fail("closed", "eof");
      ++active_;
    }
    common::Status result = ioActive(writing, data, len, deadline.load(), n);
    std::lock_guard lock(mu_);
    if (--active_ == 0 && shut_) closeLocked();
    return result;
  }

  common::Status ioActive(bool writing, char* data, DWORD len, common::SteadyTime deadline, DWORD& n) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return std::unexpected(common::win::lastError("CreateEvent"));
    BOOL ok = writing ? WriteFile(pipe_, data, len, nullptr, &ov) : ReadFile(pipe_, data, len, nullptr, &ov);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    bool timedOut = false;
    if (!ok && err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {ov.hEvent, cancel_};
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, waitMillis(deadline));
      if (w != WAIT_OBJECT_0) {
        timedOut = w == WAIT_TIMEOUT;
        CancelIoEx(pipe_, &ov);
      }
      err = ERROR_SUCCESS;
    }
    if (err == ERROR_SUCCESS || err == ERROR_IO_PENDING) {
      if (!GetOverlappedResult(pipe_, &ov, &n, TRUE)) err = GetLastError();
    }
    CloseHandle(ov.hEvent);
    if (err == ERROR_SUCCESS) {
      // A zero-byte read of a byte-mode pipe is the other end's end.
      if (!writing && n == 0 && len > 0) return common::fail("EOF", "eof");
      return {};
    }
    if (err == ERROR_OPERATION_ABORTED && timedOut) {
      return common::fail(std::string(writing ? "write " : "read ") + kPipeNameUtf8 + ": i/o timeout",
                          std::string(kDeadlineExceededCode));
    }
    if (err == ERROR_OPERATION_ABORTED || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ||
        err == ERROR_NO_DATA) {
      return common::fail("EOF", "eof");
    }
    return std::unexpected(pipeError(writing ? "write" : "read", err));
  }

  // The client's user, read from the token of this thread while it
  // identifies as the client.
  common::Result<std::string> clientSID() {
    {
      std::lock_guard lock(mu_);
      if (shut_) return common::fail("client: connection closed");
      ++active_;
    }
    common::Result<std::string> sid = identify();
    std::lock_guard lock(mu_);
    if (--active_ == 0 && shut_) closeLocked();
    return sid;
  }

  common::Result<std::string> identify() {
    if (!ImpersonateNamedPipeClient(pipe_))
      return std::unexpected(common::win::lastError("ImpersonateNamedPipeClient"));
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD err = GetLastError();
    // A service thread that went on as its client would act with that
    // client's rights: there is no safe way on from here.
    if (!RevertToSelf()) std::abort();
    if (!opened) return std::unexpected(pipeError("OpenThreadToken", err));
    common::detail::FileHandle owned(token);
    return tokenSID(token);
  }

  void closeLocked() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

  HANDLE pipe_;
  HANDLE cancel_;  // manual-reset event set by shutdown
  DWORD peerPid_;
  PeerIdentity identity_;
  mutable std::mutex sidMu_;
  mutable std::optional<common::Result<std::string>> sid_;
  std::mutex mu_;
  int active_ = 0;
  bool shut_ = false;
  std::atomic<common::SteadyTime> readDeadline_{common::SteadyTime::max()};
  std::atomic<common::SteadyTime> writeDeadline_{common::SteadyTime::max()};
};

}  // namespace

DWORD waitMillis(common::SteadyTime deadline) {
  if (deadline == common::SteadyTime::max()) return INFINITE;
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= common::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

common::Error pipeError(std::string_view op, DWORD err) {
  return common::Error(std::string(op) + " " + kPipeNameUtf8 + ": " + common::win::errorText(err),
                       "win32:" + std::to_string(err));
}

common::Result<std::unique_ptr<Conn>> makePipeConn(HANDLE pipe, DWORD peerPid, PeerIdentity identity) {
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!cancel) {
    auto e = common::win::lastError("CreateEvent");
    CloseHandle(pipe);
    return std::unexpected(std::move(e));
  }
  return std::unique_ptr<Conn>(new PipeConn(pipe, cancel, peerPid, identity));
}

}  // namespace corvane::service
