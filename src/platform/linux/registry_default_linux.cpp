// The process's registry on Linux: the JSON stand-in in the user's data
// folder.
#include <cstdlib>

#include "platform/linux/data_home.h"
#include "platform/registry.h"

namespace corvane::platform {

common::Result<std::filesystem::path> JsonFileRegistry::defaultFolder() {
  if (const char* dir = std::getenv("CORVANE_REGISTRY_DIR"); dir && dir[0] == '/') return std::filesystem::path(dir);
  auto data = detail::corvaneDataHome();
  if (!data) return common::fail(common::Error("registry: " + data.error().message(), data.error()));
  return *data / "registry";
}

Registry& systemRegistry() {
  // The folder is found once; when that fails the registry lives in a
  // folder that cannot be made, so every use reports the problem.
  static JsonFileRegistry registry([] {
    auto folder = JsonFileRegistry::defaultFolder();
    return folder ? *folder : std::filesystem::path("/nonexistent/corvane-registry");
  }());
  return registry;
}

}  // namespace corvane::platform
