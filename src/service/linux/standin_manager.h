#pragma once
// A development stand-in for the Windows service control manager, so that
// installing, querying, starting, stopping and removing the service, and the
// service's own life, run on Linux for real.
//
// Everything lives under one root folder ($CORVANE_SERVICE_ROOT, else
// /run/corvane):
//   services/<name>/config.json   the installed service (program, names,
//                                 recovery); its presence means installed
//   services/<name>/lock          held (flock) by the running service
//   services/<name>/status.json   the state and process id it reported
//   services/<name>/control.sock  its control socket (owner only)
//   services/<name>/output.log    its standard output and error
//   pipe/<name>                   the service's pipe (see UnixListener)
// The service is started detached, in a session of its own, with the root
// and its name in its environment; that is how it knows the manager started
// it. Restarts after failures are recorded but not carried out.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/linux/unique_fd.h"
#include "service/linux/unix_socket.h"
#include "service/service_host.h"
#include "service/service_manager.h"

namespace corvane::service {

inline constexpr char kStandinRootEnv[] = "CORVANE_SERVICE_ROOT";
inline constexpr char kStandinNameEnv[] = "CORVANE_SERVICE_NAME";

// $CORVANE_SERVICE_ROOT, else /run/corvane.
std::filesystem::path standinRoot();
// The pipe of the named service under root.
std::filesystem::path standinPipePath(const std::filesystem::path& root, std::string_view name);

class StandinManager final : public ServiceManager {
 public:
  StandinManager(std::filesystem::path root, std::string name);

  ServiceQuery query() override;
  common::Result<std::unique_ptr<ServiceAdmin>> admin() override;

  // The session-change hook: tells the running service that a session
  // changed (eventType as Windows numbers them). Returns once the service
  // has taken the notice.
  [[nodiscard]] common::Status sessionChange(std::uint32_t eventType, std::uint32_t sessionId);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path root_;
  std::string name_;
  std::filesystem::path folder_;
};

// The service side, in the process the stand-in started: holds the
// service's lock for the life of the object, reports states and receives
// controls (interrogations are answered here).
class StandinService final : public ServiceHost {
 public:
  // Code of the error of a process the manager did not start.
  static constexpr std::string_view kNotAServiceCode = "service.notAService";

  // The service this process was started as; an error with kNotAServiceCode
  // when the manager did not start it.
  [[nodiscard]] static common::Result<std::unique_ptr<StandinService>> attach();
  // Reports stopped and releases the service's lock.
  ~StandinService() override;

  [[nodiscard]] common::Status report(ServiceState state) override;
  // The next control; blocks until one arrives or close() was called (then
  // an error with UnixListener::kClosedCode).
  [[nodiscard]] common::Result<ServiceControl> next() override;
  // Makes next() return. Any thread.
  void close();

  const std::filesystem::path& root() const { return root_; }
  const std::string& name() const { return name_; }

 private:
  StandinService(std::filesystem::path root, std::string name, common::UniqueFd lock,
                 std::unique_ptr<UnixListener> control);

  std::filesystem::path root_;
  std::string name_;
  std::filesystem::path folder_;
  common::UniqueFd lock_;
  std::unique_ptr<UnixListener> control_;
  ServiceState state_ = ServiceState::StartPending;
  // A session change taken but not yet acknowledged (see next()).
  std::unique_ptr<UnixConn> pending_;

  void acknowledge();
};

}  // namespace corvane::service
