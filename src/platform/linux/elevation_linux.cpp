// Elevation on Linux: root is the elevated user; the stand-in of the
// elevation prompt runs the executable directly.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "platform/elevation.h"
#include "platform/exe_path.h"
#include "platform/process.h"

extern char** environ;

namespace corvane::platform {
namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Starts exe with args in dir; its process id.
common::Result<pid_t> spawnSelf(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                const std::filesystem::path& dir) {
  std::vector<std::string> argv;
  argv.push_back(exe.string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  // The pointers refer into argv's strings, so argv must be complete before this loop and stay
  // unchanged until the spawn; growing it could move them.
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder changes in the child only; an empty dir leaves it in the caller's folder.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence err is what gets reported
  // below.
  int err = posix_spawn(&pid, exe.c_str(), &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return common::fail("exec: " + common::pathToUtf8(exe) + ": " + errnoText(err));
  return pid;
}

}  // namespace

// The effective user id counts, so a set-user-ID root program is elevated too.
bool detail::systemIsElevated() { return ::geteuid() == 0; }

common::Result<std::uint32_t> RunElevated(std::string_view params) {
  auto exe = ReportedExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  auto pid = spawnSelf(*exe, splitWindowsCommandLine(params), exe->parent_path());
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  // A signal handled during the wait interrupts it with EINTR, and the child still has to be
  // reaped, so the wait starts over.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return common::fail("wait: " + errnoText(errno));
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // With no option flags waitpid reports only ended children, so one that did not exit was killed
  // by a signal.
  return common::fail("signal: " + std::to_string(WTERMSIG(status)));
}

common::Status RestartAsAdmin() {
  auto exe = ReportedExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // The new copy outlives this one, which quits next; init reaps it.
  auto pid = spawnSelf(*exe, {"--wait-parent=" + std::to_string(::getpid())}, ec ? std::filesystem::path() : cwd);
  if (!pid) return std::unexpected(pid.error());
  return common::ok();
}

}  // namespace corvane::platform
