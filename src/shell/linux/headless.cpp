/*
 * Runs the bridge over two file descriptors. Run polls the input together with a wake pipe, cuts
 * the bytes into lines and gives each to a Bridge, whose replies leave through writeLine, as do
 * events from Emit. Quit and the signal handler end the loop by writing a byte to the pipe. The
 * constructor opens that pipe and the destructor closes it, so the host must outlive Run.
 */
#include "shell/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace corvane::shell {

namespace {

// The wake pipe of the host that listens to signals; a signal handler may
// only write to it.
std::atomic<int> signalWakeFd{-1};

// May interrupt any code, so it does no more than an atomic load and a write, and restores errno,
// which the interrupted code may be about to read.
extern "C" void onQuitSignal(int) {
  const int saved = errno;
  const int fd = signalWakeFd.load();
  if (fd >= 0) {
    const char c = 's';
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

HeadlessShell::HeadlessShell(CallFunc call, Hooks hooks, int inFd, int outFd)
    : call_(std::move(call)), hooks_(std::move(hooks)), in_(inFd), out_(outFd) {
  // Non-blocking, so neither Quit nor the signal handler can hang on a full pipe; a full pipe
  // already holds a byte that wakes the loop.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

HeadlessShell::~HeadlessShell() {
  // Withdraws the descriptor before it is closed, since its number may be reused and a later
  // signal would write there. The exchange leaves the value alone when another host has registered
  // its own pipe.
  int expected = wake_[1];
  signalWakeFd.compare_exchange_strong(expected, -1);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void HeadlessShell::quitOnSignals() {
  // Stored before the handlers are installed, so the first signal already finds the pipe.
  signalWakeFd.store(wake_[1]);
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void HeadlessShell::writeLine(std::string text) {
  text.push_back('\n');
  // Held for the whole line: a line may take several writes, and lines from other threads must not
  // land between them.
  std::lock_guard lock(outMu_);
  if (outBroken_) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(out_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reader went away; later lines have nowhere to go either.
      outBroken_ = true;
      return;
    }
    // A write may take only part: 4 of 10 bytes written leaves 6 for the next turn.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

common::Status HeadlessShell::Run() {
  if (wake_[0] < 0) return common::fail(std::string("headless host: pipe: ") + std::strerror(errno));
  {
    Bridge bridge(
        call_, [this](std::string_view name, const json& args) { return shellCall(name, args); },
        [this](std::string line) { writeLine(std::move(line)); });
    std::jthread startup;
    // Runs on its own thread so that messages are read while start-up is still working.
    if (hooks_.startup) startup = std::jthread([this] { hooks_.startup(); });

    std::string line;
    bool skipping = false;  // inside a line longer than the limit
    char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the input, so Quit wins over waiting lines. The byte is never read out, so
      // a Quit made before Run ends it at the first poll.
      if (fds[1].revents) break;
      // Any event counts, not just POLLIN: after a hang-up the read takes what is left and then
      // returns 0.
      if (!fds[0].revents) continue;
      const ssize_t n = ::read(in_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // end of input
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        // Without a newline nl is npos and part is the whole rest. Reading "ab\ncd" completes a
        // line with "ab" and keeps "cd" for the next read.
        const auto part = chunk.substr(0, nl);
        if (!skipping) {
          // Tested before appending, so line never grows past kMaxMessage; the rest of an overlong
          // line is thrown away as it arrives.
          if (line.size() + part.size() > kMaxMessage) {
            skipping = true;
            line.clear();
            line.shrink_to_fit();
          } else {
            line.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (skipping) {
          // Sent when the newline finally comes, so an overlong line gets one error. The message
          // was never parsed, hence no id.
          writeLine(replyMessage(std::nullopt, common::fail("bridge: message too large")));
          skipping = false;
        } else {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.find_first_not_of(" \t") != std::string::npos) bridge.receive(line);
          line.clear();
        }
      }
    }
    // Start-up first: shut-down expects what it opened.
    if (startup.joinable()) startup.join();
    if (hooks_.shutdown) hooks_.shutdown();
    bridge.drain();
  }
  return {};
}

void HeadlessShell::Show() { visible_.store(true); }
void HeadlessShell::Hide() { visible_.store(false); }

void HeadlessShell::Quit() {
  if (wake_[1] >= 0) {
    const char c = 'q';
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
}

std::string HeadlessShell::nextDialogAnswer() {
  std::lock_guard lock(dialogMu_);
  if (dialogAnswers_.empty()) return std::string();
  std::string path = std::move(dialogAnswers_.front());
  dialogAnswers_.pop_front();
  return path;
}

common::Result<std::string> HeadlessShell::OpenFileDialog(const OpenFileOptions&) { return nextDialogAnswer(); }

common::Result<std::string> HeadlessShell::SaveFileDialog(const SaveFileOptions&) { return nextDialogAnswer(); }

void HeadlessShell::Emit(std::string_view name, std::string json) { writeLine(eventMessage(name, json)); }

// Replies are JSON text, so a string result is quoted and "null" stands for no value. The argument
// count is tested before args[0] is touched.
Reply HeadlessShell::shellCall(std::string_view name, const json& args) {
  if (name == "answerDialog") {
    if (args.size() != 1 || !args[0].is_string()) return common::fail("answerDialog: want one text argument");
    std::lock_guard lock(dialogMu_);
    dialogAnswers_.push_back(args[0].get<std::string>());
    return std::string("null");
  }
  if (name == "clipboardSet") {
    if (args.size() != 1 || !args[0].is_string()) return common::fail("clipboardSet: want one text argument");
    *clipboard_.write() = args[0].get<std::string>();
    return std::string("true");
  }
  if (name == "clipboardGet") return common::jsonQuote(*clipboard_.read());
  if (name == "isMaximised") return std::string("false");
  if (name == "minimise" || name == "toggleMaximise" || name == "setTheme" || name == "drag" || name == "resize") {
    return std::string("null");
  }
  return common::fail("unknown host function " + common::jsonQuote(name));
}

}  // namespace corvane::shell
