// The folder lock on Linux: flock(2) on a file in the folder. The lock
// belongs to the open file description, so the kernel drops it when the
// last descriptor closes, also when the process is killed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "common/files.h"
#include "common/linux/os_error.h"
#include "common/linux/unique_fd.h"

namespace corvane::common {

void FolderLock::release() noexcept {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

Result<FolderLock> lockFolder(const std::filesystem::path& dir, std::string_view fileName) {
  const std::filesystem::path p = dir / pathFromUtf8(fileName);
  int raw;
  do {
    // Close-on-exec: a child (the core) must not keep the lock alive.
    raw = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return std::unexpected(detail::pathError("open", p, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(detail::pathError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("lock " + pathToUtf8(p) + ": not a regular file", kNotRegularCode));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return fail(Error("lock " + pathToUtf8(p) + ": held by another process", kLockedCode));
    return std::unexpected(detail::pathError("lock", p, err));
  }
  FolderLock lock;
  lock.handle_ = fd.release();
  return lock;
}

}  // namespace corvane::common
