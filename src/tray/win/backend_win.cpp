// The notification-area icon on Windows: a hidden window of the class
// "SystrayClass" whose procedure hands the icon's messages to the library,
// Shell_NotifyIconW for the icon and plain Win32 pop-up menus.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "common/files.h"
#include "common/system_error_text.h"
#include "common/utf8.h"
#include "tray/backend.h"

namespace corvane::tray {
namespace {

constexpr wchar_t kClassName[] = L"SystrayClass";
constexpr UINT kIconId = 100;
constexpr UINT kCallbackMessage = WM_USER + 1;

// The code is read first, because building the text could make other system calls that replace it.
// For the same reason callers use this before any cleanup.
common::Error lastError(const char* what) {
  const DWORD code = GetLastError();
  return common::Error(std::string(what) + ": " + common::systemErrorText(code));
}

// wchar_t is 16 bits wide on Windows, so the UTF-16 units copy over one for one, surrogate pairs
// included.
std::wstring wide(std::string_view utf8) {
  const std::u16string u = common::toUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

class WinBackend final : public Backend {
 public:
  ~WinBackend() override {
    // DestroyWindow sends WM_DESTROY before it returns, so a window still open here calls
    // handler_->onDestroy(), and the handler must outlive the backend. After destroyWindow()
    // window_ is null and nothing happens.
    if (window_) DestroyWindow(window_);
  }

  common::Status init(WindowHandler& handler) override {
    // Set before CreateWindowExW, whose first messages reach windowProc() while that call is still
    // running.
    handler_ = &handler;
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    instance_ = GetModuleHandleW(nullptr);
    if (!instance_) return common::fail(lastError("GetModuleHandleW"));
    HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    if (!icon) return common::fail(lastError("LoadIconW"));
    HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
    if (!cursor) return common::fail(lastError("LoadCursorW"));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &WinBackend::windowProc;
    wc.hInstance = instance_;
    wc.hIcon = icon;
    wc.hIconSm = icon;
    wc.hCursor = cursor;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc)) return common::fail(lastError("RegisterClassExW"));
    classRegistered_ = true;
    window_ = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, instance_, this);
    if (!window_) {
      // The error is read before UnregisterClassW can replace the code. Unregistering lets a later
      // init() register the name again.
      auto err = lastError("CreateWindowExW");
      UnregisterClassW(kClassName, instance_);
      classRegistered_ = false;
      return common::fail(err);
    }
    ShowWindow(window_, SW_HIDE);
    UpdateWindow(window_);
    return {};
  }

  common::Status addIcon(const NotifyData& nid) override { return notify(NIM_ADD, nid, "add the icon"); }
  common::Status modifyIcon(const NotifyData& nid) override { return notify(NIM_MODIFY, nid, "modify the icon"); }
  common::Status deleteIcon(const NotifyData& nid) override { return notify(NIM_DELETE, nid, "delete the icon"); }

