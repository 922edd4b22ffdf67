// Child processes on Linux: fork and exec from one launcher thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
    // Writes to a pipe or socket whose reader has gone must report EPIPE, not
    // end the program.
    ::signal(SIGPIPE, SIG_IGN);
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

// What the child reports through the exec-error pipe before it gives up.
struct ChildFailure {
  int step;  // 1 chdir, 2 exec, 3 set-up
  int err;
};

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
  Fd out;       // read end of the output pipe, non-blocking
  Fd wake;      // eventfd: stopOutput
  std::atomic<bool> stopped{false};
  std::size_t drainedAfterStop = 0;

  // Set once the child is reaped: pid may then name another process. Every
  // signal is sent with it held.
  common::Locked<bool> reaped{false};
  std::atomic<bool> waiting{false};

  std::jthread writer;  // feeds standard input when it did not fit at once

  common::Status signal(int sig) {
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
  Launcher& l = launcher();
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

  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return common::fail("pipe: " + errnoText(errno));
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return common::fail("pipe: " + errnoText(errno));
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return common::fail("pipe: " + errnoText(errno));
  Fd failRead(errPipe[0]), failWrite(errPipe[1]);
  Fd nullFd;
  if (!cmd.stderrToOutput) {
    nullFd = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!nullFd) return common::fail("open /dev/null: " + errnoText(errno));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return common::fail("eventfd: " + errnoText(errno));
  // A configuration bigger than the pipe would otherwise need the writer
  // thread; a larger pipe lets most inputs go in at once.
  if (cmd.input.size() > 65536) (void)::fcntl(inWrite.get(), F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(cmd.input.size(), 1u << 20)));

  pid_t pid = -1;
  int forkErr = 0;
  ChildFailure failure{0, 0};
  bool failed = false;
  const bool group = cmd.newProcessGroup;
  l.run([&] {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      auto report = [&](int step, int err) {
        ChildFailure f{step, err};
        ssize_t w = ::write(failWrite.get(), &f, sizeof f);
        (void)w;
        ::_exit(127);
      };
      if (group && ::setpgid(0, 0) != 0) report(3, errno);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(3, errno);
      // The parent may have died before the request took effect.
      if (::getppid() != parent) ::_exit(127);
      // Ignored signals stay ignored across exec; the child gets defaults.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
      }
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Move every descriptor the child keeps above 2 first, so that the
      // dup2 calls below cannot overwrite one another.
      int fail = ::fcntl(failWrite.get(), F_DUPFD_CLOEXEC, 3);
      int in = ::fcntl(inRead.get(), F_DUPFD_CLOEXEC, 3);
      int out = ::fcntl(outWrite.get(), F_DUPFD_CLOEXEC, 3);
      int err = nullFd ? ::fcntl(nullFd.get(), F_DUPFD_CLOEXEC, 3) : out;
      if (fail < 0 || in < 0 || out < 0 || err < 0) report(3, errno);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        int e = errno;
        ChildFailure f{3, e};
        ssize_t w = ::write(fail, &f, sizeof f);
        (void)w;
        ::_exit(127);
      }
      // Close every other descriptor: the child must not hold our sockets,
      // files or the pipes of other children.
      if (fail > 3) ::close_range(3, static_cast<unsigned>(fail) - 1, 0);
      if (::close_range(static_cast<unsigned>(fail) + 1, ~0u, 0) != 0) {
        rlimit lim{};
        int max = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 1048576)
                      ? static_cast<int>(lim.rlim_cur)
                      : 65536;
        for (int fd = 3; fd < max; ++fd) {
          if (fd != fail) ::close(fd);
        }
      }
      auto childReport = [&](int step, int e) {
        ChildFailure f{step, e};
        ssize_t w = ::write(fail, &f, sizeof f);
        (void)w;
        ::_exit(127);
      };
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) childReport(1, errno);
      ::execve(argv[0], argv.data(), environ);
      childReport(2, errno);
    }
    if (pid < 0) {
      forkErr = errno;
      return;
    }
    // Our copies of the child's ends go; the failure pipe then ends at exec.
    inRead.reset();
    outWrite.reset();
    failWrite.reset();
    nullFd.reset();
    ssize_t n;
    do {
      n = ::read(failRead.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
      failed = true;
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  });

  if (pid < 0) return common::fail("fork/exec " + exeText + ": " + errnoText(forkErr));
  if (failed) {
    switch (failure.step) {
      case 1:
        return common::fail("chdir " + common::pathToUtf8(cmd.dir) + ": " + errnoText(failure.err));
      case 2:
        return common::fail("fork/exec " + exeText + ": " + errnoText(failure.err),
                            failure.err == ENOENT ? std::string(common::kNotExistCode) : std::string());
      default:
        return common::fail("fork/exec " + exeText + ": " + errnoText(failure.err));
    }
  }

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  impl->group = group;
  impl->out = std::move(outRead);
  impl->wake = std::move(wake);
  (void)::fcntl(impl->out.get(), F_SETFL, ::fcntl(impl->out.get(), F_GETFL) | O_NONBLOCK);

  // Standard input: write what fits now, the rest from a thread that gives
  // up when the child stops reading and goes away.
  (void)::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
  std::size_t done = 0;
  while (done < cmd.input.size()) {
    ssize_t w = ::write(inWrite.get(), cmd.input.data() + done, cmd.input.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done < cmd.input.size() && errno == EAGAIN) {
    impl->writer = std::jthread([fd = std::move(inWrite), rest = cmd.input.substr(done)](std::stop_token stop) {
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
  return std::make_unique<Child>(std::move(impl));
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
