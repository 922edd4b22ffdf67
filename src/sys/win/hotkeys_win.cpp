// The hotkey queue of the Windows build: the hotkey thread's own message
// queue, RegisterHotKey without a window, and the request message posted to
// the thread. The user32 entry points are looked up by name on first use; a
// missing one makes its step fail or do nothing.
#include <windows.h>

#include <atomic>

#include "platform/win/system_proc.h"
#include "sys/hotkeys.h"

namespace corvane::sys {
namespace {

using platform::win::SystemProc;

// Posted to the hotkey thread when requests wait.
constexpr UINT kRequestMessage = 0xCE42;

using RegisterHotKeyFn = BOOL(WINAPI*)(HWND, int, UINT, UINT);
using UnregisterHotKeyFn = BOOL(WINAPI*)(HWND, int);
using GetMessageFn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
using PeekMessageFn = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT, UINT);
using PostThreadMessageFn = BOOL(WINAPI*)(DWORD, UINT, WPARAM, LPARAM);

const SystemProc<RegisterHotKeyFn> registerHotKey(L"user32.dll", "RegisterHotKey");
const SystemProc<UnregisterHotKeyFn> unregisterHotKey(L"user32.dll", "UnregisterHotKey");
const SystemProc<GetMessageFn> getMessage(L"user32.dll", "GetMessageW");
const SystemProc<PeekMessageFn> peekMessage(L"user32.dll", "PeekMessageW");
const SystemProc<PostThreadMessageFn> postThreadMessage(L"user32.dll", "PostThreadMessageW");

class WinQueue final : public HotkeyQueue {
 public:
  void open() override {
    thread_.store(GetCurrentThreadId());
    // Makes the thread's message queue, so a post that follows is kept.
    if (auto peek = peekMessage.get()) {
      MSG m;
      (*peek)(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    }
  }

  bool registerKey(int id, std::uint32_t mods, std::uint32_t key) override {
    auto reg = registerHotKey.get();
    return reg && (*reg)(nullptr, id, mods, key);
  }

  void unregisterKey(int id) override {
    if (auto unreg = unregisterHotKey.get()) (*unreg)(nullptr, id);
  }

  Message next() override {
    auto get = getMessage.get();
    if (!get) return {};
    for (;;) {
      MSG m;
      if ((*get)(&m, nullptr, 0, 0) <= 0) return {};
      if (m.message == WM_HOTKEY) return {Message::Kind::Hotkey, static_cast<int>(m.wParam)};
      if (m.message == kRequestMessage) return {Message::Kind::Wake, 0};
    }
  }

  bool wake() override { return post(kRequestMessage); }
  void quit() override { (void)post(WM_QUIT); }

 private:
  bool post(UINT message) {
    auto post = postThreadMessage.get();
    return post && (*post)(thread_.load(), message, 0, 0);
  }
  std::atomic<DWORD> thread_{0};
};

}  // namespace

std::unique_ptr<HotkeyQueue> systemHotkeyQueue() { return std::make_unique<WinQueue>(); }

}  // namespace corvane::sys