  common::Result<IconHandle> loadIcon(const std::filesystem::path& file) override {
    HANDLE h = LoadImageW(nullptr, file.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (!h) return common::fail(lastError("LoadImageW"));
    return reinterpret_cast<IconHandle>(h);
  }

  common::Result<MenuHandle> createTopMenu() override {
    HMENU menu = CreatePopupMenu();
    if (!menu) return common::fail(lastError("CreatePopupMenu"));
    MENUINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = MIM_APPLYTOSUBMENUS;
    if (!SetMenuInfo(menu, &info)) {
      auto err = lastError("SetMenuInfo");
      DestroyMenu(menu);
      return common::fail(err);
    }
    return reinterpret_cast<MenuHandle>(menu);
  }

  common::Status insertRow(MenuHandle menu, std::size_t position, const MenuRow& row) override {
    std::wstring title = wide(row.title);
    MENUITEMINFOW info = itemInfo(row, title);
    if (!InsertMenuItemW(hmenu(menu), static_cast<UINT>(position), TRUE, &info)) {
      return common::fail(lastError("InsertMenuItemW"));
    }
    return {};
  }

  common::Status updateRow(MenuHandle menu, const MenuRow& row) override {
    std::wstring title = wide(row.title);
    MENUITEMINFOW info = itemInfo(row, title);
    if (!SetMenuItemInfoW(hmenu(menu), row.id, FALSE, &info)) return common::fail(lastError("SetMenuItemInfoW"));
    return {};
  }

  common::Status deleteRow(MenuHandle menu, std::uint32_t id) override {
    // Cleared so that a code left by an earlier call is not taken for a failure of DeleteMenu. A
    // false result without a code counts as success.
    SetLastError(0);
    if (!DeleteMenu(hmenu(menu), id, MF_BYCOMMAND) && GetLastError() != 0) {
      return common::fail(lastError("DeleteMenu"));
    }
    return {};
  }

  void destroyMenu(MenuHandle menu) override { DestroyMenu(hmenu(menu)); }

  common::Status trackMenu(MenuHandle menu) override {
    POINT p{};
    if (!GetCursorPos(&p)) return common::fail(lastError("GetCursorPos"));
    // Without it the menu stays open when the user clicks elsewhere.
    SetForegroundWindow(window_);
    // Without TPM_RETURNCMD the choice arrives as WM_COMMAND at window_, and closing the menu
    // without a choice is no error. The menu's lower left corner is put at the cursor, so it opens
    // upwards.
    if (!TrackPopupMenu(hmenu(menu), TPM_BOTTOMALIGN | TPM_LEFTALIGN, p.x, p.y, 0, window_, nullptr)) {
      return common::fail(lastError("TrackPopupMenu"));
    }
    return {};
  }

  common::Status runLoop() override {
    MSG msg{};
    for (;;) {
      // Despite its type the result has three meanings: 0 for the WM_QUIT from postQuit(), -1 for
      // an error, and otherwise a message to dispatch. A plain truth test would take -1 for a
      // message.
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) return {};
      if (got == -1) return common::fail(lastError("GetMessageW"));
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // Posts without waiting; the WM_CLOSE reaches handle() later, on the loop's thread. Does nothing
  // before the window exists or after destroyWindow().
  void postClose() override {
    if (HWND w = windowForPost_.load()) PostMessageW(w, WM_CLOSE, 0, 0);
  }

  // The order matters. window_ is cleared first, so a nested call from onDestroy() finds no window
  // to destroy twice, while windowForPost_ stays set because notify() needs it during WM_DESTROY.
  // The class goes last, as Windows refuses to unregister one that still has a window.
  void destroyWindow() override {
    if (window_) {
      HWND w = window_;
      window_ = nullptr;
      DestroyWindow(w);  // its WM_DESTROY still deletes the icon of this window
      windowForPost_.store(nullptr);
    }
    if (classRegistered_) {
      UnregisterClassW(kClassName, instance_);
      classRegistered_ = false;
    }
  }

  void postQuit() override { PostQuitMessage(0); }

 private:
  static HMENU hmenu(MenuHandle h) { return reinterpret_cast<HMENU>(h); }

  // The result points into title's buffer, so title must stay alive and unchanged until the menu
  // call is done.
  static MENUITEMINFOW itemInfo(const MenuRow& row, std::wstring& title) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.wID = row.id;
    if (row.separator) {
      info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE;
      info.fType = MFT_SEPARATOR;
      return info;
    }
    // MIIM_STATE is in the mask even when fState stays 0, so updating a row that is no longer
    // checked or disabled clears the old state.
    info.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_ID | MIIM_STATE;
    info.fType = MFT_STRING;
    info.dwTypeData = title.data();
    info.cch = static_cast<UINT>(title.size());
    if (row.disabled) info.fState |= MFS_DISABLED;
    if (row.checked) info.fState |= MFS_CHECKED;
    return info;
  }

  // The window and kIconId together identify the icon, so adding, modifying and deleting must use
  // the same pair. What nid lacks gets no flag, and a modify then leaves that part of the icon as
  // it was.
  common::Status notify(DWORD what, const NotifyData& nid, const char* action) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = windowForPost_.load();
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE;
    data.uCallbackMessage = kCallbackMessage;
    if (nid.hasIcon) {
      data.uFlags |= NIF_ICON;
      data.hIcon = reinterpret_cast<HICON>(nid.icon);
    }
    if (nid.hasTip) {
      data.uFlags |= NIF_TIP;
      // One unit is kept for the terminator: szTip holds 128, so a tooltip of 200 units is cut to
      // 127 and the zero goes to index 127.
      const std::size_t n = std::min<std::size_t>(nid.tooltip.size(), std::size(data.szTip) - 1);
      std::copy_n(nid.tooltip.begin(), n, data.szTip);
      data.szTip[n] = L'\0';
    }
    if (!Shell_NotifyIconW(what, &data)) return common::fail(std::string("Shell_NotifyIconW could not ") + action);
    return {};
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_DESTROY: handler_->onDestroy(); return 0;
      case WM_ENDSESSION: handler_->onEndSession(wParam != FALSE); return 0;
      // Not passed on to DefWindowProcW, which would destroy the window; closing is left to the
      // handler.
      case WM_CLOSE: handler_->onClose(); return 0;
      case WM_COMMAND:
        // A menu choice carries the row's id in the low word, so ids must fit 16 bits: 0x10001
        // would arrive as 1.
        if (static_cast<std::uint32_t>(wParam) != 0xFFFFFFFFu) handler_->onCommand(LOWORD(wParam));
        return 0;
      case kCallbackMessage:
        if (LOWORD(lParam) == WM_LBUTTONUP) handler_->onLeftClick();
        if (LOWORD(lParam) == WM_RBUTTONUP) handler_->onRightClick();
        return 0;
      default:
        // The number is assigned at run time and cannot be a case label. It is 0 if the
        // registration failed, and WM_NULL, also 0, must not be taken for it then.
        if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
          handler_->onTaskbarCreated();
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Ties the window to its object. Windows sends some messages even earlier, such as
    // WM_GETMINMAXINFO; they find no pointer below and get the default handling. CreateWindowExW
    // has not returned yet, so window_ is still null here.
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<WinBackend*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->windowForPost_.store(hwnd);
    }
    auto* self = reinterpret_cast<WinBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->handler_) return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->handle(hwnd, msg, wParam, lParam);
  }

  WindowHandler* handler_ = nullptr;
  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  // The window for other threads (postClose) and for the icon calls.
  std::atomic<HWND> windowForPost_{nullptr};
  bool classRegistered_ = false;
  UINT taskbarCreated_ = 0;
};

}  // namespace

// The new object has no window yet: init() must succeed before the icon calls, trackMenu() or
// runLoop() are used.
std::unique_ptr<Backend> systemBackend() { return std::make_unique<WinBackend>(); }

common::Result<std::filesystem::path> iconFileDir() {
  // The temporary folder of a Windows account is its own.
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return common::fail("temporary folder: " + ec.message());
  return dir;
}

}  // namespace corvane::tray
