/*
 * Carries the service's connections over non-blocking AF_UNIX stream sockets. UnixTransport::dial
 * on the client side and UnixListener::accept on the server side both pass their descriptor to
 * UnixConn::adopt, which records the peer's credentials. Reads and writes try the system call
 * first and wait in poll only when it would block, which is where deadlines apply. Another thread
 * can end a wait: shutdown() wakes a connection, and an eventfd wakes accept().
 */
#include "service/linux/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/files.h"

namespace corvane::service {
namespace {

// How often a connect to a socket whose backlog is full is tried again.
constexpr auto kBusyRetry = std::chrono::milliseconds(50);

std::string errnoText(int err) { return std::generic_category().message(err); }

// The errno goes into the code as well as the text, so callers can match it: ENOENT while dialling
// /run/x gives "dial /run/x: No such file or directory" with code "errno:2".
common::Error opError(std::string_view op, std::string_view name, int err) {
  return common::Error(std::string(op) + " " + std::string(name) + ": " + errnoText(err),
                       "errno:" + std::to_string(err));
}

common::Result<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The >= leaves room for the terminating NUL, which the zeroed struct supplies. An empty path is
  // refused too, since a leading NUL would mean an abstract name instead of a file.
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) {
    return common::fail("socket path too long: " + common::pathToUtf8(path));
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// Milliseconds for poll until the deadline; -1 for none; 0 when passed.
int pollTimeout(common::SteadyTime deadline) {
  if (deadline == common::SteadyTime::max()) return -1;
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= common::Duration::zero()) return 0;
  // Rounding up keeps the last fraction from becoming 0: with 0.4 ms left, poll waits 1 ms instead
  // of returning at once.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within an int. waitReady loops, so 150 s is waited as 60, 60 and 30 s.
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace

std::string sidOfUid(uid_t uid) { return "S-1-22-1-" + std::to_string(uid); }

UnixConn::UnixConn(common::UniqueFd fd, std::string name, pid_t pid, uid_t uid)
    : fd_(std::move(fd)), name_(std::move(name)), pid_(pid), uid_(uid) {}

common::Result<std::unique_ptr<UnixConn>> UnixConn::adopt(common::UniqueFd fd, std::string name) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // For a dialled socket, the kernel reports the process that called listen; for an accepted one,
  // the process that connected.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(opError("getsockopt SO_PEERCRED", name, errno));
  }
  // accept() does not ask for a non-blocking descriptor, so the flag is added here; without it
  // recv and send could block past their deadlines.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(opError("fcntl", name, errno));
  }
  return std::unique_ptr<UnixConn>(new UnixConn(std::move(fd), std::move(name), cred.pid, cred.uid));
}

common::Status UnixConn::waitReady(short events, common::SteadyTime deadline, std::string_view op) {
  for (;;) {
    int timeout = pollTimeout(deadline);
    if (timeout == 0 && deadline != common::SteadyTime::max() && std::chrono::steady_clock::now() >= deadline) {
      return common::fail(std::string(op) + " " + name_ + ": i/o timeout", std::string(kDeadlineExceededCode));
    }
    pollfd p{fd_.get(), events, 0};
    int r = ::poll(&p, 1, timeout);
    // A hangup or socket error also counts as ready; the caller's next recv or send then reports
    // it. A timeout or EINTR goes round again with a freshly computed timeout.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return std::unexpected(opError(op, name_, errno));
  }
}

// Returns what one recv delivers, which may be less than buf; 0 means the peer has ended the
// stream. Data already queued is returned even when the deadline has passed.
common::Result<std::size_t> UnixConn::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(opError("read", name_, errno));
    if (auto s = waitReady(POLLIN, readDeadline_.load(), "read"); !s) return std::unexpected(std::move(s.error()));
  }
}

