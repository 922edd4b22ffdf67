#pragma once
// The self-updater. The running program never replaces itself: Launch
// copies its executable into a fresh folder in the temporary folder and
// starts that copy with --apply-update=; the copy runs Apply, which unpacks
// the package, backs up and replaces the installed files, starts the new
// version with --updated= and waits for its start marker, rolling back to
// the old files when anything fails or the new version ends first. The new
// version writes the marker early and later removes the leftovers with
// Cleanup.
//
// Every file is moved with a rename that replaces its target, and every
// delete removes links themselves, never what they lead to.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "platform/process.h"
#include "selfupdate/package.h"

namespace corvane::selfupdate {

inline constexpr std::string_view kUpdaterName = "Corvane-updater.exe";
inline constexpr std::string_view kUpdaterFolderPrefix = "Corvane-updater-";

// The switches between the old program, the updater and the new version.
inline constexpr std::string_view kApplyUpdateArg = "--apply-update=";
inline constexpr std::string_view kInstallDirArg = "--install-dir=";
inline constexpr std::string_view kOldVersionArg = "--old-version=";
inline constexpr std::string_view kWaitParentArg = "--wait-parent=";
inline constexpr std::string_view kUpdatedArg = "--updated=";
inline constexpr std::string_view kUpdateFailedArg = "--update-failed";

// Moves of files still in use are tried this often, this far apart.
inline constexpr int kMoveTries = 20;
inline constexpr common::Duration kMovePause = std::chrono::milliseconds(250);
// How long Apply waits for the new version's start marker, and how often
// it looks.
inline constexpr common::Duration kStartWait = std::chrono::seconds(45);
inline constexpr common::Duration kStartPoll = std::chrono::milliseconds(300);

// The update folder ("update" in the installation folder) and the start
// marker in it.
std::filesystem::path Dir(const std::filesystem::path& installDir);
std::filesystem::path StartedMarker(const std::filesystem::path& installDir);

// Starts a program with arguments and keeps watch over its end.
using Starter = std::function<common::Result<std::unique_ptr<platform::WatchedProgram>>(
    const std::filesystem::path& program, const std::vector<std::string>& args)>;

// Starts the program normally (visible, not tied to this process) in its
// own folder: the starter of the real updater.
[[nodiscard]] common::Result<std::unique_ptr<platform::WatchedProgram>> Start(const std::filesystem::path& program,
                                                                              const std::vector<std::string>& args);

// What the updater needs of the system; tests give their own.
struct Env {
  // The 45 s deadline; nullptr: the system clock.
  common::Clock* clock = nullptr;
  // Waits between tries and polls; unset: a real sleep.
  std::function<void(common::Duration)> sleep;
  // Where the updater folders are made; empty: the system's temporary
  // folder.
  std::filesystem::path tempDir;
  // Starts the updater copy (Launch); unset: platform::StartProgram.
  std::function<common::Status(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const std::filesystem::path& dir)>
      startUpdater;
  // Moves a file or folder over its target (backups, the new files, the
  // rollback); unset: common::replaceFile. Tests make it fail.
  std::function<common::Status(const std::filesystem::path& from, const std::filesystem::path& to)> move;
  UnpackLimits limits;
};

// Copies exe into a new updater folder as Corvane-updater.exe and starts
// it there with --apply-update=, --install-dir=, --old-version= and
// --wait-parent=; does not wait for it.
[[nodiscard]] common::Status Launch(const std::filesystem::path& exe, const std::filesystem::path& package,
                                    const std::filesystem::path& installDir, std::string_view version, int pid,
                                    const Env& env = {});

// The update proper, logged to update.log in the update folder. waitParent
// waits for the old program to end.
[[nodiscard]] common::Status Apply(const std::filesystem::path& package, const std::filesystem::path& installDir,
                                   std::string_view oldVersion, const std::function<void()>& waitParent,
                                   const Starter& start, const Env& env = {});

// Removes the update folder and every updater folder in the temporary
// folder; failures are ignored (a folder still in use stays for the next
// time).
void Cleanup(const std::filesystem::path& installDir, const Env& env = {});

}  // namespace corvane::selfupdate
