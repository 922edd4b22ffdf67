// The Linux choices of the service's platform pieces: the stand-in service
// manager and its socket, the service folder and the user's SID.
#include <unistd.h>

#include <cstdlib>

#include "common/files.h"
#include "service/install.h"
#include "service/linux/standin_manager.h"
#include "service/linux/unix_socket.h"
#include "service/protocol.h"

namespace corvane::service {

std::shared_ptr<Transport> defaultTransport() {
  return std::make_shared<UnixTransport>(standinPipePath(standinRoot(), kServiceName));
}

std::shared_ptr<ServiceManager> defaultServiceManager() {
  return std::make_shared<StandinManager>(standinRoot(), std::string(kServiceName));
}

std::filesystem::path Dir() {
  const char* programFiles = std::getenv("ProgramFiles");
  std::filesystem::path base = programFiles && *programFiles ? common::pathFromUtf8(programFiles) : "/opt";
  return base / "Corvane Service";
}

common::Result<std::string> CurrentUserSID() { return sidOfUid(::getuid()); }

}  // namespace corvane::service
