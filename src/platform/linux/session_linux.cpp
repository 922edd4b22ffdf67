// Session end on Linux: SIGTERM. The signal handler only writes a byte to a
// pipe; the watcher thread reads it, runs the callback and then lets the
// signal end the process as it would have.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/session.h"

namespace corvane::platform {
namespace {

// The write end is read by the signal handler, so it is a plain int set
// before the handler is installed.
int wakeWrite = -1;

void onTerm(int) {
  int saved = errno;
  char b = 't';
  (void)!::write(wakeWrite, &b, 1);
  errno = saved;
}

struct Watcher {
  SessionEndLatch latch;
  int wakeRead = -1;
  std::jthread thread;

  void run(std::stop_token stop) {
    // Leaving (at process exit) is a byte of its own kind.
    std::stop_callback wakeOnStop(stop, [] {
      char b = 'q';
      (void)!::write(wakeWrite, &b, 1);
    });
    for (;;) {
      char b = 0;
      ssize_t n = ::read(wakeRead, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stop.stop_requested()) return;
      if (b != 't') continue;
      latch.fire();
      // What SIGTERM would have done without the watch.
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGTERM);
      return;
    }
  }
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

}  // namespace

void OnSessionEnd(std::function<void()> onEnd) {
  static std::once_flag started;
  Watcher& w = watcher();
  w.latch.set(std::move(onEnd));
  std::call_once(started, [&w] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    w.wakeRead = fds[0];
    wakeWrite = fds[1];
    w.thread = std::jthread([&w](std::stop_token stop) { w.run(stop); });
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

}  // namespace corvane::platform
