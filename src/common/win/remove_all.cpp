// Recursive delete on Windows. Reparse points (symbolic links, junctions,
// mount points) are removed themselves and never entered.
#include <windows.h>

#include <string>

#include "common/files.h"
#include "common/win/os_error.h"

namespace corvane::common {
namespace {

void keepFirst(Status& first, Status st) {
  if (first && !st) first = std::move(st);
}

void clearReadOnly(const std::filesystem::path& p, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
}

[[nodiscard]] Status removeDirectory(const std::filesystem::path& p, DWORD attrs) {
  clearReadOnly(p, attrs);
  if (!RemoveDirectoryW(p.c_str())) {
    DWORD err = GetLastError();
    if (!detail::isNotFound(err)) return fail(detail::pathError("remove", p, err));
  }
  return ok();
}

[[nodiscard]] Status removeTree(const std::filesystem::path& p) {
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (detail::isNotFound(err)) return ok();
    return fail(detail::pathError("stat", p, err));
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return removeDirectory(p, attrs);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    clearReadOnly(p, attrs);
    if (!DeleteFileW(p.c_str())) {
      DWORD err = GetLastError();
      if (!detail::isNotFound(err)) return fail(detail::pathError("remove", p, err));
    }
    return ok();
  }

  // A real folder: remove what is inside, going on after a failure and
  // reporting the first one, as Go's RemoveAll does.
  Status first = ok();
  std::wstring pattern = p.native();
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return fail(detail::pathError("open", p, err));
  } else {
    do {
      std::wstring_view name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      keepFirst(first, removeTree(p / std::filesystem::path(std::wstring(name))));
    } while (FindNextFileW(find, &fd));
    DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) keepFirst(first, fail(detail::pathError("readdir", p, err)));
  }
  keepFirst(first, removeDirectory(p, attrs));
  return first;
}

}  // namespace

Status removeAll(const std::filesystem::path& p) {
  if (p.empty()) return ok();
  // Windows would take "dir\." for dir itself and remove it; as on Linux,
  // a path ending in a dot element is refused.
  const std::wstring last = p.filename().native();
  if (last == L"." || last == L"..") return fail(detail::pathError("RemoveAll", p, ERROR_INVALID_PARAMETER));
  return removeTree(p);
}

}  // namespace corvane::common
