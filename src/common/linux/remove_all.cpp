// Recursive delete on POSIX. Works through directory descriptors with
// O_NOFOLLOW so that a link (even one swapped in while we work) is removed
// itself and never entered.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/linux/os_error.h"

namespace corvane::common {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void keepFirst(Status& first, Status st) {
  if (first && !st) first = std::move(st);
}

// Lists the names in the directory open as dirfd (dirfd stays open).
[[nodiscard]] Result<std::vector<std::string>> listNames(int dirfd, const std::filesystem::path& shown) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(detail::pathError("open", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int err = errno;
    ::close(dup);
    return std::unexpected(detail::pathError("open", shown, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(detail::pathError("readdir", shown, err));
  return names;
}

[[nodiscard]] Status removeContents(int dirfd, const std::filesystem::path& shown);

// Removes the entry name of the directory dirfd, recursing into real
// directories only.
[[nodiscard]] Status removeEntry(int dirfd, const std::string& name, const std::filesystem::path& shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail(detail::pathError("lstat", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirfd, name.c_str(), kDirFlags);
    if (fd >= 0) {
      Status inner = removeContents(fd, shown);
      ::close(fd);
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        Status st2 = fail(detail::pathError("unlinkat", shown, errno));
        return inner ? st2 : inner;
      }
      return inner;
    }
    if (errno == ENOENT) return ok();
    // Swapped for a link or a file since fstatat: remove it as it is now.
    if (errno != ELOOP && errno != ENOTDIR) return fail(detail::pathError("open", shown, errno));
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(detail::pathError("unlinkat", shown, errno));
  }
  return ok();
}

// Removes everything inside the directory dirfd. Like Go's RemoveAll it
// goes on after a failure and reports the first one.
[[nodiscard]] Status removeContents(int dirfd, const std::filesystem::path& shown) {
  auto names = listNames(dirfd, shown);
  if (!names) return std::unexpected(names.error());
  Status first = ok();
  for (const auto& name : *names) keepFirst(first, removeEntry(dirfd, name, shown / name));
  return first;
}

}  // namespace

Status removeAll(const std::filesystem::path& path) {
  // Work on the last name inside its parent, as Go does: "link/" must
  // remove the link, not what the trailing slash would resolve to.
  std::filesystem::path p = path;
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (p.empty()) return ok();
  std::string name = p.filename().native();
  if (name.empty()) return fail(detail::pathError("RemoveAll", path, EINVAL));  // the root
  if (name == "." || name == "..") return fail(detail::pathError("RemoveAll", path, EINVAL));
  std::filesystem::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT) return ok();
    return fail(detail::pathError("open", parent, errno));
  }
  Status st = removeEntry(parentFd, name, p);
  ::close(parentFd);
  return st;
}

}  // namespace corvane::common
