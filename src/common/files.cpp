// Portable half of common/files.h; the system calls are in linux/ and win/.
#include "common/files.h"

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

Result<std::string> readFile(const std::filesystem::path& p) { return detail::readWhole(p); }

Status writeFile(const std::filesystem::path& p, std::string_view data, int mode) {
  return detail::writeWhole(p, data, mode, /*exclusive=*/false, /*durable=*/false);
}

Status writeFileAtomic(const std::filesystem::path& target, std::string_view data, int mode,
                       std::string_view tmpSuffix) {
  std::filesystem::path tmp = target;
  tmp += pathFromUtf8(tmpSuffix);
  // A temporary left by a crash is ours to replace; a folder of that name
  // is not, and makes the write fail before the target is touched.
  if (auto st = detail::removeFileIfExists(tmp); !st) return st;
  // The clean-ups below report nothing of their own: the error that made
  // the write fail is the one the caller needs.
  if (auto st = detail::writeWhole(tmp, data, mode, /*exclusive=*/true, /*durable=*/true); !st) {
    // A file that appeared between the removal and the exclusive create is
    // someone else's; anything else here is our own half-written file.
    if (!st.error().is(detail::kExistsCode)) (void)detail::removeFileIfExists(tmp);
    return st;
  }
  if (auto st = replaceFile(tmp, target); !st) {
    (void)detail::removeFileIfExists(tmp);
    return st;
  }
  return ok();
}

}  // namespace corvane::common
