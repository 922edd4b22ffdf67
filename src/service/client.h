#pragma once
// The desktop program's side of the privileged service: status and log-on
// program exchanges over the pipe, and cores run by the service. Each
// exchange and each run opens a connection of its own; nothing is shared
// between calls.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/json.h"
#include "core/context.h"
#include "core/done_signal.h"
#include "core/process.h"
#include "service/protocol.h"
#include "service/service_manager.h"
#include "service/transport.h"

namespace corvane::service {

// Codes of the two errors callers tell apart: err.is(kErrNotRunning).
inline constexpr std::string_view kErrNotRunning = "service.notRunning";
inline constexpr std::string_view kErrOtherUser = "service.otherUser";
// "the Corvane service is not running"
common::Error ErrNotRunning();
// "the Corvane service was installed by another user"
common::Error ErrOtherUser();

// Limits of the pipe exchanges.
inline constexpr auto kDialTimeout = std::chrono::seconds(3);
inline constexpr auto kExchangeTimeout = std::chrono::seconds(10);
inline constexpr auto kStartTimeout = std::chrono::seconds(30);
inline constexpr auto kStopWriteTimeout = std::chrono::seconds(3);
// Longest reply line read. A core output line is at most 1 MiB before the
// service quotes it; escaping can make it up to six times longer.
inline constexpr std::size_t kMaxReplyLine = 8u << 20;

struct Installed {
  bool installed = false;
  bool running = false;
  friend bool operator==(const Installed&, const Installed&) = default;
};

// Rule-set files by base name -> content.
using RuleSetFiles = std::map<std::string, std::string>;

// A core run by the service. The connection that carried the start stays
// open for the run and carries the core's output back; its end stops the
// core.
class Remote final : public core::Backend {
 public:
  Remote(std::unique_ptr<Conn> c, std::unique_ptr<class LineReader> reader, core::LineFunc onLine);
  ~Remote() override;

  // Asks the service to stop the core (a stop request line, 3 s to write).
  common::Status Interrupt() override;
  // Ends the connection; the service stops the core when it sees that.
  common::Status Kill() override;
  // Waits for the run's end, ends the connection, returns the exit error.
  common::Status Wait() override;

 private:
  std::unique_ptr<Conn> c_;
  std::unique_ptr<class LineReader> reader_;
  std::mutex wmu_;  // writes on c_
  std::shared_ptr<core::DoneSignal> done_;
  std::optional<common::Error> exitErr_;  // written before done_ is set
  std::jthread readerTask_;
};

class Client {
 public:
  Client(std::shared_ptr<ServiceManager> manager, std::shared_ptr<Transport> transport);

  // Whether the service is installed and runs; failures read as false.
  Installed QueryInstalled() const;
  [[nodiscard]] common::Result<Status> Hello(const core::Context& ctx) const;
  // The status in the reply, which may be absent.
  [[nodiscard]] common::Result<std::optional<Status>> SetAutostart(const core::Context& ctx, std::string_view path,
                                                                   bool enabled) const;
  // Asks the service to run the core with this configuration; returns once
  // the service has started it. onLine gets every output line of the core,
  // on the run's reader thread.
  [[nodiscard]] common::Result<std::shared_ptr<Remote>> StartCore(const core::Context& ctx, const common::json& config,
                                                                  const RuleSetFiles& ruleSets,
                                                                  core::LineFunc onLine) const;

 private:
  [[nodiscard]] common::Result<std::unique_ptr<Conn>> dial(const core::Context& ctx) const;
  [[nodiscard]] common::Result<Reply> exchange(const core::Context& ctx, const Request& req) const;

  std::shared_ptr<ServiceManager> manager_;
  std::shared_ptr<Transport> transport_;
};

// The client of the installed service on this platform.
const Client& defaultClient();

Installed QueryInstalled();
[[nodiscard]] common::Result<Status> Hello(const core::Context& ctx);
[[nodiscard]] common::Result<std::optional<Status>> SetAutostart(const core::Context& ctx, std::string_view path,
                                                                 bool enabled);
[[nodiscard]] common::Result<std::shared_ptr<Remote>> StartCore(const core::Context& ctx, const common::json& config,
                                                                const RuleSetFiles& ruleSets, core::LineFunc onLine);

}  // namespace corvane::service
