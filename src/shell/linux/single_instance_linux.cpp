/*
 * Keeps one running copy per user and id, and passes a later copy's arguments to it over a Unix
 * socket. acquireInstance picks a private folder, takes a file lock there and tries a hand-over;
 * if nobody listens, it binds the socket itself and returns a SocketLock. That object's thread
 * accepts connections, decodes one line from each, answers "ok" and calls onSecond. Both sides
 * check that the other process has the same user before they exchange anything.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/linux/unique_fd.h"
#include "shell/single_instance.h"

namespace corvane::shell {

namespace {

// A hand-over is a few arguments; anything longer is not one of ours.
constexpr std::size_t kMaxHandOver = 1u << 20;
// Each step of a hand-over, on either side.
constexpr int kStepMillis = 2000;

using Fd = common::UniqueFd;

std::string sysError(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The folder of the socket: the user's runtime folder, else /tmp/<id>-<uid>
// made 0700; either must belong to this user and be closed to others.
common::Result<std::string> socketFolder(std::string_view id) {
  const uid_t uid = ::getuid();
  struct stat st {};
  // Only an absolute path is taken; an unset, empty or relative value leads to the folder under
  // /tmp.
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    // The mask 077 picks the group and other bits: mode 0755 leaves 055 and is passed over, 0700
    // leaves 0 and is used.
    if (::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0)
      return std::string(rt);
  }
  std::string dir = "/tmp/" + std::string(id) + "-" + std::to_string(uid);
  // An existing folder is no error here, because the checks below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return common::fail(sysError("mkdir " + dir, errno));
  // lstat does not follow links: anyone can create names in /tmp, and a link to some other folder
  // must fail the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return common::fail(sysError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return common::fail(dir + ": not a private folder of this user");
  }
  return dir;
}

// The kernel supplies these credentials, so the other side cannot choose them. A failed query
// counts as a stranger.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Waits until fd is ready for events, at most kStepMillis (or until wake,
// when given, is readable: then false).
bool waitReady(int fd, short events, int wake = -1) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    // The limit holds for each wait, not for the whole exchange; a signal starts it afresh.
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, kStepMillis);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && fds[1].revents) return false;
    // An error or hang-up on fd also counts as ready; the send or receive that follows reports it.
    return true;
  }
}

common::Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT)) return common::fail("hand-over: send timed out");
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return common::fail(sysError("hand-over: send", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to the first newline (not included).
common::Result<std::string> readLine(int fd, int wake = -1) {
  std::string line;
  char buf[4096];
  for (;;) {
    if (!waitReady(fd, POLLIN, wake)) return common::fail("hand-over: no answer in time");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return common::fail(sysError("hand-over: receive", errno));
    if (n == 0) return common::fail("hand-over: connection closed early");
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      // Whatever follows the newline is dropped, so a connection carries one line each way.
      line.resize(nl);
      return line;
    }
    // Checked after each read, so line holds at most kMaxHandOver plus one buffer of 4096 bytes.
    if (line.size() > kMaxHandOver) return common::fail("hand-over: too long");
  }
}

// The path must be shorter than sun_path, which acquireInstance checks; the zeroed struct then
// supplies the ending zero.
sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Owns the listening socket, its file and the thread that serves it. Destroying it stops the
// thread and then removes the file.
class SocketLock final : public InstanceLock {
 public:
  SocketLock(Fd listener, std::string path, SecondInstanceFunc onSecond)
      : listener_(std::move(listener)), path_(std::move(path)), onSecond_(std::move(onSecond)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wakeRead_ = Fd(p[0]);
      wakeWrite_ = Fd(p[1]);
    }
    thread_ = std::jthread([this] { serve(); });
  }
  ~SocketLock() override {
    // The byte wakes serve from its poll and also from a readLine in progress, so a slow client
    // does not delay the join. An onSecond_ already running is waited for.
    const char c = 'q';
    [[maybe_unused]] auto n = ::write(wakeWrite_.get(), &c, 1);
    thread_ = {};  // joined
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // Non-blocking, so that the time limit in waitReady governs each step and a silent client
      // cannot hold the thread for good.
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0 || !peerIsUs(conn.get())) continue;
      auto line = readLine(conn.get(), wakeRead_.get());
      // A bad or unfinished hand-over only costs its own connection, which closes as conn goes out
      // of scope.
      if (!line) continue;
      std::vector<std::string> args;
      std::string cwd;
      if (!decodeHandOver(*line, args, cwd)) continue;
      (void)sendAll(conn.get(), "ok\n");
      // Answered and closed before the callback runs, so the second copy need not wait for
      // onSecond_. Later connections do wait, since the callback runs on this thread.
      conn.reset();
      if (onSecond_) onSecond_(std::move(args), std::move(cwd));
    }
  }

  Fd listener_;
  std::string path_;
  SecondInstanceFunc onSecond_;
  Fd wakeRead_, wakeWrite_;
  std::jthread thread_;  // last: stopped first
};

// Only nobody lets the caller start listening; failed may mean that a copy is there but did not
// answer properly.
enum class Connect { handedOver, nobody, failed };

Connect handOver(const std::string& path, const std::string& message, common::Error& err) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    err = common::Error(sysError("socket", errno));
    return Connect::failed;
  }
  const auto addr = addressOf(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // ECONNREFUSED is a socket file without a listener, ENOENT no file at all; in both cases no
    // copy is running.
    if (errno == ECONNREFUSED || errno == ENOENT) return Connect::nobody;
    if (errno != EINPROGRESS && errno != EAGAIN) {
      err = common::Error(sysError("connect " + path, errno));
      return Connect::failed;
    }
    if (!waitReady(fd.get(), POLLOUT)) {
      err = common::Error("connect " + path + ": timed out");
      return Connect::failed;
    }
    // Once a pending connect makes the socket writable, its outcome is read from SO_ERROR.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == ECONNREFUSED) return Connect::nobody;
    if (soErr != 0) {
      err = common::Error(sysError("connect " + path, soErr));
      return Connect::failed;
    }
  }
  // Must come before the send, so the arguments and folder never reach another user's process.
  if (!peerIsUs(fd.get())) {
    err = common::Error(path + ": the running copy belongs to another user");
    return Connect::failed;
  }
  if (auto s = sendAll(fd.get(), message + "\n"); !s) {
    err = s.error();
    return Connect::failed;
  }
  auto answer = readLine(fd.get());
  if (!answer || *answer != "ok") {
    err = answer ? common::Error("hand-over: unexpected answer") : answer.error();
    return Connect::failed;
  }
  return Connect::handedOver;
}

}  // namespace

common::Result<std::unique_ptr<InstanceLock>> acquireInstance(std::string_view id, const std::vector<std::string>& args,
                                                              SecondInstanceFunc onSecond) {
  auto folder = socketFolder(id);
  if (!folder) return common::fail(folder.error());
  const std::string path = *folder + "/" + std::string(id) + ".sock";
  // The test is >= to leave room for the ending zero: sun_path has 108 bytes on Linux, so a path
  // of 107 still fits.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return common::fail(path + ": path too long for a socket");
  const std::string message = encodeHandOver(args, currentFolder());

  // Copies starting together take turns: the check and the bind below
  // happen under a lock of the folder, so exactly one of them listens.
  const std::string lockPath = *folder + "/" + std::string(id) + ".lock";
  // The lock file stays in place afterwards. If it were removed, two copies could hold locks on
  // two different files of the same name.
  Fd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lockFd.get() < 0) return common::fail(sysError("open " + lockPath, errno));
  while (::flock(lockFd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return common::fail(sysError("lock " + lockPath, errno));
  }

  common::Error err;
  switch (handOver(path, message, err)) {
    // A successful result holding null means a running copy took the arguments and this one holds
    // no instance.
    case Connect::handedOver: return nullptr;
    case Connect::failed: return common::fail(err);
    case Connect::nobody: break;
  }
  // A socket file nobody listens on is left from a copy that ended.
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return common::fail(sysError("socket", errno));
  const auto addr = addressOf(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return common::fail(sysError("bind " + path, errno));
  }
  // Listening starts before the return closes lockFd and frees the lock, so the next copy in turn
  // finds a listener. Its connection waits in the backlog until the thread accepts it.
  if (::listen(fd.get(), 8) != 0) return common::fail(sysError("listen " + path, errno));
  return std::unique_ptr<InstanceLock>(new SocketLock(std::move(fd), path, std::move(onSecond)));
}

}  // namespace corvane::shell
