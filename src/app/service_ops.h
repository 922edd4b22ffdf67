#pragma once
// The privileged service as the desktop program manages it: whether a TUN
// run without administrator rights can go through it (and the user's text
// when not), installing, updating and removing it through an elevated copy
// of this program, and its state for the TUN settings.
//
// Operations: GetServiceInfo, InstallService, UninstallService.
//
// Installing and removing need administrator rights: the elevated copy
// (serviceHelper, service_helper.h) does the work and leaves its error in
// service-result.txt in the data folder, which this side reads once the copy
// has ended.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "common/json.h"

namespace corvane::app {

// What ServiceInfo.problem says.
inline constexpr std::string_view kServiceNotAllowed = "notAllowed";
inline constexpr std::string_view kServiceError = "error";
inline constexpr std::string_view kServiceOutdated = "outdated";
inline constexpr std::string_view kServiceStopped = "stopped";

// The file the elevated copy writes its error into, in the data folder.
inline constexpr std::string_view kServiceResultFile = "service-result.txt";

struct ServiceInfo {
  bool installed = false;   // the service exists
  bool running = false;     // it is in the running state
  bool usable = false;      // it answered hello with protocol 1
  std::string dir;          // the service folder
  std::string version;      // the version it reported
  std::string problem;      // one of the k-Service values above, or empty
  std::string detail;       // the error text of kServiceError
  bool canInstall = false;  // the service program lies in the core folder
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

void writeJson(common::JsonWriter& w, const ServiceInfo& v);

// The state after an install or removal, with that step's error.
struct ServiceChange {
  ServiceInfo info;
  common::Status status;
};

struct ServiceHooks {
  // Runs this program's executable elevated with the parameter text and
  // waits for its exit code. Unset: the system's elevation prompt.
  std::function<common::Result<std::uint32_t>(std::string_view params)> runElevated;
  // The SID of the user of this process. Unset: the system's answer.
  std::function<common::Result<std::string>()> currentUserSID;
  // The service folder. Empty: the platform's.
  std::filesystem::path dir;
};

class ServiceOps final : public Component {
 public:
  explicit ServiceOps(App& app);
  ~ServiceOps() override;
  void stop() override;

  ServiceHooks& hooks() { return hooks_; }

  // ---- Exported --------------------------------------------------------------

  // Asks the service manager and, when the service runs, the service itself.
  // Sets the application's serviceOK flag and sends "state" (on a task of
  // its own) when that flag changed after start-up.
  ServiceInfo GetServiceInfo();
  // Installs or updates the service for the current user, who is then
  // admitted to it, through the elevated copy. A TUN run through the
  // service is stopped first and started again afterwards.
  ServiceChange InstallService();
  // Removes the service through the elevated copy.
  ServiceChange UninstallService();

  // ---- For other parts ---------------------------------------------------------

  // Nothing when the service can run the core, else the user's text of
  // what stands in the way.
  [[nodiscard]] common::Status serviceUsable();
  // Runs the elevated copy with these arguments and turns its end into
  // nothing or an error.
  [[nodiscard]] common::Status runServiceHelper(std::string_view args);

  std::filesystem::path resultFile() const;
  std::filesystem::path serviceDir() const;

 private:
  // Stops a running core when it goes through the service (TUN mode
  // without administrator rights); whether it did.
  bool stopServiceRun();
  // Makes the autostart entry match the current settings.
  void applyAutoStart();

  App& app_;
  ServiceHooks hooks_;
  // Ends a pipe exchange in flight when the program goes.
  std::stop_source life_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

}  // namespace corvane::app
