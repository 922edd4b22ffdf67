// The program's own path on Linux: /proc/self/exe.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "platform/exe_path.h"

namespace corvane::platform {

common::Result<std::filesystem::path> ReportedExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail("executable path: " + ec.message());
  return p;
}

common::Result<std::filesystem::path> ExecutablePath() {
  auto reported = ReportedExecutablePath();
  if (!reported) return reported;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(*reported, ec);
  // Resolving fails when the file was deleted or replaced while running, as the kernel then adds "
  // (deleted)" to the link's text; the reported path is returned instead of an error.
  if (ec) return reported;
  return resolved;
}

}  // namespace corvane::platform
