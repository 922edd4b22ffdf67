/*
 * Puts the service programs into the service folder and gets the service running, or takes both
 * away again. An installation stops an existing service, swaps the files in, admits the user in
 * the saved state, registers the service, starts it and waits until it reports running. The stop
 * comes first because a running program can block the replacement of its own file. The installer
 * keeps no progress between calls: each call asks the service manager afresh whether the service
 * exists.
 */
#include "service/install.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "common/hex.h"
#include "platform/crypto.h"
#include "service/protocol.h"
#include "service/state.h"

namespace corvane::service {
namespace {

constexpr std::string_view kNoResponseText = "the Corvane service did not respond in time";

// Three growing delays between restarts; 86400 seconds is one day (24 * 3600).
const RecoveryActions kRecovery{
    .restartAfter = {std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(30)},
    .resetAfter = std::chrono::seconds(86400),
};

// The names are UTF-8; building a path straight from narrow text would use the platform's own
// encoding on Windows.
std::filesystem::path child(const std::filesystem::path& dir, std::string_view name) {
  return dir / common::pathFromUtf8(name);
}

}  // namespace

// Reads the whole file into memory. An empty file still has a 64-character digest, so empty text
// always means a failure.
std::string FileHash(const std::filesystem::path& path) {
  auto data = common::readFile(path);
  if (!data) return {};
  auto digest = platform::crypto::sha256(*data);
  if (!digest) return {};
  return common::hexLower(*digest);
}

Installer::Installer(std::shared_ptr<ServiceManager> manager, std::filesystem::path dir, InstallTimings timings)
    : manager_(std::move(manager)), dir_(std::move(dir)), timings_(timings) {}

// Writes the content beside the target first ("sing-box.exe.new") and then swaps it in, so a
// failed write leaves the old program whole.
common::Status Installer::copyFile(const std::filesystem::path& from, const std::filesystem::path& to) const {
  auto data = common::readFile(from);
  if (!data) return std::unexpected(std::move(data.error()));
  std::filesystem::path fresh = to;
  fresh += ".new";
  if (auto s = common::writeFile(fresh, *data, 0755); !s) {
    [[maybe_unused]] auto removed = common::removeAll(fresh);
    return s;
  }
  // The running service or its core may hold the old file a little longer
  // after the stop.
  common::Status last;
  for (int attempt = 0; attempt < timings_.renameAttempts; ++attempt) {
    // Pausing before each retry, not after a failure, returns the last error at once: 21 attempts
    // have 20 pauses of 250 ms, 5 seconds in all.
    if (attempt > 0) std::this_thread::sleep_for(timings_.renamePause);
    last = common::replaceFile(fresh, to);
    if (last) return last;
  }
  return last;
}

common::Status Installer::copyProgramFiles(const std::filesystem::path& source) const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return common::fail("mkdir " + common::pathToUtf8(dir_) + ": " + ec.message());
  // An existing folder keeps its mode through create_directories, so the mode is set separately; a
  // failure here is not reported.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755), ec);
  for (std::string_view name : {kServiceProgram, kCoreProgram, kOptionalLibrary}) {
    const auto from = child(source, name);
    const auto to = child(dir_, name);
    // A missing file sets ec as well, so absence and an unreadable entry take the same branch.
    [[maybe_unused]] auto st = std::filesystem::status(from, ec);
    if (ec) {
      if (name != kOptionalLibrary) return common::fail("stat " + common::pathToUtf8(from) + ": " + ec.message());
      // A core without the library must not find an older one beside it.
      [[maybe_unused]] auto removed = common::removeAll(to);
      continue;
    }
    if (auto s = copyFile(from, to); !s) return s;
  }
  return {};
}

// Asks before it looks at the clock, so even a zero timeout gets one query. A failed query ends
// the wait at once.
common::Status Installer::waitState(ServiceAdmin& admin, ServiceState want) const {
  const auto until = std::chrono::steady_clock::now() + timings_.stateTimeout;
  for (;;) {
    auto state = admin.state();
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state == want) return {};
    if (std::chrono::steady_clock::now() >= until) return common::fail(std::string(kNoResponseText));
    std::this_thread::sleep_for(timings_.statePoll);
  }
}

void Installer::stopService(ServiceAdmin& admin) const {
  auto state = admin.state();
  if (!state || *state == ServiceState::Stopped) return;
  // Neither the control nor the wait decides anything: the copy and the
  // start that follow report what still stands in the way.
  [[maybe_unused]] auto sent = admin.stop();
  [[maybe_unused]] auto stopped = waitState(admin, ServiceState::Stopped);
}

common::Status Installer::Install(const std::filesystem::path& source, std::string_view sid,
                                  std::string_view version) const {
  auto admin = manager_->admin();
  if (!admin) return std::unexpected(std::move(admin.error()));
  ServiceAdmin& a = **admin;
  auto exists = a.exists();
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) stopService(a);

  if (auto s = copyProgramFiles(source); !s) return s;

  State st = loadState(dir_);
  st.version = std::string(version);
  // try_emplace leaves the entry of a user already admitted as it is, so a reinstallation keeps
  // that user's settings.
  st.users.try_emplace(std::string(sid));
  if (auto s = save(st, dir_); !s) return s;

  // The quotes keep the path one argument although the folder name may contain spaces.
  ServiceConfig config{
      .commandLine = "\"" + common::pathToUtf8(child(dir_, kServiceProgram)) + "\"",
      .displayName = std::string(kDisplayName),
      .description = std::string(kDescription),
  };
  if (auto s = *exists ? a.reconfigure(config) : a.create(config); !s) return s;
  // Without restarts the service still works; not worth failing for.
  [[maybe_unused]] auto recovery = a.setRecovery(kRecovery);
  if (auto s = a.start(); !s) return s;
  // An accepted start is not yet a running service; success is reported after the state says so.
  return waitState(a, ServiceState::Running);
}

common::Status Installer::Uninstall() const {
  auto admin = manager_->admin();
  if (!admin) return std::unexpected(std::move(admin.error()));
  ServiceAdmin& a = **admin;
  auto exists = a.exists();
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    stopService(a);
    // The folder stays when the service cannot be removed, so a registered service does not lose
    // its program.
    if (auto s = a.remove(); !s) return s;
  }
  common::Status last;
  // The stop may have timed out unnoticed, and a process may still hold its files; the default
  // retries pause for up to 5 seconds in total.
  for (int attempt = 0; attempt < timings_.removeAttempts; ++attempt) {
    last = common::removeAll(dir_);
    if (last) return last;
    std::this_thread::sleep_for(timings_.removePause);
  }
  return last;
}

common::Status Install(const std::filesystem::path& source, std::string_view sid, std::string_view version) {
  return Installer(defaultServiceManager(), Dir()).Install(source, sid, version);
}

common::Status Uninstall() { return Installer(defaultServiceManager(), Dir()).Uninstall(); }

}  // namespace corvane::service
