// Desktop facts on Windows.
#include <windows.h>

#include "platform/desktop.h"
#include "platform/win/system_proc.h"

namespace corvane::platform {

// Counts the uptime back from the current wall clock, so two calls can differ slightly, and a
// clock change moves the result.
common::SysTime BootTime() {
  auto since = std::chrono::milliseconds(GetTickCount64());
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

bool TaskbarReady() {
  using FindFn = HWND(WINAPI*)(LPCWSTR, LPCWSTR);
  using SendFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);
  static const win::SystemProc<FindFn> findWindow(L"user32.dll", "FindWindowW");
  static const win::SystemProc<SendFn> sendTimeout(L"user32.dll", "SendMessageTimeoutW");
  auto find = findWindow.get();
  auto send = sendTimeout.get();
  if (!find || !send) return false;
  HWND tray = (*find)(L"Shell_TrayWnd", nullptr);
  if (!tray) return false;
  DWORD_PTR result = 0;
  // WM_NULL does nothing, so a reply only proves that the taskbar's thread is handling messages.
  // Zero means it hung or gave no answer within 1000 ms.
  return (*send)(tray, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result) != 0;
}

}  // namespace corvane::platform
