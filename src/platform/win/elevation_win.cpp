// Elevation on Windows: the token's elevation and the "runas" verb.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "common/win/win_text.h"
#include "platform/elevation.h"
#include "platform/exe_path.h"
#include "platform/win/system_proc.h"

namespace corvane::platform {
namespace {

const win::SystemProc<decltype(&ShellExecuteExW)>& shellExecuteEx() {
  static const win::SystemProc<decltype(&ShellExecuteExW)> proc(L"shell32.dll", "ShellExecuteExW");
  return proc;
}

}  // namespace

// Any failure to open or read the token counts as not elevated.
bool detail::systemIsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// Runs this same program elevated with params and blocks until it ends, with no time limit, then
// returns its exit code. An error means the start or the reading of the code failed; a non-zero
// exit code is still a result.
common::Result<std::uint32_t> RunElevated(std::string_view params) {
  auto fn = shellExecuteEx().get();
  if (!fn) return std::unexpected(fn.error());
  auto exe = ReportedExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  // Named locals, because info keeps bare pointers into these strings until the call is done.
  const std::wstring file = exe->wstring();
  const std::wstring dir = exe->parent_path().wstring();
  const std::wstring parameters = common::win::widen(params);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS makes the shell hand back the process handle, which is needed for the wait
  // below and is ours to close.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = dir.c_str();
  info.nShow = SW_HIDE;
  if (!(*fn)(&info)) return common::fail(elevationError(GetLastError()));
  if (!info.hProcess) return common::fail("no process");
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  BOOL got = GetExitCodeProcess(info.hProcess, &code);
  // Read before CloseHandle, which may overwrite the last error.
  DWORD err = got ? 0 : GetLastError();
  CloseHandle(info.hProcess);
  if (!got) return common::fail(elevationError(err));
  return static_cast<std::uint32_t>(code);
}

// Unlike RunElevated it does not wait: success means only that the new process was started. This
// process keeps running, and its id is passed along in --wait-parent.
common::Status RestartAsAdmin() {
  auto fn = shellExecuteEx().get();
  if (!fn) return std::unexpected(fn.error());
  auto exe = ReportedExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  const std::wstring file = exe->wstring();
  const std::wstring parameters = L"--wait-parent=" + std::to_wstring(GetCurrentProcessId());
  std::wstring cwd;
  // The first call returns the size with the terminator, the second the length without it: for
  // C:\App 7, then 6. If the directory became longer in between, got is not below n, and cwd is
  // emptied so that a null directory is passed.
  if (DWORD n = GetCurrentDirectoryW(0, nullptr); n > 0) {
    cwd.resize(n);
    DWORD got = GetCurrentDirectoryW(n, cwd.data());
    cwd.resize(got < n ? got : 0);
  }

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = cwd.empty() ? nullptr : cwd.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!(*fn)(&info)) {
    // Saved at once, since building the error text may change the last error.
    DWORD err = GetLastError();
    return common::fail(common::win::errorText(err), "win32:" + std::to_string(err));
  }
  return common::ok();
}

}  // namespace corvane::platform
