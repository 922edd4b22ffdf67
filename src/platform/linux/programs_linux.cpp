// Running programs on Linux: the executables of the processes in /proc that
// this user may look at.
#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "platform/programs.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

std::string exeOf(std::uint32_t pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace

common::Result<std::vector<RunningProgram>> RunningPrograms() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return common::fail("list processes: " + ec.message());
  std::vector<ProcessEntry> processes;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    auto parsed = common::parseUint(entry.path().filename().string(), 10, 32);
    if (!parsed.ok()) continue;
    const auto pid = static_cast<std::uint32_t>(parsed.value);
    // Kernel threads and other users' processes have no readable
    // executable, and so no name to list.
    std::string exe = exeOf(pid);
    if (exe.empty()) continue;
    processes.push_back({pid, fs::path(exe).filename().string()});
  }
  if (ec) return common::fail("list processes: " + ec.message());
  return runningProgramsFrom(processes, exeOf, false);
}

}  // namespace corvane::platform
