#pragma once
// The service's pipe on Linux: an AF_UNIX stream socket. Peer credentials
// come from the kernel (SO_PEERCRED): the client checks the server's
// process id, the server the client's user id.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/linux/unique_fd.h"
#include "service/transport.h"

namespace corvane::service {

// The SID form a Linux user id takes where the protocol carries a user SID.
std::string sidOfUid(uid_t uid);

class UnixConn final : public Conn {
 public:
  // Takes a connected socket; reads its peer's credentials.
  [[nodiscard]] static common::Result<std::unique_ptr<UnixConn>> adopt(common::UniqueFd fd, std::string name);

  common::Result<std::size_t> read(std::span<char> buf) override;
  common::Status write(std::string_view data) override;
  void setReadDeadline(common::SteadyTime t) override { readDeadline_ = t; }
  void setWriteDeadline(common::SteadyTime t) override { writeDeadline_ = t; }
  void shutdown() override;
  int peerPid() const override { return pid_; }
  common::Result<std::string> peerSid() const override { return sidOfUid(uid_); }
  uid_t peerUid() const { return uid_; }

 private:
  UnixConn(common::UniqueFd fd, std::string name, pid_t pid, uid_t uid);
  // Waits until fd is ready for events or the deadline passes.
  common::Status waitReady(short events, common::SteadyTime deadline, std::string_view op);

  common::UniqueFd fd_;
  std::string name_;  // the socket path, for error texts
  pid_t pid_;
  uid_t uid_;
  std::atomic<common::SteadyTime> readDeadline_{common::SteadyTime::max()};
  std::atomic<common::SteadyTime> writeDeadline_{common::SteadyTime::max()};
};

// Connects to the socket at path.
class UnixTransport final : public Transport {
 public:
  explicit UnixTransport(std::filesystem::path path) : path_(std::move(path)) {}
  common::Result<std::unique_ptr<Conn>> dial(const core::Context& ctx) override;

 private:
  std::filesystem::path path_;
};

// The server side: listens on path (a stale socket file there is replaced;
// the folder is made). By default any local user may connect (mode 0666)
// and the server decides by the client's user, as the pipe's access list
// does on Windows.
class UnixListener {
 public:
  [[nodiscard]] static common::Result<std::unique_ptr<UnixListener>> listen(const std::filesystem::path& path,
                                                                            unsigned mode = 0666);
  ~UnixListener();

  // The next connection; an error with kClosedCode once close() was called.
  [[nodiscard]] common::Result<std::unique_ptr<UnixConn>> accept();
  // Makes a blocked accept return and refuses further connections. Any
  // thread.
  void close();

  static constexpr std::string_view kClosedCode = "service.listenerClosed";

 private:
  UnixListener(common::UniqueFd fd, common::UniqueFd wake, std::filesystem::path path);
  common::UniqueFd fd_;
  common::UniqueFd wake_;  // eventfd that close() signals
  std::filesystem::path path_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvane::service
