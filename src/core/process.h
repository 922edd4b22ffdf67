#pragma once
// The running core. Every caller holds a Process: a core that was started,
// answered on its control interface and can be stopped. Where the core runs
// is hidden behind a Backend: a child of this program (StartChild) or a core
// that the privileged service runs for us; the readiness wait, the output
// tail and the stop sequence are the same for both.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "core/api.h"
#include "core/context.h"
#include "core/done_signal.h"

namespace corvane::core {

// Code of the error of a core that did not answer in time (or whose start
// wait was cancelled): err.is(kNotReadyError). A connect retries a failed
// start only when the error is not of this kind.
inline constexpr std::string_view kNotReadyError = "NotReadyError";
common::Error NotReadyError(std::string message);

using LineFunc = std::function<void(std::string_view line)>;

struct Options {
  // How long the core may take to answer; zero or negative means 10 s.
  common::Duration ReadyTimeout{};
  // Called with every output line, on the output reader's thread, after the
  // line joined the tail. It holds up the core's output while it runs.
  LineFunc OnLog;
  // Times the waits of Stop; nullptr means the system clock. Tests hand in
  // a fake one so the interrupt and kill waits pass without real time.
  common::Clock* Clock = nullptr;
};

inline constexpr auto kDefaultReadyTimeout = std::chrono::seconds(10);
inline constexpr auto kReadyProbeInterval = std::chrono::milliseconds(100);
inline constexpr std::size_t kTailLines = 20;
inline constexpr auto kInterruptWait = std::chrono::seconds(3);
inline constexpr auto kKillWait = std::chrono::seconds(5);

// A running core as its runner sees it. Interrupt and Kill may be called
// from several threads, also while Wait blocks and after the core ended.
class Backend {
 public:
  virtual ~Backend() = default;
  // Asks the core to end gracefully; an error means the request did not
  // reach it.
  [[nodiscard]] virtual common::Status Interrupt() = 0;
  // Ends the core at once.
  [[nodiscard]] virtual common::Status Kill() = 0;
  // Blocks until the core has ended and its output has been read; its exit
  // error (nothing for a clean exit). Called once, by the process's waiter.
  [[nodiscard]] virtual common::Status Wait() = 0;
};

// The stop sequence of a running core: Interrupt and up to 3 s for done;
// then (or when the interrupt did not reach it) Kill and up to 5 s more.
// Returns at once when done is already set. The waits run on clock.
void StopBackend(Backend& backend, const DoneSignal& done, common::Clock& clock);

// Starts a core for a new process, handing each output line to the callback;
// returns as soon as the core runs.
using StartFunc = std::function<common::Result<std::shared_ptr<Backend>>(LineFunc)>;

class Process {
 public:
  // Stops a core still running (see Stop) and waits for the waiter thread.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const core::API& API() const { return *api_; }
  std::shared_ptr<const core::API> SharedAPI() const { return api_; }

  // Interrupt and up to 3 s for the end; then kill and up to 5 s. Returns at
  // once when the core has already ended. Safe from several threads. The
  // waits run on the clock of the start's Options.
  void Stop();
  // Set once the core has ended.
  std::shared_ptr<const DoneSignal> Done() const;
  // The exit error once the core has ended; nothing while it runs or after a
  // clean exit.
  std::optional<common::Error> ExitErr() const;
  // The last output lines (at most 20), oldest first, joined by "\n".
  std::string Tail() const;

  struct State;
  struct Key;  // makes the constructor usable by Attach only
  Process(const Key&, std::shared_ptr<const core::API> api, std::shared_ptr<State> state);

 private:
  friend common::Result<std::shared_ptr<Process>> Attach(const Context&, std::shared_ptr<const core::API>, Options,
                                                         const StartFunc&);
  [[nodiscard]] common::Status waitReady(const Context& ctx, common::Duration limit);

  std::shared_ptr<const core::API> api_;
  common::Clock* clock_ = &common::systemClock();
  std::shared_ptr<State> state_;
  std::shared_ptr<Backend> backend_;
  std::jthread waiter_;
};

// Starts the core executable as a child with its configuration on standard
// input and waits until it answers. The work folder is made first.
[[nodiscard]] common::Result<std::shared_ptr<Process>> Start(const Context& ctx, const std::filesystem::path& core,
                                                             const std::filesystem::path& workDir,
                                                             const common::json& config,
                                                             std::shared_ptr<const core::API> api, Options opts);

// The general start: start(lineCallback) runs the core; then the readiness
// wait. A core that does not become ready is stopped before the error is
// returned, so callers only ever hold ready processes.
[[nodiscard]] common::Result<std::shared_ptr<Process>> Attach(const Context& ctx, std::shared_ptr<const core::API> api,
                                                              Options opts, const StartFunc& start);

// Starts the core child (`run -c stdin -D <workDir> --disable-color`, hidden,
// in a new process group, in the kill-on-close job) and its output reader.
// No readiness wait.
[[nodiscard]] common::Result<std::shared_ptr<Backend>> StartChild(const std::filesystem::path& core,
                                                                  const std::filesystem::path& workDir,
                                                                  std::string configJson, LineFunc onLine);

// A TCP port on 127.0.0.1 that is free at the moment of the call. The same
// port is not handed out twice in a row within a short span, so the ports of
// one start differ.
[[nodiscard]] common::Result<int> FreePort();

// 16 bytes of the system's secure random source as 32 lower-case hex digits.
[[nodiscard]] common::Result<std::string> RandomSecret();

}  // namespace corvane::core
