// The parts of process handling that are the same on every system.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "common/guarded.h"
#include "platform/process.h"

namespace corvane::platform {

CommandOutput RunCommand(const Cmd& cmd, common::Duration timeout, std::stop_token stop) {
  CommandOutput result;
  auto started = StartCmd(cmd);
  if (!started) {
    result.status = std::unexpected(std::move(started.error()));
    return result;
  }
  Child& child = **started;

  // The watchdog kills the child when the limit passes or the caller stops,
  // and unblocks the reader should descendants keep the pipe open.
  enum class Why { none, deadline, canceled };
  struct Watch {
    bool finished = false;
    Why why = Why::none;
  };
  common::Locked<Watch> watch;
  std::condition_variable_any cv;
  const auto now = std::chrono::steady_clock::now();
  // A limit beyond the clock's range means no limit, not an overflow.
  const auto deadline = timeout >= common::SteadyTime::max() - now ? common::SteadyTime::max() : now + timeout;
  std::jthread watchdog([&](std::stop_token own) {
    // Registered before the lock is taken: it runs at once when the caller
    // has already stopped.
    std::stop_callback onCallerStop(stop, [&] {
      auto held = watch.lock();
      cv.notify_all();
    });
    {
      auto w = watch.lock();
      for (;;) {
        if (w->finished || own.stop_requested()) return;
        if (stop.stop_requested()) {
          w->why = Why::canceled;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          w->why = Why::deadline;
          break;
        }
        w.waitUntil(cv, own, deadline, [&](const Watch& seen) { return seen.finished || stop.stop_requested(); });
      }
    }
    (void)child.kill();
    child.stopOutput();
  });

  char buf[16384];
  common::Status readStatus;
  for (;;) {
    auto n = child.readOutput(buf);
    if (!n) {
      readStatus = std::unexpected(std::move(n.error()));
      child.stopOutput();
      break;
    }
    if (*n == 0) break;
    std::size_t room = kMaxCommandOutput - std::min(kMaxCommandOutput, result.output.size());
    result.output.append(buf, std::min(room, *n));
  }
  common::Status waited = child.wait();
  watch.lock()->finished = true;
  cv.notify_all();
  watchdog.request_stop();
  watchdog.join();

  const Why why = watch.lock()->why;
  if (why == Why::deadline) {
    result.status = common::fail("context deadline exceeded", std::string(kDeadlineExceededCode));
  } else if (why == Why::canceled) {
    result.status = common::fail("context canceled", std::string(kCanceledCode));
  } else if (!waited) {
    result.status = std::move(waited);
  } else {
    result.status = std::move(readStatus);
  }
  return result;
}

// CommandLineToArgvW rules: backslashes are literal unless they precede a
// double quote; an argument with blanks is quoted, and the backslashes before
// its closing quote are doubled.
std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (i > 0) line += ' ';
    if (s.empty()) {
      line += "\"\"";
      continue;
    }
    bool special = false;
    bool blank = false;
    for (char c : s) {
      if (c == '"' || c == '\\') special = true;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v') blank = true;
    }
    if (!special && !blank) {
      line += s;
      continue;
    }
    if (!special) {
      line += '"';
      line += s;
      line += '"';
      continue;
    }
    if (blank) line += '"';
    std::size_t slashes = 0;
    for (char c : s) {
      if (c == '\\') {
        ++slashes;
      } else {
        if (c == '"') line.append(slashes + 1, '\\');
        slashes = 0;
      }
      line += c;
    }
    if (blank) {
      line.append(slashes, '\\');
      line += '"';
    }
  }
  return line;
}

// CommandLineToArgvW's rules (for arguments after the program name): 2n
// backslashes before a quote give n and the quote toggles quoting; 2n+1 give
// n and a literal quote; "" inside quotes is a literal quote; other
// backslashes are literal.
std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to toggle quoting next.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace corvane::platform
