// Portable half of common/files.h; the system calls are in linux/ and win/.
#include "common/files.h"

#include <limits>
#include <system_error>
#include <utility>

#include "common/file_io.h"
#include "common/utf8.h"

namespace corvane::common {

std::filesystem::path pathFromUtf8(std::string_view utf8) {
#ifdef _WIN32
  // Invalid UTF-8 becomes U+FFFD instead of an exception from the codecvt.
  std::u16string wide = toUtf16(utf8);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
#else
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#endif
}

std::string pathToUtf8(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  return fromUtf16(std::u16string(w.begin(), w.end()));
#else
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
#endif
}

// release() and lockFolder are the platform's (linux/, win/).
FolderLock::FolderLock(FolderLock&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::exchange(o.handle_, kNone);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

Result<std::string> readFile(const std::filesystem::path& p) {
  return detail::readWhole(p, std::numeric_limits<std::size_t>::max(), /*regularOnly=*/false);
}

Result<std::string> readDataFile(const std::filesystem::path& p, std::size_t maxBytes) {
  return detail::readWhole(p, maxBytes, /*regularOnly=*/true);
}

Status writeFile(const std::filesystem::path& p, std::string_view data, int mode) {
  return detail::writeWhole(p, data, mode, /*exclusive=*/false, /*durable=*/false);
}

Status writeNewFile(const std::filesystem::path& p, std::string_view data, int mode) {
  return detail::writeWhole(p, data, mode, /*exclusive=*/true, /*durable=*/false);
}

std::filesystem::path atomicTempPath(const std::filesystem::path& target, std::string_view tmpSuffix) {
  std::filesystem::path tmp = target;
  tmp += pathFromUtf8(std::string(tmpSuffix) + "." + detail::writerTag());
  return tmp;
}

Result<std::filesystem::path> followLinks(const std::filesystem::path& p) {
  // As many as the system itself follows before it gives up.
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = p;
  for (int i = 0; i <= kMaxLinks; ++i) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(at, ec);
    if (st.type() == std::filesystem::file_type::not_found) return at;
    if (ec) return fail("lstat " + pathToUtf8(at) + ": " + ec.message());
    if (!std::filesystem::is_symlink(st)) return at;
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return fail("readlink " + pathToUtf8(at) + ": " + ec.message());
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail("open " + pathToUtf8(p) + ": " +
              std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

Status writeFileAtomic(const std::filesystem::path& target, std::string_view data, int mode,
                       std::string_view tmpSuffix) {
  return writeFileAtomicStreamed(
      target, [data](const FileSink& sink) { return sink(data); }, mode, tmpSuffix);
}

Status writeFileAtomicStreamed(const std::filesystem::path& target, const FileProducer& produce, int mode,
                               std::string_view tmpSuffix) {
  // Through a link the file it leads to is replaced, in its own folder, so
  // that the link keeps working and the rename stays on one file system.
  auto resolved = followLinks(target);
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path tmp = atomicTempPath(*resolved, tmpSuffix);
  // The name is this writer's alone: what lies there was left by a crashed
  // writer of the same name. A folder of that name is not ours, and makes
  // the write fail before the target is touched.
  if (auto st = detail::removeFileIfExists(tmp); !st) return st;
  // The clean-ups below report nothing of their own: the error that made
  // the write fail is the one the caller needs.
  if (auto st = detail::writeStream(tmp, produce, mode, /*exclusive=*/true, /*durable=*/true); !st) {
    // A file that appeared between the removal and the exclusive create is
    // someone else's; anything else here is our own half-written file.
    if (!st.error().is(detail::kExistsCode)) (void)detail::removeFileIfExists(tmp);
    return st;
  }
  if (auto st = replaceFile(tmp, *resolved); !st) {
    (void)detail::removeFileIfExists(tmp);
    return st;
  }
  return ok();
}

}  // namespace corvane::common
