/*
 * Plays a service manager with plain files: each service has a folder under root/services for its
 * config, status, lock, control socket and output log. The manager side, StandinManager and
 * StandinAdmin, writes the config, starts the program and sends one-line controls over the socket.
 * The service side, StandinService, takes the lock in attach, then reports its states to the
 * status file and hands out controls from next. The held lock, not the status file, decides
 * whether a service is running, since the kernel drops it when the process ends, however it ends.
 */
#include "service/linux/standin_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/files.h"
#include "common/json_fields.h"
#include "service/line_reader.h"
#include "service/linux/spawn_detached.h"

namespace corvane::service {

// What the stand-in keeps of an installed service.
struct StandinConfig {
  std::string commandLine;
  std::string displayName;
  std::string description;
  std::string startType = "auto";
  std::vector<std::int64_t> restartAfterMs;
  std::int64_t resetAfterSeconds = 0;
};

// What the running service reported.
struct StandinStatus {
  std::string state;
  int pid = 0;
};

namespace {

using common::field;

// The names are the keys in the config file. readRecord and writeRecord use the same table, so a
// field added here is both stored and loaded.
constexpr auto kConfigFields = std::tuple{
    field("commandLine", &StandinConfig::commandLine),
    field("displayName", &StandinConfig::displayName),
    field("description", &StandinConfig::description),
    field("startType", &StandinConfig::startType),
    field("restartAfterMs", &StandinConfig::restartAfterMs),
    field("resetAfterSeconds", &StandinConfig::resetAfterSeconds),
};
constexpr auto kStatusFields = std::tuple{field("state", &StandinStatus::state), field("pid", &StandinStatus::pid)};

constexpr std::string_view kConfigFile = "config.json";
constexpr std::string_view kLockFile = "lock";
constexpr std::string_view kStatusFile = "status.json";
constexpr std::string_view kControlSocket = "control.sock";
constexpr std::string_view kOutputFile = "output.log";
// How long a control exchange may take.
constexpr auto kControlTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxControlLine = 256;

// The texts Windows gives for the same refusals.
constexpr std::string_view kExistsText = "The specified service already exists.";
constexpr std::string_view kMissingText = "The specified service does not exist as an installed service.";
constexpr std::string_view kRunningText = "An instance of the service is already running.";
constexpr std::string_view kNotActiveText = "The service has not been started.";

std::string errnoText(int err) { return std::generic_category().message(err); }

std::string stateName(ServiceState s) {
  switch (s) {
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "start-pending";
    case ServiceState::StopPending: return "stop-pending";
    case ServiceState::Running: return "running";
    case ServiceState::Other: break;
  }
  return "other";
}

// Finds the state by comparing with stateName, so the texts are kept in one place; a text that
// matches none, "other" included, gives Other.
ServiceState stateOf(std::string_view name) {
  for (auto s : {ServiceState::Stopped, ServiceState::StartPending, ServiceState::StopPending, ServiceState::Running}) {
    if (stateName(s) == name) return s;
  }
  return ServiceState::Other;
}

std::filesystem::path in(const std::filesystem::path& folder, std::string_view name) {
  return folder / common::pathFromUtf8(name);
}

template <class R, class Table>
common::Result<R> readRecord(const std::filesystem::path& p, const Table& table, std::string_view what) {
  auto text = common::readFile(p);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = common::parseJson(*text);
  if (!v) return std::unexpected(std::move(v.error()));
  R r;
  if (auto s = common::readFields(*v, r, table, what); !s) return std::unexpected(std::move(s.error()));
  return r;
}

template <class R, class Table>
common::Status writeRecord(const std::filesystem::path& p, const R& r, const Table& table, int mode) {
  common::JsonWriter w(true);
  common::writeFields(w, r, table);
  auto text = std::move(w).result();
  if (!text) return std::unexpected(std::move(text.error()));
  return common::writeFileAtomic(p, *text, mode);
}

// True while a process holds the service's lock (the service runs).
bool lockHeld(const std::filesystem::path& folder) {
  // Opened without O_CREAT, so asking about a service that never ran leaves no lock file behind.
  common::UniqueFd fd(::open(in(folder, kLockFile).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // released with fd
  return errno == EWOULDBLOCK;
}

// The lock is asked first because a status file outlives a killed service: one that still says
// "running" with no lock held gives Stopped. pid may be null, and is written only when a status
// was read.
ServiceState currentState(const std::filesystem::path& folder, int* pid) {
  if (!lockHeld(folder)) return ServiceState::Stopped;
  auto st = readRecord<StandinStatus>(in(folder, kStatusFile), kStatusFields, "status");
  // Between taking its lock and its first report the service is starting.
  if (!st) return ServiceState::StartPending;
  if (pid) *pid = st->pid;
  return stateOf(st->state);
}

// Sends one control line to the running service and reads its answer.
common::Status sendControl(const std::filesystem::path& folder, const std::string& line) {
  if (!lockHeld(folder)) return common::fail(std::string(kNotActiveText));
  UnixTransport transport(in(folder, kControlSocket));
  core::Context ctx;
  auto conn = transport.dial(ctx.withTimeout(kControlTimeout));
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
  (*conn)->setWriteDeadline(deadline);
  (*conn)->setReadDeadline(deadline);
  if (auto s = (*conn)->write(line + "\n"); !s) return s;
  LineReader reader(**conn, kMaxControlLine);
  // For a sessionchange the answer comes only once the service calls next again or is destroyed,
  // so this read waits for the service's handling.
  auto answer = reader.readLine();
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (*answer != "ok") return common::fail("service control " + line + ": " + *answer);
  return {};
}

// The program path of a stored command line ("\"path\"" or a bare path).
std::string programOf(const std::string& commandLine) {
  // A quoted "/opt/a b/svc" gives /opt/a b/svc; text without a leading or closing quote is
  // returned whole, spaces included.
  if (commandLine.size() >= 2 && commandLine.front() == '"') {
    auto end = commandLine.find('"', 1);
    if (end != std::string::npos) return commandLine.substr(1, end - 1);
  }
  return commandLine;
}

class StandinAdmin final : public ServiceAdmin {
 public:
  StandinAdmin(std::filesystem::path root, std::string name, std::filesystem::path folder)
      : root_(std::move(root)), name_(std::move(name)), folder_(std::move(folder)) {}

  common::Result<bool> exists() override {
    std::error_code ec;
    // A missing file gives false with ec clear; ec is set only when the question could not be
    // answered, as for a folder without search permission.
    bool there = std::filesystem::exists(in(folder_, kConfigFile), ec);
    if (ec) return common::fail("open service " + name_ + ": " + ec.message());
    return there;
  }

  common::Result<ServiceState> state() override {
    if (auto e = requireInstalled(); !e) return std::unexpected(std::move(e.error()));
    return currentState(folder_, nullptr);
  }

  common::Status stop() override {
    if (auto e = requireInstalled(); !e) return e;
    // Success means the service has received the stop, not that it has ended; state() gives
    // Stopped once the lock is free.
    return sendControl(folder_, "stop");
  }

  common::Status create(const ServiceConfig& config) override {
    auto there = exists();
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) return common::fail(std::string(kExistsText));
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return common::fail("create service " + name_ + ": " + ec.message());
    StandinConfig c;
    apply(c, config);
    return writeRecord(in(folder_, kConfigFile), c, kConfigFields, 0600);
  }

  common::Status reconfigure(const ServiceConfig& config) override {
    // Loaded first so that the recovery settings, which apply leaves alone, survive the rewrite.
    auto c = load();
    if (!c) return std::unexpected(std::move(c.error()));
    apply(*c, config);
    return writeRecord(in(folder_, kConfigFile), *c, kConfigFields, 0600);
  }

  common::Status setRecovery(const RecoveryActions& actions) override {
    auto c = load();
    if (!c) return std::unexpected(std::move(c.error()));
    // The new list replaces the old one; a delay of 5 s is stored as 5000.
    c->restartAfterMs.clear();
    for (auto d : actions.restartAfter) {
      c->restartAfterMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    c->resetAfterSeconds = std::chrono::duration_cast<std::chrono::seconds>(actions.resetAfter).count();
    return writeRecord(in(folder_, kConfigFile), *c, kConfigFields, 0600);
  }

  common::Status start() override {
    auto c = load();
    if (!c) return std::unexpected(std::move(c.error()));
    if (lockHeld(folder_)) return common::fail(std::string(kRunningText));
    // A report of the previous run must not pass for this one.
    [[maybe_unused]] auto removed = common::removeAll(in(folder_, kStatusFile));
    // Success means the program was executed; state() still gives Stopped until the program takes
    // its lock in attach. The two variables are how attach learns its root and name.
    return spawnDetached(DetachedCommand{.program = programOf(c->commandLine),
                                         .extraEnv = {std::string(kStandinRootEnv) + "=" + common::pathToUtf8(root_),
                                                      std::string(kStandinNameEnv) + "=" + name_},
                                         .output = in(folder_, kOutputFile)});
  }

  common::Status remove() override {
    if (auto e = requireInstalled(); !e) return e;
    // Like a service marked for deletion, a running one keeps its lock and
    // control socket until it stops; it is no longer installed at once.
    if (auto s = common::removeAll(in(folder_, kConfigFile)); !s) return s;
    // With no process left to use them, the lock, status and log go with the folder; otherwise the
    // folder stays.
    if (!lockHeld(folder_)) return common::removeAll(folder_);
    return {};
  }

 private:
  common::Status requireInstalled() {
    auto there = exists();
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) return common::fail(std::string(kMissingText));
    return {};
  }

  common::Result<StandinConfig> load() {
    if (auto e = requireInstalled(); !e) return std::unexpected(std::move(e.error()));
    return readRecord<StandinConfig>(in(folder_, kConfigFile), kConfigFields, "service");
  }

  static void apply(StandinConfig& c, const ServiceConfig& config) {
    c.commandLine = config.commandLine;
    c.displayName = config.displayName;
    c.description = config.description;
    c.startType = "auto";
  }

  std::filesystem::path root_;
  std::string name_;
  std::filesystem::path folder_;
};

}  // namespace

std::filesystem::path standinRoot() {
  const char* root = std::getenv(kStandinRootEnv);
  return root && *root ? std::filesystem::path(root) : std::filesystem::path("/run/corvane");
}

std::filesystem::path standinPipePath(const std::filesystem::path& root, std::string_view name) {
  return root / "pipe" / common::pathFromUtf8(name);
}

StandinManager::StandinManager(std::filesystem::path root, std::string name)
    : root_(std::move(root)), name_(std::move(name)), folder_(root_ / "services" / common::pathFromUtf8(name_)) {}

ServiceQuery StandinManager::query() {
  ServiceQuery q;
  std::error_code ec;
  q.installed = std::filesystem::exists(in(folder_, kConfigFile), ec);
  if (!q.installed) return q;
  q.queried = true;
  q.state = currentState(folder_, &q.pid);
  // A service that is starting or stopping has a pid in its status file too, but the pid is given
  // only for Running.
  if (q.state != ServiceState::Running) q.pid = 0;
  return q;
}

common::Result<std::unique_ptr<ServiceAdmin>> StandinManager::admin() {
  // Full access is the right to change the root: the service's files and
  // its program are chosen there.
  std::error_code ec;
  std::filesystem::create_directories(root_ / "services", ec);
  if (ec || ::access((root_ / "services").c_str(), W_OK) != 0) {
    return common::fail("open service manager: " + (ec ? ec.message() : errnoText(errno)));
  }
  return std::unique_ptr<ServiceAdmin>(new StandinAdmin(root_, name_, folder_));
}

common::Status StandinManager::sessionChange(std::uint32_t eventType, std::uint32_t sessionId) {
  return sendControl(folder_, "sessionchange " + std::to_string(eventType) + " " + std::to_string(sessionId));
}

// ---- The service side ------------------------------------------------------

StandinService::StandinService(std::filesystem::path root, std::string name, common::UniqueFd lock,
                               std::unique_ptr<UnixListener> control)
    : root_(std::move(root)),
      name_(std::move(name)),
      folder_(root_ / "services" / common::pathFromUtf8(name_)),
      lock_(std::move(lock)),
      control_(std::move(control)) {}

common::Result<std::unique_ptr<StandinService>> StandinService::attach() {
  const char* root = std::getenv(kStandinRootEnv);
  const char* name = std::getenv(kStandinNameEnv);
  // StandinAdmin::start sets both variables. Without them the program was started some other way,
  // and the error code lets RunService print its own line and return 2.
  if (!root || !*root || !name || !*name) {
    return common::fail("not started by the service manager", std::string(kNotAServiceCode));
  }
  const std::filesystem::path folder = std::filesystem::path(root) / "services" / name;
  // Close-on-exec keeps programs started by the service from inheriting the lock, which would make
  // the service look running after it had ended.
  common::UniqueFd lock(::open(in(folder, kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return common::fail("open " + common::pathToUtf8(in(folder, kLockFile)) + ": " + errnoText(errno));
  // Taken before the socket and the status are touched, so a second instance fails here and leaves
  // those of the first alone.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return common::fail(std::string(kRunningText));
  // Only the service's own user (or root) may send it controls.
  auto control = UnixListener::listen(in(folder, kControlSocket), 0600);
  if (!control) return std::unexpected(std::move(control.error()));
  std::unique_ptr<StandinService> svc(new StandinService(root, name, std::move(lock), std::move(*control)));
  if (auto s = svc->report(ServiceState::StartPending); !s) return std::unexpected(std::move(s.error()));
  return svc;
}

// The order matters: a waiting sessionchange sender is answered, then the socket closes, then
// Stopped is written. The members, the lock among them, are destroyed after this body, so Stopped
// is recorded while the lock is still held and cannot overwrite the status of a next instance.
StandinService::~StandinService() {
  acknowledge();
  close();
  [[maybe_unused]] auto s = report(ServiceState::Stopped);
}

common::Status StandinService::report(ServiceState state) {
  // Kept even if the write fails, so a later interrogate writes it again.
  state_ = state;
  StandinStatus st{stateName(state), static_cast<int>(::getpid())};
  return writeRecord(in(folder_, kStatusFile), st, kStatusFields, 0644);
}

// Ends only the intake of controls; the lock and the status remain, so the service still counts as
// running until the object is destroyed.
void StandinService::close() { control_->close(); }

// Answers the sessionchange that next held back, if there is one. A failed write is ignored, as
// the sender may have given up. Dropping the connection makes a second call do nothing.
void StandinService::acknowledge() {
  if (!pending_) return;
  [[maybe_unused]] auto w = pending_->write("ok\n");
  pending_.reset();
}

// Serves one connection at a time until there is a stop, shutdown or sessionchange to return; the
// rest are dealt with inside the loop. The caller must finish its work on a sessionchange before
// calling again, because the call itself acknowledges it.
common::Result<ServiceControl> StandinService::next() {
  acknowledge();
  for (;;) {
    auto conn = control_->accept();
    if (!conn) return std::unexpected(std::move(conn.error()));
    UnixConn& c = **conn;
    if (c.peerUid() != 0 && c.peerUid() != ::geteuid()) continue;
    // Bounds how long a silent client can hold up the others: 5 seconds for reading its line and
    // answering it together.
    const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
    c.setReadDeadline(deadline);
    c.setWriteDeadline(deadline);
    LineReader reader(c, kMaxControlLine);
    auto line = reader.readLine();
    if (!line) continue;
    ServiceControl control;
    // "sessionchange 5 2" fills event with 5 and session with 2; both numbers must be read for the
    // line to be accepted.
    unsigned event = 0, session = 0;
    if (*line == "stop") {
      control.kind = ServiceControl::Kind::Stop;
    } else if (*line == "shutdown") {
      control.kind = ServiceControl::Kind::Shutdown;
    } else if (*line == "interrogate") {
      // Writes the current state to the status file again and goes on waiting; the caller of next
      // does not see this control.
      [[maybe_unused]] auto s = report(state_);
      [[maybe_unused]] auto w = c.write("ok\n");
      continue;
    } else if (std::sscanf(line->c_str(), "sessionchange %u %u", &event, &session) == 2) {
      // Acknowledged when the service asks for its next control, as the
      // Windows manager returns once the handler has returned.
      control = ServiceControl{ServiceControl::Kind::SessionChange, event, session};
      // Holding the connection keeps the sender waiting. The deadlines at both ends run on, so the
      // handling must fit in what is left of the 5 seconds.
      pending_ = std::move(*conn);
      return control;
    } else {
      [[maybe_unused]] auto w = c.write("unknown control\n");
      continue;
    }
    // A stop is taken at once: the service reports its progress through
    // its state.
    [[maybe_unused]] auto w = c.write("ok\n");
    return control;
  }
}

}  // namespace corvane::service
