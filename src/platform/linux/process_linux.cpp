// Child processes on Linux: fork and exec from one launcher thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/linux/unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/guarded.h"
#include "platform/process.h"

extern char** environ;

namespace corvane::platform {
namespace {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

using Fd = common::UniqueFd;

// Runs jobs on one thread that lives as long as the program: a child's
// parent-death signal fires when the thread that forked it ends, so forking
// from short-lived worker threads would kill children early.
class Launcher {
 public:
  Launcher() {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~Launcher() {
    queue_.lock()->stopping = true;
    cv_.notify_all();
  }

  void run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    auto result = task.get_future();
    queue_.lock()->jobs.push_back(std::move(task));
    cv_.notify_all();
    result.get();
  }

 private:
  void loop(std::stop_token) {
    auto queue = queue_.lock();
    for (;;) {
      queue.wait(cv_, [](const Queue& q) { return q.stopping || !q.jobs.empty(); });
      if (queue->jobs.empty()) return;
      auto task = std::move(queue->jobs.front());
      queue->jobs.pop_front();
      queue.unlocked(task);
    }
  }

  struct Queue {
    std::deque<std::packaged_task<void()>> jobs;
    bool stopping = false;
  };
  common::Locked<Queue> queue_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: started after the queue exists, joined first
};

Launcher& launcher() {
  static Launcher l;
  return l;
}

// The step at which a child gave up before running the program.
enum class ChildStep : int { setUp, chdir, exec };

// What the child reports through the failure pipe before it gives up.
struct ChildFailure {
  ChildStep step;
  int err;
};

// Child side, between fork and exec: only async-signal-safe calls from here
// on. Reports the failed step through the failure pipe and ends the child.
[[noreturn]] void failChild(int failFd, ChildStep step, int err) {
  const ChildFailure f{step, err};
  ssize_t w = ::write(failFd, &f, sizeof f);
  (void)w;  // nothing more can be done from here
  ::_exit(127);
}

// Child side: default signal dispositions and an empty mask, since ignored
// signals would stay ignored across exec.
void resetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Child side: closes every descriptor but 0-2 and keep, so the child holds
// none of our sockets, files or other children's pipes.
void closeOtherDescriptors(int keep) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  if (::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0) == 0) return;
  rlimit lim{};
  const int max = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1048576)
                      ? static_cast<int>(lim.rlim_cur)
                      : 65536;
  for (int fd = 3; fd < max; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// The descriptors a child is started with; the parent keeps outRead and
// inWrite, the child's ends go once it runs.
struct ChildPipes {
  Fd inRead, inWrite;
  Fd outRead, outWrite;
  Fd failRead, failWrite;  // closed on exec: nothing read means it ran
  Fd devNull;              // standard error when it does not join the output
  Fd wake;                 // eventfd for stopOutput

  static common::Result<ChildPipes> open(bool stderrToOutput) {
    ChildPipes p;
    if (auto s = pipe(p.inRead, p.inWrite); !s) return std::unexpected(std::move(s.error()));
    if (auto s = pipe(p.outRead, p.outWrite); !s) return std::unexpected(std::move(s.error()));
    if (auto s = pipe(p.failRead, p.failWrite); !s) return std::unexpected(std::move(s.error()));
    if (!stderrToOutput) {
      p.devNull = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (!p.devNull) return common::fail("open /dev/null: " + errnoText(errno));
    }
    p.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!p.wake) return common::fail("eventfd: " + errnoText(errno));
    return p;
  }

  // Drops our copies of the child's ends once it has been forked.
  void closeChildEnds() {
    inRead.reset();
    outWrite.reset();
    failWrite.reset();
    devNull.reset();
  }

 private:
  static common::Status pipe(Fd& read, Fd& write) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail("pipe: " + errnoText(errno));
    read = Fd(fds[0]);
    write = Fd(fds[1]);
    return common::ok();
  }
};

// What the forked child runs: every argument was made before the fork.
struct ChildStart {
  char* const* argv;
  const char* dir;  // "" keeps the working folder
  bool newGroup;
  pid_t parent;
};

