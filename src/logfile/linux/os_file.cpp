/*
 * Creates log files and folders through POSIX calls. The descriptor is kept in handle_, and
 * createNew closes one still held before it opens the next, so an object owns at most one. write
 * and close do nothing while no file is open.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "logfile/os_file.h"

namespace corvane::logfile {

AppendFile::Open AppendFile::createNew(const std::filesystem::path& p) {
  close();
  int fd;
  do {
    // O_EXCL joins the existence check and the creation in one step, so of two processes racing
    // for a name just one gets Ok.
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? Open::Exists : Open::Failed;
  handle_ = fd;
  return Open::Ok;
}

bool AppendFile::write(std::string_view data) {
  if (!isOpen()) return false;
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write is no error: after 10 of 30 bytes the loop goes on with the other 20.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void AppendFile::close() {
  if (!isOpen()) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

bool createFolders(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The root and the empty part after a trailing slash need no mkdir: "/a/b/" makes /a and /a/b.
    if (partial == partial.root_path() || partial.filename().empty()) continue;
    // EEXIST also covers a plain file in the way, so the last is_directory check decides.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace corvane::logfile
