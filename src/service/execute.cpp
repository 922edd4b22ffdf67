#include "service/execute.h"

#include <thread>

#include "platform/desktop.h"

namespace corvane::service {

int Execute(ServiceHost& host, ExecuteOptions opts) {
  [[maybe_unused]] auto pending = host.report(ServiceState::StartPending);
  if (!opts.listen) opts.listen = listenPipe;
  if (!opts.uptime) {
    opts.uptime = [] { return common::systemClock().now() - platform::BootTime(); };
  }
  const std::string version = opts.server.version;
  auto server = Server::create(std::move(opts.server));
  server->log("service " + version + " started");

  auto listener = opts.listen(server->userSids());
  if (!listener) {
    server->log("listen: " + listener.error().message());
    return 1;
  }
  std::jthread acceptor([&] { server->serve(**listener); });
  if (opts.uptime() < kEarlyStart) server->startLaunchAll();
  if (auto s = host.report(ServiceState::Running); !s) server->log("report: " + s.error().message());

  for (;;) {
    auto control = host.next();
    // No control can come any more: the service ends as if stopped.
    if (!control || control->kind == ServiceControl::Kind::Stop || control->kind == ServiceControl::Kind::Shutdown) {
      break;
    }
    if (control->eventType == kSessionLogon) server->startLaunchAll();
  }
  [[maybe_unused]] auto stopping = host.report(ServiceState::StopPending);
  (*listener)->close();
  acceptor.join();
  server->stopCore();
  server->shutdown();
  return 0;
}

}  // namespace corvane::service