// Child side: set-up, then exec; never returns.
[[noreturn]] void runChild(const ChildStart& start, ChildPipes& pipes) {
  const int failFd = pipes.failWrite.get();
  if (start.newGroup && ::setpgid(0, 0) != 0) failChild(failFd, ChildStep::setUp, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(failFd, ChildStep::setUp, errno);
  // The parent may have died before the request took effect.
  if (::getppid() != start.parent) ::_exit(127);
  resetSignals();
  // Move every descriptor the child keeps above 2 first, so that the dup2
  // calls below cannot overwrite one another.
  const int fail = ::fcntl(failFd, F_DUPFD_CLOEXEC, 3);
  const int in = ::fcntl(pipes.inRead.get(), F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(pipes.outWrite.get(), F_DUPFD_CLOEXEC, 3);
  const int err = pipes.devNull ? ::fcntl(pipes.devNull.get(), F_DUPFD_CLOEXEC, 3) : out;
  if (fail < 0 || in < 0 || out < 0 || err < 0) failChild(failFd, ChildStep::setUp, errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) failChild(fail, ChildStep::setUp, errno);
  closeOtherDescriptors(fail);
  if (start.dir[0] != '\0' && ::chdir(start.dir) != 0) failChild(fail, ChildStep::chdir, errno);
  ::execve(start.argv[0], start.argv, environ);
  failChild(fail, ChildStep::exec, errno);
}

// Parent side: the child's report, when it gave up before exec (the pipe
// closes on exec with nothing in it). A failed child is reaped here.
std::optional<ChildFailure> readChildFailure(pid_t pid, const Fd& failRead) {
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(failRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof failure)) return std::nullopt;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return failure;
}

// Standard input: writes what fits now and returns a thread that writes the
// rest, giving up when the child stops reading and goes away (or none when
// everything went in or the pipe failed).
std::jthread feedInput(Fd inWrite, const std::string& input) {
  (void)::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t w = ::write(inWrite.get(), input.data() + done, input.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == input.size() || errno != EAGAIN) return {};
  return std::jthread([fd = std::move(inWrite), rest = input.substr(done)](std::stop_token stop) {
    std::size_t off = 0;
    while (off < rest.size() && !stop.stop_requested()) {
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) return;
      ssize_t w = ::write(fd.get(), rest.data() + off, rest.size() - off);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        return;
      }
    }
  });
}

// The error for a child that gave up, worded as Go's os/exec does.
common::Error childFailureError(const ChildFailure& failure, const Cmd& cmd, const std::string& exeText) {
  switch (failure.step) {
    case ChildStep::chdir: return common::Error("chdir " + common::pathToUtf8(cmd.dir) + ": " + errnoText(failure.err));
    case ChildStep::exec:
      return common::Error("fork/exec " + exeText + ": " + errnoText(failure.err),
                           failure.err == ENOENT ? std::string(common::kNotExistCode) : std::string());
    case ChildStep::setUp: break;
  }
  return common::Error("fork/exec " + exeText + ": " + errnoText(failure.err));
}

std::filesystem::path lookPath(const std::filesystem::path& file) {
  std::string name = file.native();
  if (name.empty() || name.find('/') != std::string::npos) return file;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return file;
}

// Error text for a status from waitpid, worded like Go's ProcessState.
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);
    std::string text = name ? name : "signal " + std::to_string(sig);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "exit status unknown";
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  bool group = false;
  Fd out;   // read end of the output pipe, non-blocking
  Fd wake;  // eventfd: stopOutput
  std::atomic<bool> stopped{false};
  std::size_t drainedAfterStop = 0;

  // Set once the child is reaped: pid may then name another process. Every
  // signal is sent with it held.
  common::Locked<bool> reaped{false};
  std::atomic<bool> waiting{false};

  std::jthread writer;  // feeds standard input when it did not fit at once

  [[nodiscard]] common::Status signal(int sig) {
    auto done = reaped.lock();
    if (*done) return common::fail("os: process already finished", std::string(kProcessDoneCode));
    int rc = group ? ::kill(-pid, sig) : ::kill(pid, sig);
    if (rc != 0 && group && errno == ESRCH) rc = ::kill(pid, sig);
    if (rc != 0) return common::fail("os: " + errnoText(errno));
    return common::ok();
  }

  // Blocks until the child has exited, then reaps it under the lock so that
  // no signal can be sent to a recycled process id. -1 with err set when the
  // wait failed.
  int reap(int* err = nullptr) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    auto done = reaped.lock();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    *done = true;
    if (r < 0) {
      if (err) *err = errno;
      return -1;
    }
    return status;
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (!impl_) return;
  const bool reaped = *impl_->reaped.lock();
  if (!reaped && !impl_->waiting) {
    (void)impl_->signal(SIGKILL);
    impl_->reap();
  }
  if (impl_->writer.joinable()) {
    impl_->writer.request_stop();
    impl_->writer.join();
  }
}

