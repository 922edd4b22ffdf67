// The program's own path on Windows.
#include <windows.h>

#include <string>
#include <vector>

#include "common/win/win_text.h"
#include "platform/exe_path.h"

namespace corvane::platform {

// A return equal to the buffer size means the path was cut, so only a smaller n is accepted. The
// buffer doubles from 260 characters (260, 520, 1040 and so on); the seventh doubling gives 33280,
// and a path that fills even that is an error.
common::Result<std::filesystem::path> ReportedExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return common::fail(common::win::lastError("GetModuleFileNameW"));
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return common::fail("GetModuleFileNameW: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

common::Result<std::filesystem::path> ExecutablePath() {
  auto reported = ReportedExecutablePath();
  if (!reported) return reported;
  // Opening follows links, so the handle stands for the real file. Zero access is enough to ask
  // for its name; if the open fails, the reported path is the answer.
  HANDLE h = CreateFileW(reported->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return reported;
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // When too small, the call returns the size it needs; on success, the length without the
  // terminator.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return reported;
  std::string resolved = withoutExtendedPrefix(common::win::narrow(std::wstring_view(buf.data(), n)));
  return std::filesystem::path(common::win::widen(resolved));
}

}  // namespace corvane::platform
