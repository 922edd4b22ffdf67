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
#include "service/win/token_sid.h"

namespace corvane::service {
namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\CorvaneService";
constexpr char kPipeNameUtf8[] = "\\\\.\\pipe\\CorvaneService";
// Longest single wait for a busy pipe, so a cancellation is seen soon.
constexpr DWORD kBusyWaitSliceMs = 100;

common::Error pipeError(std::string_view op, DWORD err) {
  return common::Error(std::string(op) + " " + kPipeNameUtf8 + ": " + common::win::errorText(err),
                       "win32:" + std::to_string(err));
}

DWORD waitMillis(common::SteadyTime deadline) {
  if (deadline == common::SteadyTime::max()) return INFINITE;
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= common::Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

class PipeConn final : public Conn {
 public:
  PipeConn(HANDLE pipe, HANDLE cancel, DWORD peerPid) : pipe_(pipe), cancel_(cancel), peerPid_(peerPid) {}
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
  common::Result<std::string> peerSid() const override { return processSID(peerPid_); }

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

  void closeLocked() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

  HANDLE pipe_;
  HANDLE cancel_;  // manual-reset event set by shutdown
  DWORD peerPid_;
  std::mutex mu_;
  int active_ = 0;
  bool shut_ = false;
  std::atomic<common::SteadyTime> readDeadline_{common::SteadyTime::max()};
  std::atomic<common::SteadyTime> writeDeadline_{common::SteadyTime::max()};
};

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
        HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!cancel) {
          auto e = common::win::lastError("CreateEvent");
          CloseHandle(h);
          return std::unexpected(std::move(e));
        }
        return std::unique_ptr<Conn>(new PipeConn(h, cancel, pid));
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
