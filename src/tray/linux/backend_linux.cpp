// Linux: no tray. The desktop indicators that exist there cannot tell a
// left click from a right one nor show a tooltip, and would need the
// window's GTK loop rather than a loop of their own; the main window is
// reached through the program itself instead.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/files.h"
#include "tray/backend.h"

namespace corvane::tray {

std::unique_ptr<Backend> systemBackend() { return nullptr; }

common::Result<std::filesystem::path> iconFileDir() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return common::fail("temporary folder: " + ec.message());
  // The temporary folder is shared: icon files go to a folder of this
  // user's alone, so that nobody plants a file under an icon's name.
  const std::filesystem::path dir = tmp / ("corvane-tray-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::fail("mkdir " + common::pathToUtf8(dir) + ": " + std::generic_category().message(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return common::fail("icon folder " + common::pathToUtf8(dir) + " is not the user's own");
  }
  return dir;
}

}  // namespace corvane::tray