int Child::pid() const { return impl_->pid; }

common::Result<std::size_t> Child::readOutput(std::span<char> buf) {
  Impl& d = *impl_;
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const bool stopped = d.stopped.load();
    ssize_t n = ::read(d.out.get(), buf.data(), buf.size());
    if (n > 0) {
      // After stopOutput only what already sits in the pipe is read, and not
      // without end when a descendant keeps writing.
      if (stopped) {
        d.drainedAfterStop += static_cast<std::size_t>(n);
        if (d.drainedAfterStop > (1u << 20)) return std::size_t{0};
      }
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return common::fail("read output: " + errnoText(errno));
    if (stopped) return std::size_t{0};
    pollfd fds[2] = {{d.out.get(), POLLIN, 0}, {d.wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return common::fail("poll output: " + errnoText(errno));
  }
}

void Child::stopOutput() {
  impl_->stopped.store(true);
  std::uint64_t one = 1;
  ssize_t r = ::write(impl_->wake.get(), &one, sizeof one);
  (void)r;  // a full counter already wakes the reader
}

common::Status Child::interrupt() { return impl_->signal(SIGINT); }

common::Status Child::kill() { return impl_->signal(SIGKILL); }

common::Status Child::wait() {
  impl_->waiting = true;
  int err = 0;
  int status = impl_->reap(&err);
  if (status < 0) return common::fail("wait: " + errnoText(err));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return common::ok();
  return common::fail(exitText(status));
}

void PrepareCmd(Cmd& cmd) {
  cmd.hidden = true;
  cmd.newProcessGroup = true;
}

common::Result<std::unique_ptr<Child>> StartCmd(const Cmd& cmd) {
  const std::filesystem::path exe = lookPath(cmd.path);
  const std::string exeText = common::pathToUtf8(exe);

  // Everything the child needs is made here: between fork and exec it may
  // only make async-signal-safe calls.
  std::vector<std::string> argStore;
  argStore.push_back(exe.native());
  for (const auto& a : cmd.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = cmd.dir.native();

  auto opened = ChildPipes::open(cmd.stderrToOutput);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ChildPipes& pipes = *opened;
  // A configuration bigger than the pipe would otherwise need the writer
  // thread; a larger pipe lets most inputs go in at once.
  if (cmd.input.size() > 65536) {
    (void)::fcntl(pipes.inWrite.get(), F_SETPIPE_SZ,
                  static_cast<int>(std::min<std::size_t>(cmd.input.size(), 1u << 20)));
  }

  pid_t pid = -1;
  int forkErr = 0;
  std::optional<ChildFailure> failure;
  launcher().run([&] {
    const ChildStart start{argv.data(), dir.c_str(), cmd.newProcessGroup, ::getpid()};
    pid = ::fork();
    if (pid == 0) runChild(start, pipes);
    if (pid < 0) {
      forkErr = errno;
      return;
    }
    // With our copies of the child's ends gone, the failure pipe ends at exec.
    pipes.closeChildEnds();
    failure = readChildFailure(pid, pipes.failRead);
  });

  if (pid < 0) return common::fail("fork/exec " + exeText + ": " + errnoText(forkErr));
  if (failure) return common::fail(childFailureError(*failure, cmd, exeText));

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  impl->group = cmd.newProcessGroup;
  impl->out = std::move(pipes.outRead);
  impl->wake = std::move(pipes.wake);
  (void)::fcntl(impl->out.get(), F_SETFL, ::fcntl(impl->out.get(), F_GETFL) | O_NONBLOCK);

  impl->writer = feedInput(std::move(pipes.inWrite), cmd.input);
  return std::make_unique<Child>(std::move(impl));
}

void ignoreBrokenPipe() {
  // Writes to a pipe or socket whose reader has gone then report EPIPE
  // instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);
}

void AttachCmd(Child&) {
  // Nothing to do: the child asked for SIGKILL when the launcher thread, and
  // so the program, ends.
}

common::Status Interrupt(Child& child) { return child.interrupt(); }

void WaitPid(int pid) {
  if (pid <= 0) return;
  // Through syscall(2): glibc's header lacks C linkage for C++.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (fd < 0) return;
  Fd owned(fd);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
  }
}

}  // namespace corvane::platform
