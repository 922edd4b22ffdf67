// The folder lock on Windows: LockFileEx on a file in the folder. Windows
// releases the lock when the handle closes, also when the process ends
// without closing it.
#include <windows.h>

#include <utility>

#include "common/files.h"
#include "common/win/os_error.h"

namespace corvane::common {

void FolderLock::release() noexcept {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

Result<FolderLock> lockFolder(const std::filesystem::path& dir, std::string_view fileName) {
  const std::filesystem::path p = dir / pathFromUtf8(fileName);
  // Not inheritable (no security attributes): a child (the core) must not
  // keep the lock alive. Sharing stays open so that the lock, not the
  // sharing mode, tells the second opener why it cannot go on.
  detail::FileHandle h(CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return std::unexpected(detail::pathError("open", p, GetLastError()));
  if (GetFileType(h.get()) != FILE_TYPE_DISK) {
    return fail(Error("lock " + pathToUtf8(p) + ": not a regular file", kNotRegularCode));
  }
  OVERLAPPED at{};
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION) {
      return fail(Error("lock " + pathToUtf8(p) + ": held by another process", kLockedCode));
    }
    return std::unexpected(detail::pathError("lock", p, err));
  }
  FolderLock lock;
  lock.handle_ = reinterpret_cast<std::intptr_t>(h.get());
  // The lock now owns the handle.
  (void)h.release();
  return lock;
}

}  // namespace corvane::common