// Succeeds only once all of data is handed to the kernel; after an error, a first part may already
// have been sent.
common::Status UnixConn::write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would by default
    // kill the process.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(opError("write", name_, errno));
    if (auto s = waitReady(POLLOUT, writeDeadline_.load(), "write"); !s) return s;
  }
  return {};
}

void UnixConn::shutdown() {
  // Wakes a thread blocked in poll on this socket; the descriptor stays
  // open until the destructor, so it cannot be reused under that thread.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

common::Result<std::unique_ptr<Conn>> UnixTransport::dial(const core::Context& ctx) {
  const std::string name = common::pathToUtf8(path_);
  auto addr = socketAddress(path_);
  if (!addr) return std::unexpected(std::move(addr.error()));
  for (;;) {
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(opError("socket", name, errno));
    int r;
    do {
      r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      auto conn = UnixConn::adopt(std::move(fd), name);
      if (!conn) return std::unexpected(std::move(conn.error()));
      return std::unique_ptr<Conn>(std::move(*conn));
    }
    int err = errno;
    if (err == EACCES || err == EPERM) {
      return common::fail("dial " + name + ": " + errnoText(err), std::string(kAccessDeniedCode));
    }
    // A full backlog is the busy pipe of this platform: try again until
    // the caller's limit.
    if (err != EAGAIN) return std::unexpected(opError("dial", name, err));
    // Checked only after a connect attempt, so a dial makes at least one try.
    if (auto e = ctx.err(); !e) return std::unexpected(std::move(e.error()));
    auto next = std::chrono::steady_clock::now() + kBusyRetry;
    if (next > ctx.deadline) next = ctx.deadline;
    std::condition_variable_any cv;
    std::mutex mu;
    std::unique_lock lock(mu);
    // Nothing notifies this local condition variable and the predicate stays false, so this is a
    // sleep that ends at next or on a stop request.
    cv.wait_until(lock, ctx.stop, next, [] { return false; });
  }
}

UnixListener::UnixListener(common::UniqueFd fd, common::UniqueFd wake, std::filesystem::path path)
    : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)) {}

UnixListener::~UnixListener() { close(); }

common::Result<std::unique_ptr<UnixListener>> UnixListener::listen(const std::filesystem::path& path, unsigned mode) {
  const std::string name = common::pathToUtf8(path);
  auto addr = socketAddress(path);
  if (!addr) return std::unexpected(std::move(addr.error()));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return common::fail("mkdir " + common::pathToUtf8(path.parent_path()) + ": " + ec.message());
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(opError("socket", name, errno));
  // A socket file left by a server that died would make bind fail; only a
  // socket is replaced, never another kind of file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(opError("listen", name, errno));
  }
  // bind creates the file with a mode cut by the umask, so chmod sets the wanted one. It comes
  // before listen, so that no client can connect under the earlier mode.
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(opError("listen", name, err));
  }
  common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(opError("eventfd", name, err));
  }
  return std::unique_ptr<UnixListener>(new UnixListener(std::move(fd), std::move(wake), path));
}

common::Result<std::unique_ptr<UnixConn>> UnixListener::accept() {
  const std::string name = common::pathToUtf8(path_);
  for (;;) {
    if (closed_.load()) return common::fail("accept " + name + ": listener closed", std::string(kClosedCode));
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(opError("accept", name, errno));
    }
    // The eventfd is never read, so it stays readable and later accept() calls return as well. The
    // closed_ test at the top of the loop produces the error.
    if (p[1].revents != 0 || closed_.load()) continue;
    common::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // A client can give up between poll and accept4; that is no reason to stop serving, so the
      // loop waits for the next one.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return std::unexpected(opError("accept", name, errno));
    }
    return UnixConn::adopt(std::move(conn), name);
  }
}

void UnixListener::close() {
  // Only the first call goes on, so the destructor after an explicit close() cannot unlink a
  // socket that a newer listener has bound at this path. The flag is set before the wake-up, so a
  // woken accept() sees it.
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  ::unlink(path_.c_str());
}

}  // namespace corvane::service
