#pragma once
// The service as the system's service manager runs it: state reports and
// the control requests it sends. Windows: the service control dispatcher
// (win/); Linux: the service-manager stand-in (linux/standin_manager.h).

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "service/service_manager.h"

namespace corvane::service {

// Session-change event types, numbered as Windows numbers them.
inline constexpr std::uint32_t kSessionLogon = 5;

// A control request as the service receives it (interrogations are answered
// by the host itself).
struct ServiceControl {
  enum class Kind { Stop, Shutdown, SessionChange };
  Kind kind = Kind::Stop;
  std::uint32_t eventType = 0;
  std::uint32_t sessionId = 0;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Running accepts stop, shutdown and session changes.
  [[nodiscard]] virtual common::Status report(ServiceState state) = 0;
  // The next control; blocks until one arrives. An error means no more will
  // come.
  [[nodiscard]] virtual common::Result<ServiceControl> next() = 0;
};

// The line a program that was not started by the service manager prints.
inline constexpr std::string_view kNotAServiceLine =
    "CorvaneService is the Windows service of Corvane; install it from Corvane (Settings \u2192 TUN mode).";

// Runs execute as the platform's service and returns the process's exit
// code: 2 with kNotAServiceLine on standard error when the service manager
// did not start this process (or that cannot be told), 1 when the service
// dispatcher fails, otherwise what execute returned, which the manager also
// records as the service's exit code.
int RunService(const std::function<int(ServiceHost&)>& execute);

}  // namespace corvane::service
