#pragma once
// Files: UTF-8 paths, atomic replacing writes, a recursive delete that
// never follows links.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common {

// Code of the error when the file or folder is missing (ENOENT,
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND): err.is(kNotExistCode).
inline constexpr char kNotExistCode[] = "not-exist";

// Paths are built from UTF-8 through std::u8string so that Windows gets the
// right wide path.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& p);

// Codes of the errors of readDataFile for a file that is no regular file,
// and for one above the size limit.
inline constexpr char kNotRegularCode[] = "not-regular";
inline constexpr char kTooLargeCode[] = "too-large";
// Code of the error when another process (or another owner in this one)
// holds a folder lock.
inline constexpr char kLockedCode[] = "locked";

[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& p);
// Reads a data file of the program: a regular file (a link to one is
// followed) of at most maxBytes bytes. A FIFO, a device or a folder is
// refused at once (kNotRegularCode), a longer file too (kTooLargeCode), and a
// link whose target is missing is an error of its own: only a missing path
// itself carries kNotExistCode.
[[nodiscard]] Result<std::string> readDataFile(const std::filesystem::path& p, std::size_t maxBytes);
// Plain write in place (truncating).
[[nodiscard]] Status writeFile(const std::filesystem::path& p, std::string_view data, int mode = 0644);
// Creates p with data; p must not exist. Whatever is at that name already,
// a symbolic link or junction included (even one that leads nowhere), is an
// error and is left alone: the write never goes through a link.
[[nodiscard]] Status writeNewFile(const std::filesystem::path& p, std::string_view data, int mode = 0644);

// Writes data to a temporary file beside the target (atomicTempPath: its
// name is this writer's alone, so a rename can only publish the writer's own
// complete file), flushes it to disk and renames it over the target; on any
// failure the temporary is removed and the target is left as it was. When
// the target is a symbolic link, the file it leads to is replaced, with the
// temporary in that file's folder, and the link stays. mode applies on
// POSIX (0600 for secrets).
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& target, std::string_view data, int mode = 0644,
                                     std::string_view tmpSuffix = ".tmp");
// Takes the next piece of a file being written; an error ends the write.
using FileSink = std::function<Status(std::string_view)>;
// Hands all of a file's bytes to the sink, in order.
using FileProducer = std::function<Status(const FileSink&)>;
// writeFileAtomic of bytes made piece by piece, so that a large file is
// never held whole in memory: the same temporary, flush and rename. When
// produce fails, the target stays as it was and the error is returned.
[[nodiscard]] Status writeFileAtomicStreamed(const std::filesystem::path& target, const FileProducer& produce,
                                             int mode = 0644, std::string_view tmpSuffix = ".tmp");
// The temporary file that writeFileAtomic of this thread uses for a target
// that is no link: "<target><tmpSuffix>.<writerTag>".
std::filesystem::path atomicTempPath(const std::filesystem::path& target, std::string_view tmpSuffix = ".tmp");
// The path with every symbolic link at its end followed (a missing final
// target is fine: its path is returned); a loop is an error.
[[nodiscard]] Result<std::filesystem::path> followLinks(const std::filesystem::path& p);

// An exclusive lock on a folder, held while the object lives: an OS lock on
// a file inside it (flock on Linux, LockFileEx on Windows), so the system
// drops it when the process ends however it ends, and a crash never blocks
// the next start. Not inherited by child processes.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  bool held() const { return handle_ != kNone; }

 private:
  friend Result<FolderLock> lockFolder(const std::filesystem::path& dir, std::string_view fileName);
  static constexpr std::intptr_t kNone = -1;
  void release() noexcept;
  std::intptr_t handle_ = kNone;  // a descriptor or a HANDLE
};

// Takes the lock of dir through the file fileName in it (created when
// missing). Held elsewhere, even by another FolderLock of this process:
// an error with kLockedCode at once, never a wait.
[[nodiscard]] Result<FolderLock> lockFolder(const std::filesystem::path& dir, std::string_view fileName);

// Renames from over to, replacing to (rename(2); MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows).
[[nodiscard]] Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes p and everything below it; symbolic links (and junctions) are
// removed themselves, never followed. A missing path is not an error.
[[nodiscard]] Status removeAll(const std::filesystem::path& p);

}  // namespace corvane::common
