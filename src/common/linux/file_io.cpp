// POSIX file reading and writing behind common/files.h.
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/linux/unique_fd.h"

#include "common/linux/os_error.h"

namespace corvane::common::detail {
namespace {

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::string> readWhole(const std::filesystem::path& p) {
  UniqueFd fd(openRetry(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(pathError("open", p, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status writeWhole(const std::filesystem::path& p, std::string_view data, int mode, bool exclusive, bool durable) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(openRetry(p.c_str(), flags, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(pathError("open", p, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", p, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (durable && ::fsync(fd.get()) != 0) return fail(pathError("sync", p, errno));
  if (fd.close() != 0) return fail(pathError("close", p, errno));
  return ok();
}

Status removeFileIfExists(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(pathError("lstat", p, errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(pathError("remove", p, EISDIR));
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", p, errno));
  return ok();
}

}  // namespace corvane::common::detail
