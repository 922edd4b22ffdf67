/*
 * Locks a whole file through an open handle that the lock object carries until release closes it.
 * acquire opens the file first, creating it only on request, and reports a missing file or folder
 * under its own code. release then sets the handle to kNone, so a second call does nothing.
 */
#include <windows.h>

#include "common/files.h"
#include "common/win/win_text.h"
#include "platform/file_lock.h"

namespace corvane::platform {

common::Result<FileLock> FileLock::acquire(const std::filesystem::path& file, Mode mode, bool create) {
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return common::fail("open " + common::pathToUtf8(file) + ": " + common::win::errorText(err),
                        missing ? std::string(common::kNotExistCode) : "win32:" + std::to_string(err));
  }
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED ov{};
  // Without a fail-at-once flag this waits for conflicting holders. Offset zero with the largest
  // length covers even an empty file.
  if (!LockFileEx(h, mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &ov)) {
    return common::fail(common::win::lastError("lock " + common::pathToUtf8(file)));
  }
  return lock;
}

void FileLock::release() {
  // Closing the handle releases its lock.
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

}  // namespace corvane::platform
