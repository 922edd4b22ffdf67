#pragma once
// A lock on a file shared by processes: held while the object lives. Other
// processes, and other locks of this process on the same file, wait for it.

#include <cstdint>
#include <filesystem>
#include <utility>

#include "common/error.h"

namespace corvane::platform {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens (create: creating it, mode 0600) the lock file and waits for the
  // lock. A missing file without create is an error with
  // common::kNotExistCode.
  [[nodiscard]] static common::Result<FileLock> acquire(const std::filesystem::path& file, Mode mode, bool create);

  FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = std::exchange(o.handle_, kNone);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  // A file descriptor on Linux, a HANDLE on Windows.
  std::intptr_t handle_ = kNone;
};

}  // namespace corvane::platform
