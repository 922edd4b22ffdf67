// The service under the Linux service-manager stand-in.
#include <cstdio>

#include "service/linux/standin_manager.h"
#include "service/service_host.h"

namespace corvane::service {

int RunService(const std::function<int(ServiceHost&)>& execute) {
  auto svc = StandinService::attach();
  if (!svc) {
    if (svc.error().is(StandinService::kNotAServiceCode)) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kNotAServiceLine.size()), kNotAServiceLine.data());
      return 2;
    }
    std::fprintf(stderr, "%s\n", svc.error().message().c_str());
    return 1;
  }
  // The stand-in reports the stop when the service object goes.
  return execute(**svc);
}

}  // namespace corvane::service
