#pragma once
// Installing and removing the service (run by the elevated copy of the
// desktop program), the service folder, and the small operations both
// programs share: the file hash and the current user's SID.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "service/service_manager.h"

namespace corvane::service {

inline constexpr std::string_view kServiceProgram = "CorvaneService.exe";
inline constexpr std::string_view kCoreProgram = "sing-box.exe";
// Shipped only with cores built with it; an older copy is removed when the
// source has none.
inline constexpr std::string_view kOptionalLibrary = "libcronet.dll";

// The service folder: "Corvane Service" in the program files folder (on
// Windows the known folder, else %ProgramFiles%, else C:\Program Files; on
// Linux $ProgramFiles, else /opt).
std::filesystem::path Dir();

// Lower-case hex SHA-256 of the file's content (64 characters); empty text
// when the file cannot be opened or read.
std::string FileHash(const std::filesystem::path& path);

// SID string of the user of the current process (on Linux
// "S-1-22-1-<uid>").
[[nodiscard]] common::Result<std::string> CurrentUserSID();

// The waits of an installation; tests shorten them.
struct InstallTimings {
  common::Duration statePoll = std::chrono::milliseconds(200);
  common::Duration stateTimeout = std::chrono::seconds(20);
  common::Duration renamePause = std::chrono::milliseconds(250);
  int renameAttempts = 21;
  common::Duration removePause = std::chrono::milliseconds(250);
  int removeAttempts = 20;
};

class Installer {
 public:
  Installer(std::shared_ptr<ServiceManager> manager, std::filesystem::path dir, InstallTimings timings = {});

  // Copies the program files from source (the core folder beside the
  // desktop program) into the service folder, admits sid in the state file,
  // creates or updates the service and (re)starts it, waiting until it runs.
  // A failure leaves what was copied and written so far.
  [[nodiscard]] common::Status Install(const std::filesystem::path& source, std::string_view sid,
                                       std::string_view version) const;
  // Stops and deletes the service, then the service folder.
  [[nodiscard]] common::Status Uninstall() const;

 private:
  [[nodiscard]] common::Status copyProgramFiles(const std::filesystem::path& source) const;
  [[nodiscard]] common::Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to) const;
  void stopService(ServiceAdmin& admin) const;
  [[nodiscard]] common::Status waitState(ServiceAdmin& admin, ServiceState want) const;

  std::shared_ptr<ServiceManager> manager_;
  std::filesystem::path dir_;
  InstallTimings timings_;
};

// Install and Uninstall with the platform's service manager and Dir().
[[nodiscard]] common::Status Install(const std::filesystem::path& source, std::string_view sid,
                                     std::string_view version);
[[nodiscard]] common::Status Uninstall();

}  // namespace corvane::service
