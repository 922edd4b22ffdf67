#pragma once
// The Windows log-on entries through which the program starts itself with
// --minimized: the current user's Run value "Corvane", or the scheduled task
// "Corvane" with a log-on trigger and the highest available rights (TUN mode
// without the privileged service). Made, read, repaired and removed here;
// which one the program wants is the application's choice.
//
// The task is changed and read only through the task scheduler's
// command-line tool (schtasks.exe), behind TaskTool. Nothing is kept
// between calls.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/process.h"

namespace corvane::platform {
class Registry;
}

namespace corvane::sys {

inline constexpr std::string_view kAutoStartName = "Corvane";
inline constexpr std::string_view kStartupApprovedRunKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The methods of SetAutoStart and AutoStartEntry::method.
inline constexpr std::string_view kAutoStartRun = "run";
inline constexpr std::string_view kAutoStartTask = "task";

// What GetAutoStart found.
struct AutoStartEntry {
  std::string method;   // kAutoStartTask, kAutoStartRun, or empty for none
  std::string command;  // the path the entry starts
  bool disabled = false;
  std::string user;  // the task's account; empty for the Run value
  friend bool operator==(const AutoStartEntry&, const AutoStartEntry&) = default;
};

// The task scheduler's tool: runs it with these arguments to its end.
class TaskTool {
 public:
  virtual ~TaskTool() = default;
  // Standard output and error together, and a failure for a non-zero exit.
  virtual platform::CommandOutput Run(const std::vector<std::string>& args) = 0;
};

// A new file that holds the task document while the tool reads it: nobody
// may change, replace or delete it until it is destroyed, which deletes it.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
  virtual const std::filesystem::path& path() const = 0;
};

// What the entries need of the system. Every unset member is the
// platform's own.
struct AutoStartEnv {
  platform::Registry* registry = nullptr;
  TaskTool* tasks = nullptr;
  // The running executable, symbolic links resolved when possible.
  std::function<common::Result<std::filesystem::path>()> exePath;
  // The current user as DOMAIN\user.
  std::function<common::Result<std::string>()> currentUser;
  std::function<std::filesystem::path()> tempDir;
  // Whether a drive root such as "E:\" is a removable drive.
  std::function<bool(std::string_view root)> removableDrive;
  std::function<bool()> elevated;
  // Creates a new file "corvane-task-*.xml" in the temporary folder with
  // these bytes and holds it.
  std::function<common::Result<std::unique_ptr<HeldFile>>(const std::filesystem::path& dir, std::string_view bytes)>
      holdNewFile;
  // Bytes in the console's code page as UTF-8.
  std::function<std::string(std::string_view)> decodeOem;
};

class AutoStart {
 public:
  explicit AutoStart(AutoStartEnv env = {});

  // "run" makes the Run value (and deletes the task), "task" the task (it
  // needs administrator rights; the Run value then goes), anything else
  // removes both.
  [[nodiscard]] common::Status SetAutoStart(std::string_view method);
  // The task wins over the Run value when both exist. Never fails: what
  // cannot be read is no entry, or not disabled.
  AutoStartEntry GetAutoStart();
  // Deletes the task; the outcome does not matter.
  void DeleteAutoStartTask();
  // Re-enables a Run value that the user switched off in Windows's list of
  // start-up programs.
  [[nodiscard]] common::Status RepairAutoStart();

  // Whether path names this executable (links resolved, cleaned, without
  // regard to case); false for an empty path or an unknown executable.
  bool SameExe(std::string_view path);
  // Whether an account name is the current user's: true for an empty name
  // or an unknown user; compared whole, then by the part after the last
  // backslash, without regard to case.
  bool SameUser(std::string_view account);
  // "temp" for a path in the temporary folder (or any profile's
  // \AppData\Local\Temp\), "removable" for one on a removable drive, else "".
  std::string UnsteadyPath(std::string_view path);

  [[nodiscard]] common::Result<std::filesystem::path> exePath() const { return env_.exePath(); }
  bool elevated() const { return env_.elevated(); }

 private:
  [[nodiscard]] platform::CommandOutput schtasks(const std::vector<std::string>& args);
  [[nodiscard]] common::Status createTask(const std::filesystem::path& exe);
  // The task as the tool reports it; nothing when there is none that runs
  // a program.
  std::optional<AutoStartEntry> queryTask();
  void removeRunValue();
  [[nodiscard]] common::Status enableStartupEntry();
  bool startupDisabled();

  AutoStartEnv env_;
};

// The task document for this account and executable: UTF-16 LE text with
// its byte-order mark.
std::string taskDocument(std::string_view account, const std::filesystem::path& exe);
// The same text in UTF-8, without the mark.
std::string taskDocumentText(std::string_view account, const std::filesystem::path& exe);

// The entry of the tool's /Query /XML output; nothing when it names no
// program or does not read.
std::optional<AutoStartEntry> readTaskQuery(std::string_view output,
                                            const std::function<std::string(std::string_view)>& decodeOem);

// The program of a Run value's text: the part between its first two double
// quotes, else up to and including the first ".exe" (any case), else the
// trimmed text.
std::string commandPath(std::string_view value);

// The platform's parts of AutoStartEnv (win/ and linux/).
namespace detail {
// A new name "corvane-task-<16 random hex digits>.xml".
common::Result<std::string> newTaskFileName();
TaskTool& systemTaskTool();
common::Result<std::string> systemCurrentUser();
std::filesystem::path systemTempDir();
bool systemRemovableDrive(std::string_view root);
common::Result<std::unique_ptr<HeldFile>> systemHoldNewFile(const std::filesystem::path& dir, std::string_view bytes);
std::string systemDecodeOem(std::string_view bytes);
}  // namespace detail

}  // namespace corvane::sys
