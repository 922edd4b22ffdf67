// The service under the Windows service control manager: the dispatcher, the
// control handler (which only queues what it gets; the service's thread
// acts on it), and the status reports.
#include <windows.h>
// (after windows.h)
#include <wtsapi32.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "service/protocol.h"
#include "service/service_host.h"

namespace corvane::service {
namespace {

// Joins two threads: the manager calls handler(), which queues controls, while the service's
// thread takes them with next() and answers with report(). mu_ guards both the queue and status_,
// since either thread may use them.
class WinServiceHost final : public ServiceHost {
 public:
  // Must succeed before any report, because handle_ is what status is sent through. The manager
  // keeps this pointer as the handler's context, so the object must not move or go away while
  // controls can arrive.
  bool registerHandler() {
    handle_ = RegisterServiceCtrlHandlerExW(L"CorvaneService", &WinServiceHost::handler, this);
    return handle_ != nullptr;
  }

  common::Status report(ServiceState state) override {
    std::lock_guard lock(mu_);
    return reportLocked(state, 0);
  }

  // Waits without a time limit, so only a queued control ends it. Controls come out in the order
  // they arrived.
  common::Result<ServiceControl> next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    ServiceControl c = queue_.front();
    queue_.pop_front();
    return c;
  }

  void stopped(int exitCode) {
    std::lock_guard lock(mu_);
    [[maybe_unused]] auto s = reportLocked(ServiceState::Stopped, exitCode);
  }

 private:
  static DWORD WINAPI handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    auto* host = static_cast<WinServiceHost*>(context);
    switch (control) {
      case SERVICE_CONTROL_INTERROGATE: {
        std::lock_guard lock(host->mu_);
        // Repeats the last status as it stands; the lock keeps a half-filled one from being sent
        // while report() is at work.
        SetServiceStatus(host->handle_, &host->status_);
        return NO_ERROR;
      }
      case SERVICE_CONTROL_STOP: host->push(ServiceControl{ServiceControl::Kind::Stop}); return NO_ERROR;
      case SERVICE_CONTROL_SHUTDOWN: host->push(ServiceControl{ServiceControl::Kind::Shutdown}); return NO_ERROR;
      case SERVICE_CONTROL_SESSIONCHANGE: {
        const auto* notice = static_cast<const WTSSESSION_NOTIFICATION*>(eventData);
        // The session id is copied out, so nothing in the queue refers to the manager's event data
        // after the handler returns.
        host->push(ServiceControl{ServiceControl::Kind::SessionChange, eventType, notice ? notice->dwSessionId : 0});
        return NO_ERROR;
      }
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void push(ServiceControl c) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(c);
    }
    cv_.notify_all();
  }

  // The caller holds mu_. Controls are accepted only in Running, so the manager does not deliver a
  // stop while the service is still starting or already stopping.
  common::Status reportLocked(ServiceState state, int exitCode) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwControlsAccepted = 0;
    status_.dwWaitHint = 0;
    switch (state) {
      case ServiceState::StartPending:
        status_.dwCurrentState = SERVICE_START_PENDING;
        status_.dwWaitHint = 10000;
        break;
      case ServiceState::Running:
        status_.dwCurrentState = SERVICE_RUNNING;
        status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
        break;
      case ServiceState::StopPending:
        status_.dwCurrentState = SERVICE_STOP_PENDING;
        status_.dwWaitHint = 15000;
        break;
      case ServiceState::Stopped:
      case ServiceState::Other: status_.dwCurrentState = SERVICE_STOPPED; break;
    }
    const bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
    // A growing check point tells the manager that a pending step is still moving. Two
    // StartPending reports give 1 and 2, Running sets 0, and the next StopPending starts at 1
    // again.
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    // A non-zero code travels in the service-specific field: 3 is reported as
    // ERROR_SERVICE_SPECIFIC_ERROR with 3 beside it, while 0 is a normal end.
    status_.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    if (!SetServiceStatus(handle_, &status_)) return common::fail("SetServiceStatus failed");
    return {};
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  SERVICE_STATUS status_{};
  std::deque<ServiceControl> queue_;
};

// The dispatcher passes no context to serviceMain, so the function reaches it through this
// pointer. It refers to RunService's argument, which stays alive because the dispatcher call
// blocks until the service has stopped.
const std::function<int(ServiceHost&)>* gExecute = nullptr;

void WINAPI serviceMain(DWORD, LPWSTR*) {
  WinServiceHost host;
  if (!host.registerHandler()) return;
  // Stays 1 if execute throws, so an exception is reported as a failure and does not escape into
  // the system's calling code.
  int code = 1;
  try {
    code = (*gExecute)(host);
  } catch (...) {
  }
  // After this report the manager calls the handler no more.
  host.stopped(code);
}

}  // namespace

int RunService(const std::function<int(ServiceHost&)>& execute) {
  gExecute = &execute;
  wchar_t name[] = L"CorvaneService";
  SERVICE_TABLE_ENTRYW table[] = {{name, &serviceMain}, {nullptr, nullptr}};
  // Returns 0 whenever the dispatcher ran, whatever execute returned; that code goes to the
  // manager in the stopped report. Started from a console, the connection fails and the result is
  // 2; other failures give 1.
  if (StartServiceCtrlDispatcherW(table)) return 0;
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNotAServiceLine.size()), kNotAServiceLine.data());
    return 2;
  }
  return 1;
}

}  // namespace corvane::service
