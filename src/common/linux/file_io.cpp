// POSIX file reading and writing behind common/files.h.
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <string>

#include "common/linux/unique_fd.h"

#include "common/linux/os_error.h"

namespace corvane::common::detail {
namespace {

// Restarts an open that a signal interrupted; any other failure returns -1 with errno intact for
// the caller. The mode matters only when flags include O_CREAT.
int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::string> readWhole(const std::filesystem::path& p, std::size_t maxBytes, bool regularOnly) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, forever.
  UniqueFd fd(openRetry(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (regularOnly ? O_NONBLOCK : 0)));
  if (fd.get() < 0) {
    // Saved at once, because the lstat below can overwrite errno.
    const int err = errno;
    struct stat link {};
    if (regularOnly && err == ENOENT && ::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // The name is there; only its target is missing.
      return fail("open " + pathToUtf8(p) + ": symbolic link to a missing file");
    }
    return std::unexpected(pathError("open", p, err));
  }
  // Checks the open descriptor rather than the path, so the type and size belong to the very file
  // being read, even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("stat", p, errno));
  if (regularOnly && !S_ISREG(st.st_mode))
    return fail(Error("read " + pathToUtf8(p) + ": not a regular file", kNotRegularCode));
  auto tooLarge = [&] {
    return fail(
        Error("read " + pathToUtf8(p) + ": file larger than " + std::to_string(maxBytes) + " bytes", kTooLargeCode));
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge();
  try {
    std::string out;
    // Only a hint: a regular file that reports size 0, as many under /proc do, is still read to
    // its end by the loop.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // out never exceeds maxBytes, so the subtraction below cannot wrap. With a limit of 10 and 8
    // bytes held, a read of 2 is kept and a read of 3 fails.
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(pathError("read", p, errno));
      }
      if (n == 0) break;
      // A file that grows while it is read is held to the same limit.
      if (static_cast<std::size_t>(n) > maxBytes - out.size()) return tooLarge();
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("read " + pathToUtf8(p) + ": out of memory");
  }
}

std::string writerTag() { return std::to_string(::getpid()) + "-" + std::to_string(::gettid()); }

// With exclusive, an existing file makes the open fail; otherwise it is emptied first. A later
// failure leaves the partly written file in place, so cleanup falls to the caller.
Status writeStream(const std::filesystem::path& p, const FileProducer& produce, int mode, bool exclusive,
                   bool durable) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(openRetry(p.c_str(), flags, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(pathError("open", p, errno));
  // write may accept only part of the data: if 4 of 10 bytes go out, the next pass sends the
  // remaining 6. The lambda borrows fd, so produce must not keep it after returning.
  auto sink = [&](std::string_view data) -> Status {
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(pathError("write", p, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  };
  if (auto st = produce(sink); !st) return st;
  if (durable && ::fsync(fd.get()) != 0) return fail(pathError("sync", p, errno));
  // Closed explicitly because some file systems report a delayed write error only here.
  if (fd.close() != 0) return fail(pathError("close", p, errno));
  return ok();
}

// lstat does not follow links, so a symbolic link is itself removed, dangling or not, and its
// target stays.
Status removeFileIfExists(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(pathError("lstat", p, errno));
  }
  if (S_ISDIR(st.st_mode)) return fail(pathError("remove", p, EISDIR));
  // ENOENT here means another process removed the file after the lstat, which still gives the
  // wanted result.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", p, errno));
  return ok();
}

}  // namespace corvane::common::detail
