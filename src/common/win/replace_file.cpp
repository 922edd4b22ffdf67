// The replacing rename on Windows: the source is flushed to disk, then
// MoveFileExW replaces the target, writing through before it returns.
#include <windows.h>

#include "common/files.h"
#include "common/win/os_error.h"
#include "common/win/win_text.h"

namespace corvane::common {

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    detail::FileHandle h(CreateFileW(from.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(detail::pathError("open", from, GetLastError()));
    if (!FlushFileBuffers(h.get())) return fail(detail::pathError("sync", from, GetLastError()));
  }
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    std::string code = detail::isNotFound(err) ? std::string(kNotExistCode) : "win32:" + std::to_string(err);
    return fail(
        Error("rename " + pathToUtf8(from) + " " + pathToUtf8(to) + ": " + win::errorText(err), std::move(code)));
  }
  return ok();
}

}  // namespace corvane::common
