#pragma once
// The service's side of the pipe: answers hello and autostart, runs one core
// at a time for all admitted users (each configuration through the gate),
// and starts the desktop program in users' sessions at log-on.
//
// Lock order: startMu_ -> mu_. mu_ guards the state, the current run and the
// launched log-ons; it is held while service.json is saved and never while a
// core is started or stopped, a reply is written or a session is served.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "core/done_signal.h"
#include "core/process.h"
#include "service/listener.h"
#include "service/protocol.h"
#include "service/service_log.h"
#include "service/sessions.h"
#include "service/state.h"
#include "service/transport.h"

namespace corvane::service {

// Longest request line (a start carries the configuration and every
// rule-set file).
inline constexpr std::size_t kMaxRequestLine = 64u << 20;
// Limit of writing one reply.
inline constexpr auto kReplyWriteTimeout = std::chrono::seconds(10);
// The work folder of the core in the service folder, and the rule-set
// folder in it.
inline constexpr std::string_view kRunDir = "run";
inline constexpr std::string_view kRuleSetDir = "rule-set";
// The switch the desktop program gets when started at log-on.
inline constexpr std::string_view kLogonArgs = "--minimized";
// How long a log-on start waits for the user's shell: 120 looks, 1 s apart.
inline constexpr int kShellLooks = 120;
inline constexpr auto kShellPause = std::chrono::seconds(1);
// Pause after a failed accept.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Starts the core: executable, work folder, configuration text, output line
// callback.
using CoreStarter = std::function<common::Result<std::shared_ptr<core::Backend>>(
    const std::filesystem::path&, const std::filesystem::path&, std::string, core::LineFunc)>;

// Which rules an autostart path is judged by.
enum class PathRules { Windows, Posix };
#ifdef _WIN32
inline constexpr PathRules kPlatformPathRules = PathRules::Windows;
#else
inline constexpr PathRules kPlatformPathRules = PathRules::Posix;
#endif

// A program path the service may start at log-on: absolute on this machine
// (a drive path on Windows; never a share or device path), ending in ".exe"
// in any letter case.
bool isLogonProgram(std::string_view path, PathRules rules = kPlatformPathRules);

struct ServerOptions {
  std::string version{};
  // The service folder: state file, log, core and its work folder.
  std::filesystem::path dir{};
  // The core executable; empty means sing-box.exe in dir.
  std::filesystem::path corePath{};
  CoreStarter startCore{};  // empty means core::StartChild
  std::shared_ptr<SessionProvider> sessions{};
  // Times the stop waits of a core and the log-on start's waits for the
  // shell; nullptr means the system clock.
  common::Clock* clock = nullptr;
  std::size_t maxConnections = kMaxConnections;
  // Also gets every line of service.log (tests wait on it).
  std::function<void(std::string_view)> logSink{};
};

class Server {
 public:
  // Reads service.json and hashes the core.
  static std::shared_ptr<Server> create(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The users of the state file, for the pipe's access list.
  std::vector<std::string> userSids() const;
  const std::string& coreHash() const { return coreHash_; }

  // Accepts connections until the listener is closed and handles each on a
  // thread of its own, at most maxConnections at once.
  void serve(Listener& listener);
  // Stops the current core, whoever started it.
  void stopCore();
  // Ends every connection and log-on start and waits for their threads.
  // Call after the listener was closed and serve returned.
  void shutdown();

  // Serves every active session (a log-on start) on a thread of the
  // server's own.
  void startLaunchAll();
  // The same on the calling thread; stop ends it between sessions and in
  // the wait for a shell.
  void launchAll(std::stop_token stop = {});

  void log(std::string_view text);

 private:
  struct Client;
  struct Run;
  struct LogRelay;

  explicit Server(ServerOptions opts);

  // Runs fn on a thread of the server's own; finished threads are joined
  // here and at shutdown.
  void spawn(std::function<void(std::stop_token)> fn);
  void handle(const std::shared_ptr<Client>& client);
  // The reply, or false when the connection is dead (it is then ended).
  bool reply(Client& client, const Reply& r);
  Status statusFor(const std::string& sid);
  [[nodiscard]] common::Status setAutostart(const std::string& sid, const Request& req);
  void runCore(const std::shared_ptr<Client>& client, class LineReader& reader, Request req);
  void stopRun(Run& run);
  void launch(std::uint32_t session, std::stop_token stop);
  // Waits d on the clock; false when the server is shutting down first.
  bool pause(common::Duration d, std::stop_token stop);

  ServerOptions opts_;
  common::Clock& clock_;
  std::filesystem::path workDir_;
  std::filesystem::path ruleSetDir_;
  std::string coreHash_;
  ServiceLog log_;

  mutable std::mutex mu_;
  State st_;
  std::shared_ptr<Run> running_;
  std::set<std::uint64_t> launched_;

  // Serialises start steps: one start at a time stops the current core and
  // makes its own current, so two starts never leave two cores.
  std::mutex startMu_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<core::DoneSignal> done;
  };
  std::list<Task> tasks_;
  std::list<std::shared_ptr<Client>> clients_;  // connections being served
  bool closing_ = false;
  core::DoneSignal stopping_;  // set by shutdown
};

}  // namespace corvane::service
