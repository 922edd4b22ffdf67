/*
 * Opens a file, optionally creating it with owner-only access, and blocks until flock grants a
 * shared or exclusive lock on it; closing the descriptor in release gives the lock up.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "platform/file_lock.h"

namespace corvane::platform {

common::Result<FileLock> FileLock::acquire(const std::filesystem::path& file, Mode mode, bool create) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) {
    int err = errno;
    return common::fail("open " + common::pathToUtf8(file) + ": " + std::generic_category().message(err),
                        err == ENOENT ? std::string(common::kNotExistCode) : "errno:" + std::to_string(err));
  }
  FileLock lock(fd);
  while (::flock(fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      return common::fail("lock " + common::pathToUtf8(file) + ": " + std::generic_category().message(errno));
    }
  }
  return lock;
}

void FileLock::release() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  // Clearing the handle makes a second release harmless.
  handle_ = kNone;
}

}  // namespace corvane::platform
