/*
 * Finds the user's data folder from the environment, with the password database as the last resort
 * for the home folder. Values that are unset or not absolute are passed over, and the folder is
 * neither created nor checked for existence.
 */
#include "platform/linux/data_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvane::platform::detail {
namespace {

common::Result<std::filesystem::path> homeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int err = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
  // pw_dir points into buf, so the path must be copied out before returning.
  if (err == 0 && found && found->pw_dir && found->pw_dir[0] == '/') return std::filesystem::path(found->pw_dir);
  return common::fail("cannot find the home folder");
}

}  // namespace

common::Result<std::filesystem::path> corvaneDataHome() {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data = xdg;
  } else {
    auto home = homeFolder();
    if (!home) return std::unexpected(home.error());
    data = *home / ".local" / "share";
  }
  return data / "corvane";
}

}  // namespace corvane::platform::detail
