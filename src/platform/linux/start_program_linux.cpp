// A program started as the user would start it: in a session of its own, so
// it outlives this one. StartProgram reaps it at once through an
// intermediate child, so that no zombie is left behind; StartWatched keeps
// it as its child to tell when it ended.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "platform/process.h"

namespace corvane::platform {

namespace {

// The argument vector of exe, made before a fork: after it only
// async-signal-safe calls are allowed. It points into itself, so it stays
// where it was made.
class Argv {
 public:
  Argv(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    text_.push_back(exe.string());
    text_.insert(text_.end(), args.begin(), args.end());
    for (auto& a : text_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;

  const std::string& path() const { return text_.front(); }
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> ptrs_;
};

// Forks with a pipe (closed on exec) through which the child tells why it
// could not exec. The child gets 0 and the pipe's write end in report; the
// parent gets the child's id and the read end.
common::Result<pid_t> forkReporting(int& report) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail("pipe: " + std::generic_category().message(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return common::fail("fork: " + std::generic_category().message(err));
  }
  ::close(fds[child == 0 ? 0 : 1]);
  report = fds[child == 0 ? 1 : 0];
  return child;
}

// In a child: reports err through the pipe and ends.
[[noreturn]] void reportAndExit(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The error a child reported; nothing once every child has exec'd or ended
// without a word. Closes the pipe.
std::optional<int> readReport(int report) {
  int err = 0;
  ssize_t n;
  while ((n = ::read(report, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report);
  if (n != static_cast<ssize_t>(sizeof err)) return std::nullopt;
  return err;
}

common::Error execError(const std::string& path, int err) {
  return common::Error("exec: " + path + ": " + std::generic_category().message(err));
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int CurrentPid() { return static_cast<int>(::getpid()); }

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

common::Status StartProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::filesystem::path& dir) {
  Argv argv(exe, args);
  const std::string cwd = dir.string();
  int report = -1;
  auto child = forkReporting(report);
  if (!child) return common::fail(child.error());
  if (*child == 0) {
    if (::setsid() < 0) ::_exit(127);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) reportAndExit(report, errno);
    ::execv(argv.path().c_str(), argv.get());
    reportAndExit(report, errno);
  }
  int status = 0;
  reap(*child, status);
  if (auto err = readReport(report)) return common::fail(execError(argv.path(), *err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return common::fail("fork: " + argv.path() + ": start failed");
  return {};
}

namespace {

// The child of StartWatched: reaped by ended() once it has gone.
class LinuxWatched final : public WatchedProgram {
 public:
  explicit LinuxWatched(pid_t pid) : pid_(pid) {}
  bool ended() override {
    if (done_) return true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    done_ = r == pid_ || (r < 0 && errno == ECHILD);
    return done_;
  }

 private:
  const pid_t pid_;
  bool done_ = false;
};

}  // namespace

common::Result<std::unique_ptr<WatchedProgram>> StartWatched(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args,
                                                             const std::filesystem::path& dir) {
  Argv argv(exe, args);
  const std::string cwd = dir.string();
  int report = -1;
  auto child = forkReporting(report);
  if (!child) return common::fail(child.error());
  if (*child == 0) {
    if (::setsid() < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) reportAndExit(report, errno);
    ::execv(argv.path().c_str(), argv.get());
    reportAndExit(report, errno);
  }
  if (auto err = readReport(report)) {
    int status = 0;
    reap(*child, status);
    return common::fail(execError(argv.path(), *err));
  }
  return std::make_unique<LinuxWatched>(*child);
}

}  // namespace corvane::platform
