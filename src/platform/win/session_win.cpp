// Session end on Windows: a hidden top-level window on a thread of its own
// receives WM_QUERYENDSESSION and WM_ENDSESSION.
#include <windows.h>

#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/session.h"
#include "platform/win/system_proc.h"

namespace corvane::platform {
namespace {

constexpr wchar_t kClassName[] = L"CorvaneSessionWatcher";

SessionEndLatch& latch() {
  static SessionEndLatch l;
  return l;
}

LRESULT CALLBACK watcherProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The callback runs here, before the answer, while Windows waits.
  if (endsSession(msg, wParam)) latch().fire();
  if (msg == WM_QUERYENDSESSION) return 1;
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void watch(std::stop_token stop) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = watcherProc;
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc)) return;
  HWND hwnd = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!hwnd) return;
  // At process exit the owner stops the thread: end the loop.
  const DWORD self = GetCurrentThreadId();
  std::stop_callback quit(stop, [self] { PostThreadMessageW(self, WM_QUIT, 0, 0); });
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  DestroyWindow(hwnd);
}

}  // namespace

void OnSessionEnd(std::function<void()> onEnd) {
  latch().set(std::move(onEnd));
  static std::once_flag started;
  std::call_once(started, [] {
    using SetShutdownFn = BOOL(WINAPI*)(DWORD, DWORD);
    static const win::SystemProc<SetShutdownFn> setShutdown(L"kernel32.dll", "SetProcessShutdownParameters");
    // Shut down among the first, so the proxy is off before others look.
    if (auto fn = setShutdown.get()) (*fn)(0x3FF, 0);
    static std::jthread thread(watch);
  });
}

}  // namespace corvane::platform
