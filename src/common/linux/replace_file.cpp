// The replacing rename on POSIX: rename(2), with the data and the directory
// entry flushed so that a power cut leaves the old or the new file whole.
#include <fcntl.h>
#include <unistd.h>

#include "common/files.h"
#include "common/linux/os_error.h"

namespace corvane::common {

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(detail::pathError("open", from, errno));
  int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (syncErr != 0) return fail(detail::pathError("sync", from, syncErr));

  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    // Go's *LinkError form: "rename <from> <to>: <reason>".
    std::string code = err == ENOENT ? std::string(kNotExistCode) : "errno:" + std::to_string(err);
    return fail(Error("rename " + pathToUtf8(from) + " " + pathToUtf8(to) + ": " + std::generic_category().message(err),
                      std::move(code)));
  }

  // The rename has happened; flushing its directory entry only narrows the
  // window of a power cut, and some file systems refuse fsync on folders.
  // Failing here would tell the caller the file was not replaced when it
  // was, so this step is best effort.
  std::filesystem::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

}  // namespace corvane::common
