// The Windows service control manager for CorvaneService.
#include <windows.h>
// (after windows.h)
#include <winsvc.h>

#include <vector>

#include "common/win/win_text.h"
#include "service/protocol.h"
#include "service/service_manager.h"

namespace corvane::service {
namespace {

// Sole owner of a service manager handle, with null as the empty state. These handles need
// CloseServiceHandle rather than CloseHandle, so the file-handle owner used elsewhere does not
// fit. Moving empties the source, so each handle is closed once.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ScHandle& operator=(ScHandle&& o) noexcept {
    // Without this check a self-move would close the handle and then store null.
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { reset(); }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseServiceHandle(h_);
    h_ = nullptr;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

// Widened once, on the first call, and kept for the life of the process, so c_str() pointers taken
// from it stay valid.
const std::wstring& serviceName() {
  static const std::wstring name = common::win::widen(kServiceName);
  return name;
}

// The paused states and their transitions have no value of their own here and come out as Other.
ServiceState stateOf(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return ServiceState::Stopped;
    case SERVICE_START_PENDING: return ServiceState::StartPending;
    case SERVICE_STOP_PENDING: return ServiceState::StopPending;
    case SERVICE_RUNNING: return ServiceState::Running;
    default: return ServiceState::Other;
  }
}

// Leaves the thread's last error untouched after a failure, so callers can build their message
// from it.
bool queryStatus(SC_HANDLE svc, SERVICE_STATUS_PROCESS& out) {
  DWORD needed = 0;
  return QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&out), sizeof out, &needed);
}

common::Status setDescription(SC_HANDLE svc, const std::string& description) {
  std::wstring text = common::win::widen(description);
  // The structure takes a non-const pointer, hence the named, writable string that lives through
  // the call.
  SERVICE_DESCRIPTIONW d{text.data()};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) {
    return std::unexpected(common::win::lastError("ChangeServiceConfig2"));
  }
  return {};
}

// Works on one service through svc_, which is filled by exists() when it finds the service or by
// create(). The other methods use that handle unchecked, so one of those two must have succeeded
// first.
class ScmAdmin final : public ServiceAdmin {
 public:
  explicit ScmAdmin(ScHandle scm) : scm_(std::move(scm)) {}

  common::Result<bool> exists() override {
    svc_ = ScHandle(OpenServiceW(scm_.get(), serviceName().c_str(), SERVICE_ALL_ACCESS));
    if (svc_) return true;
    // A missing service is an ordinary answer; any other failure to open, such as denied access,
    // is an error and must not be read as "not installed".
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return std::unexpected(common::win::lastError("OpenService"));
  }

  common::Result<ServiceState> state() override {
    SERVICE_STATUS_PROCESS st{};
    if (!queryStatus(svc_.get(), st)) return std::unexpected(common::win::lastError("QueryServiceStatusEx"));
    return stateOf(st.dwCurrentState);
  }

  // Returns once the stop request has been delivered, not when the service has ended; state()
  // shows the progress. A service that is not running gives an error.
  common::Status stop() override {
    SERVICE_STATUS st{};
    if (!ControlService(svc_.get(), SERVICE_CONTROL_STOP, &st)) {
      return std::unexpected(common::win::lastError("ControlService"));
    }
    return {};
  }

  common::Status create(const ServiceConfig& config) override {
    std::wstring display = common::win::widen(config.displayName);
    std::wstring command = common::win::widen(config.commandLine);
    // No account: the manager's default, LocalSystem.
    svc_ = ScHandle(CreateServiceW(scm_.get(), serviceName().c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc_) return std::unexpected(common::win::lastError("CreateService"));
    // CreateServiceW has no parameter for the description, so it is set in a second step. If that
    // step fails, the error is returned although the service now exists and svc_ holds it.
    return setDescription(svc_.get(), config.description);
  }

  common::Status reconfigure(const ServiceConfig& config) override {
    std::wstring display = common::win::widen(config.displayName);
    std::wstring command = common::win::widen(config.commandLine);
    // SERVICE_NO_CHANGE and the null arguments keep the stored service type, error control,
    // account and dependencies. The start type is set to automatic again, even if someone had
    // changed it.
    if (!ChangeServiceConfigW(svc_.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, command.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str())) {
      return std::unexpected(common::win::lastError("ChangeServiceConfig"));
    }
    return setDescription(svc_.get(), config.description);
  }

  common::Status setRecovery(const RecoveryActions& actions) override {
    std::vector<SC_ACTION> list;
    // The manager uses the first entry for the first failure, the second for the next, and repeats
    // the last one after that. Delays are in milliseconds: 5 s and 60 s become 5000 and 60000.
    for (auto d : actions.restartAfter) {
      list.push_back(SC_ACTION{SC_ACTION_RESTART,
                               static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())});
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    // Unlike the delays, the reset period is in seconds: 24 hours becomes 86400, and a fraction of
    // a second is dropped.
    fa.dwResetPeriod = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::seconds>(actions.resetAfter).count());
    fa.cActions = static_cast<DWORD>(list.size());
    fa.lpsaActions = list.data();
    if (!ChangeServiceConfig2W(svc_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return std::unexpected(common::win::lastError("ChangeServiceConfig2"));
    }
    return {};
  }

  common::Status start() override {
    if (!StartServiceW(svc_.get(), 0, nullptr)) return std::unexpected(common::win::lastError("StartService"));
    return {};
  }

  // Only marks the service for deletion. The manager removes it once it has stopped and all open
  // handles to it are closed, svc_ among them, so the name can stay taken while this object lives.
  common::Status remove() override {
    if (!DeleteService(svc_.get())) return std::unexpected(common::win::lastError("DeleteService"));
    return {};
  }

 private:
  // Declared before svc_, so the service handle is closed first and the manager's after it.
  ScHandle scm_;
  ScHandle svc_;
};

class ScmManager final : public ServiceManager {
 public:
  // Asks only for the rights to connect and to read the status, unlike admin(). There is no error
  // result: each early return hands back what was learnt so far, so installed without queried
  // means the service opened but its status could not be read.
  ServiceQuery query() override {
    ServiceQuery q;
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return q;
    ScHandle svc(OpenServiceW(scm.get(), serviceName().c_str(), SERVICE_QUERY_STATUS));
    if (!svc) return q;
    q.installed = true;
    SERVICE_STATUS_PROCESS st{};
    if (!queryStatus(svc.get(), st)) return q;
    q.queried = true;
    q.state = stateOf(st.dwCurrentState);
    if (q.state == ServiceState::Running) q.pid = static_cast<int>(st.dwProcessId);
    return q;
  }

  // Full access normally takes an elevated administrator, so a caller without the rights fails
  // here, before any change is begun.
  common::Result<std::unique_ptr<ServiceAdmin>> admin() override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return std::unexpected(common::win::lastError("OpenSCManager"));
    return std::unique_ptr<ServiceAdmin>(new ScmAdmin(std::move(scm)));
  }
};

}  // namespace

std::shared_ptr<ServiceManager> defaultServiceManager() { return std::make_shared<ScmManager>(); }

}  // namespace corvane::service
