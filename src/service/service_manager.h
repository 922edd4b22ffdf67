#pragma once
// The system's service manager as the service's installer and client use it:
// the Windows service control manager (win/), and on Linux a small stand-in
// with the same life cycle (linux/standin_manager.h). Every object speaks
// for the one service it was made for.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace corvane::service {

enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

// What a query without special rights learns.
struct ServiceQuery {
  // The service could be opened (it is installed).
  bool installed = false;
  // The status query succeeded; then state and (when running) pid are set.
  bool queried = false;
  ServiceState state = ServiceState::Stopped;
  int pid = 0;
};

// A service of its own process, started automatically.
struct ServiceConfig {
  // The program path as the manager stores it (quoted).
  std::string commandLine{};
  std::string displayName{};
  std::string description{};
};

// Restarts after failures, and when the failure count resets.
struct RecoveryActions {
  std::vector<common::Duration> restartAfter{};
  common::Duration resetAfter{};
};

// A connection to the manager with full access (administrators only).
// Operations on the service need exists() to have found it, or create().
class ServiceAdmin {
 public:
  virtual ~ServiceAdmin() = default;
  // Opens the service; false when it does not exist.
  [[nodiscard]] virtual common::Result<bool> exists() = 0;
  [[nodiscard]] virtual common::Result<ServiceState> state() = 0;
  // Sends the stop control; returns without waiting.
  [[nodiscard]] virtual common::Status stop() = 0;
  // Creates the service and opens it.
  [[nodiscard]] virtual common::Status create(const ServiceConfig& config) = 0;
  // Changes only the program, names, description and start type.
  [[nodiscard]] virtual common::Status reconfigure(const ServiceConfig& config) = 0;
  [[nodiscard]] virtual common::Status setRecovery(const RecoveryActions& actions) = 0;
  [[nodiscard]] virtual common::Status start() = 0;
  // Marks the service for deletion (gone once it has stopped).
  [[nodiscard]] virtual common::Status remove() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Connects with the connect right and opens the service with the query
  // right; failures leave the flags false.
  virtual ServiceQuery query() = 0;
  [[nodiscard]] virtual common::Result<std::unique_ptr<ServiceAdmin>> admin() = 0;
};

// The platform's manager for CorvaneService.
std::shared_ptr<ServiceManager> defaultServiceManager();

}  // namespace corvane::service
