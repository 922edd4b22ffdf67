#pragma once
// The service's life between the service manager's start and stop: the
// pipe server, the log-on start, and the controls.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "service/listener.h"
#include "service/server.h"
#include "service/service_host.h"

namespace corvane::service {

// A service that starts this soon after boot starts the desktop program in
// the sessions that are already there.
inline constexpr auto kEarlyStart = std::chrono::seconds(600);

struct ExecuteOptions {
  ServerOptions server{};
  // Opens the pipe for the admitted users; empty means listenPipe.
  std::function<common::Result<std::unique_ptr<Listener>>(const std::vector<std::string>& sids)> listen{};
  // Time since the machine started; empty means the system's.
  std::function<common::Duration()> uptime{};
};

// Runs the service until a stop or shutdown control; the exit code (1 when
// the pipe could not be opened).
int Execute(ServiceHost& host, ExecuteOptions opts);

}  // namespace corvane::service
