// The tray pop-up on Windows: a hidden topmost tool window without a
// redirection bitmap (so the see-through web view shows what lies behind
// it), with the WebView2 web view inside, owned by a thread of its own.
// Other threads reach that thread by a queue and the payload-free thread
// message 52803.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/text.h"
#include "platform/win/system_proc.h"
#include "shell/desktop.h"
#include "shell/tray_popup.h"
#include "shell/win/webview_binding.h"

namespace corvane::shell {

namespace {

constexpr wchar_t kClass[] = L"CorvaneTrayMenu";
constexpr UINT kWake = 52803;  // 0xCE43: run the queued work
// Not a real host: every request to it is answered by the program.
constexpr char kOrigin[] = "http://tray.corvane.invalid";

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);

class WinPopupSurface final : public PopupSurface {
 public:
  ~WinPopupSurface() override {
    DWORD tid = 0;
    {
      std::lock_guard lock(mu_);
      tid = tid_;
      accepting_ = false;
      calls_.clear();
    }
    if (tid) PostThreadMessageW(tid, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  std::string origin() const override { return kOrigin; }

  void start(PopupEvents& events, std::string address, std::function<void(common::Status)> ready) override {
    events_ = &events;
    thread_ = std::thread([this, address = std::move(address), ready = std::move(ready)]() mutable {
      loop(std::move(address), std::move(ready));
    });
  }

  void post(std::function<void()> fn) override {
    DWORD tid = 0;
    {
      std::lock_guard lock(mu_);
      if (!accepting_) return;
      calls_.push_back(std::move(fn));
      tid = tid_;
    }
    // Before the thread has its queue the work waits; the loop drains it first.
    if (tid) PostThreadMessageW(tid, kWake, 0, 0);
  }

  Point cursor() override {
    POINT p{};
    GetCursorPos(&p);
    return {static_cast<std::int32_t>(p.x), static_cast<std::int32_t>(p.y)};
  }

  Rect workArea(Point p) override {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    HMONITOR mon = MonitorFromPoint(POINT{p.x, p.y}, MONITOR_DEFAULTTONEAREST);
    if (!mon || !GetMonitorInfoW(mon, &mi)) return {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    const RECT& r = mi.rcWork;
    return {static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top), static_cast<std::int32_t>(r.right),
            static_cast<std::int32_t>(r.bottom)};
  }

  int dpi() override {
    static const platform::win::SystemProc<GetDpiForWindowFn> fn(L"user32.dll", "GetDpiForWindow");
    auto f = fn.get();
    const UINT d = f && hwnd_ ? (*f)(hwnd_) : 0;
    return d ? static_cast<int>(d) : 96;
  }

  void place(Placement at, bool show) override {
    SetWindowPos(hwnd_, HWND_TOPMOST, at.x, at.y, at.w, at.h, show ? SWP_SHOWWINDOW : 0);
    fit();
    if (view_) {
      view_->setVisible(true);
      view_->parentMoved();
    }
  }

  void activate() override {
    SetForegroundWindow(hwnd_);
    if (view_) view_->focus();
  }

  void hide() override { ShowWindow(hwnd_, SW_HIDE); }

  void navigate(const std::string& address) override {
    if (view_) view_->navigate(address);
  }

  void eval(const std::string& script) override {
    if (view_) view_->evaluate(script);
  }

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinPopupSurface*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
      case WM_SIZE: self->fit(); break;
      case WM_ACTIVATE:
        // A click elsewhere took the focus: the menu goes.
        if (LOWORD(wParam) == WA_INACTIVE) self->events_->dismissed();
        break;
      case WM_CLOSE: self->events_->dismissed(); return 0;  // the window stays for the next opening
      default: break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  void fit() {
    if (!view_ || !hwnd_) return;
    RECT r{};
    GetClientRect(hwnd_, &r);
    view_->resize(r);
  }

  void drain() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(calls_);
    }
    for (auto& fn : work) fn();
  }

  void loop(std::string address, std::function<void(common::Status)> ready) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue
    {
      std::lock_guard lock(mu_);
      tid_ = GetCurrentThreadId();
    }
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinPopupSurface::windowProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);  // already there after a restart of the thread: no matter
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOREDIRECTIONBITMAP, kClass, L"", WS_POPUP, 0, 0,
                            288, 300, nullptr, nullptr, inst, this);
    if (!hwnd_) {
      ready(common::fail("CreateWindowEx failed"));
      if (SUCCEEDED(com)) CoUninitialize();
      return;
    }

    view_ = win::makeWebView2Binding();
    win::WebViewConfig config;
    config.origin = kOrigin;
    config.startPath = address.substr(std::min(address.size(), std::string_view(kOrigin).size()));
    config.transparent = true;
    config.background = Colour{0, 0, 0, 0};
    config.browserArguments = "--disable-features=msSmartScreenProtection";
    config.serve = [this](const Request& req) {
      const PopupResponse r = events_->serve(std::string(kOrigin) + req.path);
      Response out;
      out.status = r.status;
      out.contentType = r.contentType;
      out.headers.emplace_back("Cache-Control", "no-store");
      out.body = r.body;
      return out;
    };
    // The binding passes on only messages of documents of the origin.
    config.onMessage = [this, address](std::string text) { events_->received(address, text); };
    config.onLoaded = [this] { events_->loaded(); };
    config.onError = [this](std::string text) { events_->failure(text); };
    bool up = false;
    view_->create(hwnd_, std::move(config), [&](common::Status s) {
      if (!s) {
        events_->failure(s.error().message());
        ready(common::fail("WebView2 could not be set up"));
        PostQuitMessage(0);
        return;
      }
      up = true;
      fit();
      ready({});
    });

    drain();
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (!msg.hwnd && msg.message == kWake) {
        drain();
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!up) {
      // The window outlives nothing: without a web view it is never shown.
      view_.reset();
    } else if (view_) {
      view_->close();
    }
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    {
      std::lock_guard lock(mu_);
      tid_ = 0;
      accepting_ = false;
      calls_.clear();
    }
    if (SUCCEEDED(com)) CoUninitialize();
  }

  PopupEvents* events_ = nullptr;
  std::thread thread_;
  std::mutex mu_;  // leaf: calls_, tid_, accepting_
  std::deque<std::function<void()>> calls_;
  DWORD tid_ = 0;
  bool accepting_ = true;
  // The pop-up thread only.
  HWND hwnd_ = nullptr;
  std::unique_ptr<win::WebViewBinding> view_;
};

}  // namespace

std::unique_ptr<PopupSurface> makePopupSurface() { return std::make_unique<WinPopupSurface>(); }

}  // namespace corvane::shell
