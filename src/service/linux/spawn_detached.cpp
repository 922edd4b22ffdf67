/*
 * Starts a program as a grandchild through two forks and reports whether it was executed. A
 * close-on-exec pipe carries the outcome: a successful execve closes the write end and the parent
 * reads end of file, while a failed identity change, chdir or execve sends its errno. The middle
 * process exits at once and is reaped here, so the parent does not wait for the program itself to
 * end.
 */
#include "service/linux/spawn_detached.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/files.h"
#include "common/linux/unique_fd.h"

extern char** environ;

namespace corvane::service {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

}  // namespace

common::Status spawnDetached(const DetachedCommand& cmd) {
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls may run.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& x : cmd.extraEnv) {
      // Names are compared together with their '=', so an extra PATH=/x replaces PATH=/bin but
      // leaves PATHS=1 alone.
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) envStore.emplace_back(kv);
  }
  envStore.insert(envStore.end(), cmd.extraEnv.begin(), cmd.extraEnv.end());
  std::vector<char*> envp;
  // The pointers refer into envStore, which must not grow or change from here on.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{cmd.program};
  argStore.insert(argStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = cmd.dir.string();

  const std::string outPath = cmd.output.empty() ? std::string("/dev/null") : cmd.output.string();
  common::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!out) return common::fail("open " + outPath + ": " + errnoText(errno));
  common::UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) return common::fail("open /dev/null: " + errnoText(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return common::fail("pipe: " + errnoText(errno));
  common::UniqueFd reportRead(report[0]), reportWrite(report[1]);

  pid_t middle = ::fork();
  if (middle < 0) return common::fail("fork: " + errnoText(errno));
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    // The exit status tells the parent whether the second fork worked; 1 means there is no
    // grandchild to use the pipe.
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    // Blocked and ignored signals survive execve, so both are reset for the new program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    ::dup2(devnull.get(), 0);
    ::dup2(out.get(), 1);
    ::dup2(out.get(), 2);
    int w = reportWrite.get();
    // dup2 clears close-on-exec, so it is set again; otherwise the program would keep the pipe
    // open and the parent's read would wait for as long as it runs.
    if (w != 3) {
      ::dup2(w, 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    ::close_range(4, ~0U, 0);
    int err = 0;
    // Groups go first, as setresuid can give up the right to change them.
    if (cmd.gid && (::setgroups(0, nullptr) != 0 || ::setresgid(*cmd.gid, *cmd.gid, *cmd.gid) != 0)) err = errno;
    if (!err && cmd.uid && ::setresuid(*cmd.uid, *cmd.uid, *cmd.uid) != 0) err = errno;
    if (!err && ::chdir(dir.c_str()) != 0) err = errno;
    if (!err) {
      ::execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] auto n = ::write(3, &err, sizeof err);
    ::_exit(127);
  }
  // The parent's own write end must go, or the read below would never reach end of file.
  reportWrite.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return common::fail("start " + cmd.program + ": " + errnoText(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return common::fail("start " + cmd.program + ": fork failed");
  return {};
}

}  // namespace corvane::service
