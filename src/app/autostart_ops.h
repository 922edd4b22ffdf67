#pragma once
// The program's start at log-on, kept in line with the autoStart setting:
// by the privileged service ("service"), by the scheduled task with the
// highest rights ("task", TUN mode without the service) or by the Run value
// ("run"); its health for the settings view and its repair. Also the
// start-up and log-off housekeeping: leftovers of the last run, the test
// cores' cache folder, and what must be done before the session ends.
//
// Operations: GetAutoStartStatus, RepairAutoStart.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/autostart_log.h"
#include "common/error.h"
#include "common/json.h"
#include "store/settings.h"
#include "sys/autostart.h"

namespace corvane::app {

inline constexpr std::string_view kAutoStartService = "service";

// What GetAutoStartStatus.problem says.
inline constexpr std::string_view kAutoProblemMissing = "missing";
inline constexpr std::string_view kAutoProblemMoved = "moved";
inline constexpr std::string_view kAutoProblemDisabled = "disabled";
inline constexpr std::string_view kAutoProblemUser = "user";
inline constexpr std::string_view kAutoProblemTun = "tun";

struct AutoStartStatus {
  bool enabled = false;                  // the autoStart setting
  bool ok = false;                       // the entry exists and is sound
  std::string method;                    // "service", "task", "run", or empty
  std::string problem;                   // one of the kAutoProblem values, or empty
  std::string detail;                    // the path or account behind "moved" and "user"
  std::string location;                  // "temp" or "removable" for an unsteady program folder
  std::vector<AutoStartRecord> records;  // newest first; [] when none
  friend bool operator==(const AutoStartStatus&, const AutoStartStatus&) = default;
};

void writeJson(common::JsonWriter& w, const AutoStartStatus& v);

struct AutoStartHooks {
  // The system's parts of the Windows entries; unset members are the
  // platform's, and whether the program is elevated is App's answer.
  sys::AutoStartEnv env;
};

class AutoStartOps final : public Component {
 public:
  explicit AutoStartOps(App& app);

  AutoStartHooks& hooks() { return hooks_; }

  // ---- Exported --------------------------------------------------------------

  // Never fails: a service that cannot be asked leaves the Windows entry
  // to be looked at.
  AutoStartStatus GetAutoStartStatus();
  // Repairs what the status reports; the status read afterwards, and the
  // repair's error.
  std::pair<AutoStartStatus, common::Status> RepairAutoStart();

  // ---- For other parts ---------------------------------------------------------

  // The method the settings want: "service", "task", "run" or "" (none).
  std::string wantedAutoStart(const store::Settings& s);
  // Makes the entry match the wanted method; logs its failure.
  [[nodiscard]] common::Status applyAutoStart(const store::Settings& s);
  // Deletes the test folder, the run folder's configuration and the cache.
  void removeLeftovers();
  // Deletes everything in the cache folder of the test cores.
  void clearCache();
  // Before the log-on ends: the system proxy this program set goes, the
  // store is written.
  void onSessionEnd();

  // The Windows entries with this program's parts of the system.
  sys::AutoStart entries() const;

 private:
  struct ServiceEntry {
    bool asked = false;  // the service answered
    std::string path;    // what it starts for this user; empty for nothing
  };
  // The Windows entry, read of the system (the task tool, the registry) at
  // most once per operation.
  class WindowsEntry {
   public:
    explicit WindowsEntry(sys::AutoStart& win) : win_(win) {}
    const sys::AutoStartEntry& get();
    // Whether it is a task that starts this executable.
    bool ownTask();

   private:
    sys::AutoStart& win_;
    std::optional<sys::AutoStartEntry> entry_;
  };

  // The settings of the open store; the defaults before it opens.
  store::Settings currentSettings() const;
  bool serviceUsable();
  std::string wantedAutoStart(const store::Settings& s, bool serviceUsable, WindowsEntry& entry);
  [[nodiscard]] common::Status setServiceAutoStart(bool on);
  ServiceEntry serviceAutoStart();
  [[nodiscard]] common::Status recreateAutoStart(const store::Settings& s);

  App& app_;
  AutoStartHooks hooks_;
};

}  // namespace corvane::app
