// CorvaneService: runs the sing-box core for Corvane's users in TUN mode and
// starts Corvane when they log on. It runs only under the service manager.
#include "common/files.h"
#include "common/version.h"
#include "platform/exe_path.h"
#include "platform/process.h"
#include "service/execute.h"
#include "service/install.h"
#include "service/service_host.h"
#include "service/sessions.h"

int main() {
  using namespace corvane;
  platform::ignoreBrokenPipe();
  return service::RunService([](service::ServiceHost& host) {
    // The service folder is the one the service runs from.
    auto exe = platform::ExecutablePath();
    service::ExecuteOptions opts;
    opts.server.version = std::string(kVersion);
    opts.server.dir = exe ? exe->parent_path() : service::Dir();
    opts.server.sessions = service::defaultSessionProvider();
    return service::Execute(host, std::move(opts));
  });
}
