// A program started as the user would start it: in a session of its own, so
// it outlives this one, and reaped at once through an intermediate child so
// that no zombie is left behind.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "platform/process.h"

namespace corvane::platform {

int CurrentPid() { return static_cast<int>(::getpid()); }

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

common::Status StartProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::filesystem::path& dir) {
  // Everything the children need is made before the fork: after it only
  // async-signal-safe calls are allowed.
  const std::string path = exe.string();
  const std::string cwd = dir.string();
  std::vector<std::string> argvText;
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe (closed on exec).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return common::fail("pipe: " + std::generic_category().message(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return common::fail("fork: " + std::generic_category().message(err));
  }
  if (child == 0) {
    ::close(report[0]);
    if (::setsid() < 0) ::_exit(127);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execv(path.c_str(), argv.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return common::fail("exec: " + path + ": " + std::generic_category().message(err));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return common::fail("fork: " + path + ": start failed");
  return {};
}

}  // namespace corvane::platform

namespace corvane::platform {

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
  const std::string path = exe.string();
  const std::string cwd = dir.string();
  std::vector<std::string> argvText;
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return common::fail("pipe: " + std::generic_category().message(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return common::fail("fork: " + std::generic_category().message(err));
  }
  if (child == 0) {
    ::close(report[0]);
    int err = 0;
    if (::setsid() < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
      err = errno;
    } else {
      ::execv(path.c_str(), argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return common::fail("exec: " + path + ": " + std::generic_category().message(err));
  }
  return std::make_unique<LinuxWatched>(child);
}

}  // namespace corvane::platform
