// The Windows host: a frameless Win32 window with its message loop on the
// thread that calls Run, the web view inside it (webview_binding.h), file
// drop, the single-instance lock and the page's window functions. Other
// threads reach the loop through one queue and a payload-free wake message.
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>
#include <uxtheme.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/win/win_text.h"
#include "platform/win/system_proc.h"
#include "shell/bridge.h"
#include "shell/desktop.h"
#include "shell/page.h"
#include "shell/single_instance.h"
#include "shell/win/webview_binding.h"

namespace corvane::shell {

namespace {

// Opens one top-level window, runs its message loop until something ends it, then takes everything
// down in a fixed order. Run takes the single-instance lock, makes the window, the bridge and the
// web view, and pumps messages. Calls from elsewhere become closures in queue_, which the window
// procedure drains; onLoop adds a future for callers that need an answer. Page calls come through
// the Bridge to shellCall, and events go back through Emit. Closures are refused before the window
// exists and once teardown has begun.
constexpr wchar_t kWindowClass[] = L"CorvaneWindow";
// Wakes the loop to run queued work; carries nothing.
constexpr UINT kWakeMessage = WM_APP + 1;
// The page's origin inside the web view.
constexpr char kOrigin[] = "https://corvane.app";
// Width of the edge that resizes the frameless window, in pixels.
constexpr int kResizeEdge = 6;

// DWM attributes by number (dwmapi.h of older SDKs lacks them).
constexpr DWORD kDwmUseDarkMode = 20;
constexpr DWORD kDwmSystemBackdrop = 38;
constexpr int kBackdropMainWindow = 2;  // Mica

using DwmSetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
using DwmExtendFrameFn = HRESULT(WINAPI*)(HWND, const MARGINS*);

// The function is looked up at run time, once, because the static lives across calls. Where the
// lookup gives nothing the call does nothing, and the HRESULT is dropped, so a system that does
// not know an attribute just keeps its usual look.
void setDwmAttribute(HWND hwnd, DWORD attr, const void* value, DWORD size) {
  static const platform::win::SystemProc<DwmSetWindowAttributeFn> fn(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (auto f = fn.get()) (*f)(hwnd, attr, value, size);
}

// The window keeps a raw pointer to this object, so the object must outlive Run. One object serves
// one full Run: loopEnded_ and accepting_ are not set back afterwards.
class WinShell final : public Shell {
 public:
  // The binding is made here, before any window, because WM_SIZE can arrive while makeWindow is
  // still at work and handle calls view_->resize without a null check. A binding must therefore
  // accept resize before create.
  explicit WinShell(WindowOptions opts) : opts_(std::move(opts)), view_(win::makeWebView2Binding()) {}

  ~WinShell() override {
    std::lock_guard lock(queueMu_);
    accepting_ = false;
    queue_.clear();
  }

  common::Status Run() override;

  void Show() override {
    post([this] {
      if (!hwnd_) return;
      // SW_SHOW would leave a minimised window minimised, so that case needs SW_RESTORE.
      ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(hwnd_);
    });
  }

  void Hide() override {
    post([this] {
      if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
    });
  }

  void Quit() override {
    // Set before the work is queued, so that a WM_CLOSE handled ahead of it no longer asks
    // beforeClose and cannot turn the quit into a hide.
    quitting_.store(true);
    post([this] { endLoop(); });
  }

  common::Result<std::string> OpenFileDialog(const OpenFileOptions& o) override {
    return onLoop<std::string>(
        [this, o]() -> common::Result<std::string> { return runFileDialog(o.title, "", o.filters, false); });
  }

  common::Result<std::string> SaveFileDialog(const SaveFileOptions& o) override {
    return onLoop<std::string>(
        [this, o]() -> common::Result<std::string> { return runFileDialog(o.title, o.defaultName, o.filters, true); });
  }

  void Emit(std::string_view name, std::string json) override {
    // The local shared_ptr keeps the bridge alive through the call even if Run lets go of it
    // meanwhile. Before the bridge is made and after teardown the event is dropped.
    if (auto b = bridge()) b->emit(name, json);
  }

 private:
  // The common file dialog on the loop's thread: the chosen path, "" when
  // cancelled. A save asks before it replaces a file.
  common::Result<std::string> runFileDialog(const std::string& titleText, const std::string& defaultName,
                                            const std::vector<FileFilter>& filters, bool save) {
    // "name\0pattern\0...\0\0"
    std::wstring filter;
    for (const auto& f : filters) {
      filter += common::win::widen(f.displayName);
      filter.push_back(L'\0');
      filter += common::win::widen(f.pattern);
      filter.push_back(L'\0');
    }
    // The extra NUL ends the list: one filter "Images" with "*.png" gives Images, NUL, *.png, NUL,
    // NUL. An empty list passes nullptr below instead.
    filter.push_back(L'\0');
    const std::wstring title = common::win::widen(titleText);
    std::wstring file(32768, L'\0');
    const std::wstring name = common::win::widen(defaultName);
    // The buffer is both input and output: it starts with the suggested name and ends with the
    // chosen path. The strict comparison leaves at least one NUL after the name; a name of 32768
    // characters or more is left out and the dialog opens without one.
    if (name.size() < file.size()) std::copy(name.begin(), name.end(), file.begin());
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd_;
    ofn.lpstrFilter = filters.empty() ? nullptr : filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    ofn.Flags |= save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST;
    if (!(save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn))) {
      // The dialog functions return FALSE for a cancel as well as for an error; only the extended
      // error tells them apart, with 0 for a cancel.
      const DWORD err = CommDlgExtendedError();
      if (err == 0) return std::string();  // cancelled
      return common::fail(std::string(save ? "save-file" : "open-file") + " dialog failed (" + std::to_string(err) +
                          ")");
    }
    return common::win::narrow(file.c_str());
  }

  // ---- The loop's queue --------------------------------------------------------
  bool post(std::function<void()> fn) {
    HWND target;
    {
      std::lock_guard lock(queueMu_);
      // Without a window there is nothing to wake, so work is refused, not kept for later. The
      // false result lets onLoop report failure where it would otherwise wait for a job that never
      // runs.
      if (!accepting_ || !hwnd_) return false;
      queue_.push_back(std::move(fn));
      target = hwnd_;
    }
    // The wake message goes to the window, not to the thread, so the modal loops of file dialogs
    // and of window dragging dispatch it too. Several posts may be served by one drain; the wake
    // messages left over then find an empty queue, which does no harm.
    PostMessageW(target, kWakeMessage, 0, 0);
    return true;
  }

  void drain() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(queueMu_);
      // The jobs are taken out in one swap and run without the lock, so a job may itself post. If
      // a job opens a modal loop, a nested drain runs only newer work, and the rest of this batch
      // waits until that job returns.
      jobs.swap(queue_);
    }
    for (auto& job : jobs) job();
  }

  template <class R>
  common::Result<R> onLoop(std::function<common::Result<R>()> fn) {
    // Shared, because std::function needs a copyable closure and a promise cannot be copied.
    auto promise = std::make_shared<std::promise<common::Result<R>>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) {
      return common::fail("the window has closed");
    }
    // Blocks until the loop has run fn. The loop's own thread must not come here: it would wait
    // for a job that only it can run.
    return future.get();
  }

  std::shared_ptr<Bridge> bridge() const {
    std::lock_guard lock(bridgeMu_);
    return bridge_;
  }

  void endLoop() {
    // Posts WM_QUIT at most once. The flag also covers an end that comes before the loop starts,
    // as when the web view fails inside create: Run's loop is then never entered.
    if (!loopEnded_) {
      loopEnded_ = true;
      PostQuitMessage(0);
    }
  }

  // ---- The window ------------------------------------------------------------------
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    // Null until WM_NCCREATE has stored the pointer. WM_GETMINMAXINFO comes before that during
    // creation, and such early messages get the default handling.
    auto* self = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      LRESULT result = 0;
      if (self->handle(hwnd, msg, wParam, lParam, result)) return result;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  bool handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (msg) {
      case kWakeMessage: drain(); return true;
      case WM_NCCALCSIZE:
        // Frameless: the client area covers the whole window; the thick
        // frame stays for resizing and the system's snap and animations.
        if (opts_.frameless && wParam) {
          // Returning 0 with the rectangle untouched makes the whole window client area. When
          // maximised, the overhang must come off or the page's edges lie off screen: with a frame
          // of 4 and padding of 4, a window from -8 to 1928 gets a client area from 0 to 1920.
          if (IsZoomed(hwnd)) {
            // A maximised window reaches past the screen by its frame.
            auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
            const int fx = GetSystemMetrics(SM_CXFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER);
            const int fy = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER);
            p->rgrc[0].left += fx;
            p->rgrc[0].top += fy;
            p->rgrc[0].right -= fx;
            p->rgrc[0].bottom -= fy;
          }
          result = 0;
          return true;
        }
        return false;
      case WM_NCHITTEST: {
        if (!opts_.frameless || IsZoomed(hwnd)) return false;
        // The coordinates are signed 16-bit screen positions. On a monitor left of the primary
        // one, x = -5 arrives as 65531, and without the cast to short it would count as far to the
        // right.
        POINT pt{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        RECT r;
        GetWindowRect(hwnd, &r);
        const bool left = pt.x < r.left + kResizeEdge, right = pt.x >= r.right - kResizeEdge;
        const bool top = pt.y < r.top + kResizeEdge, bottom = pt.y >= r.bottom - kResizeEdge;
        // Corners are tested before sides, since in a corner two of the flags are true. For a
        // window from x = 100 to 900, the left edge is 100 to 105 and the right edge 894 to 899,
        // as r.right lies just outside the window.
        result = top && left       ? HTTOPLEFT
                 : top && right    ? HTTOPRIGHT
                 : bottom && left  ? HTBOTTOMLEFT
                 : bottom && right ? HTBOTTOMRIGHT
                 : top             ? HTTOP
                 : bottom          ? HTBOTTOM
                 : left            ? HTLEFT
                 : right           ? HTRIGHT
                                   : HTCLIENT;
        return true;
      }
      case WM_GETMINMAXINFO: {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
        const UINT dpi = GetDpiForWindow(hwnd);
        // The options hold 96-dpi sizes while Windows wants real pixels: a minimum of 400 at 144
        // dpi becomes 600.
        mmi->ptMinTrackSize.x = MulDiv(opts_.minWidth, static_cast<int>(dpi), 96);
        mmi->ptMinTrackSize.y = MulDiv(opts_.minHeight, static_cast<int>(dpi), 96);
        return true;
      }
      case WM_SIZE: {
        RECT client;
        GetClientRect(hwnd, &client);
        view_->resize(client);
        return false;
      }
      case WM_DROPFILES: {
        auto drop = reinterpret_cast<HDROP>(wParam);
        std::vector<std::string> paths;
        const UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < n; ++i) {
          const UINT len = DragQueryFileW(drop, i, nullptr, 0);
          // The length reported leaves out the terminator, but the copy writes one, hence one
          // character more here and the resize afterwards.
          std::wstring path(len + 1, L'\0');
          DragQueryFileW(drop, i, path.data(), len + 1);
          path.resize(len);
          paths.push_back(common::win::narrow(path));
        }
        DragFinish(drop);
        common::JsonWriter w;
        w.beginArray();
        for (const auto& p : paths) w.string(p);
        w.endArray();
        if (auto text = std::move(w).result(); text && !paths.empty()) Emit("shell:files-dropped", std::move(*text));
        return true;
      }
      case WM_CLOSE:
        // The system's close (Alt+F4, the taskbar): ask, then hide or quit.
        if (!quitting_.load() && opts_.hooks.beforeClose && opts_.hooks.beforeClose()) return true;
        quitting_.store(true);
        endLoop();
        return true;
      default: return false;
    }
  }

  common::Status makeWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
    wc.hbrBackground = CreateSolidBrush(RGB(opts_.background.r, opts_.background.g, opts_.background.b));
    wc.lpszClassName = kWindowClass;
    // The class belongs to the process, so a second shell in the same process finds it registered
    // and can use it.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return common::fail(common::win::lastError("RegisterClassExW"));
    }
    DWORD style = WS_OVERLAPPEDWINDOW;
    const std::wstring title = common::win::widen(opts_.title);
    HWND hwnd =
        CreateWindowExW(opts_.fileDrop ? WS_EX_ACCEPTFILES : 0, kWindowClass, title.c_str(), style, CW_USEDEFAULT,
                        CW_USEDEFAULT, opts_.width, opts_.height, nullptr, nullptr, wc.hInstance, this);
    if (!hwnd) return common::fail(common::win::lastError("CreateWindowExW"));
    // Sizes are in 96-dpi pixels; centre the window on its screen.
    const UINT dpi = GetDpiForWindow(hwnd);
    // The dpi is known only once the window sits on a monitor, so it is created unscaled and
    // resized here. For example, 1000 by 600 at 144 dpi becomes 1500 by 900, and in a work area of
    // 1920 by 1040 starting at 0,0 it is placed at 210,70.
    const int w = MulDiv(opts_.width, static_cast<int>(dpi), 96), h = MulDiv(opts_.height, static_cast<int>(dpi), 96);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
    const RECT& work = mi.rcWork;
    // SWP_FRAMECHANGED makes Windows send WM_NCCALCSIZE again, now with wParam set. The one sent
    // during creation has it clear and gets the standard frame, so a frameless window depends on
    // this call.
    SetWindowPos(hwnd, nullptr, work.left + (work.right - work.left - w) / 2,
                 work.top + (work.bottom - work.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (opts_.mica) {
      const int backdrop = kBackdropMainWindow;
      setDwmAttribute(hwnd, kDwmSystemBackdrop, &backdrop, sizeof backdrop);
      static const platform::win::SystemProc<DwmExtendFrameFn> extend(L"dwmapi.dll", "DwmExtendFrameIntoClientArea");
      // Margins of -1 extend the frame over the whole client area, so the backdrop can show behind
      // a transparent page.
      const MARGINS all{-1, -1, -1, -1};
      if (auto f = extend.get()) (*f)(hwnd, &all);
    }
    std::lock_guard lock(queueMu_);
    // Stored last, under the lock: from here on post accepts work, and the window is already sized
    // and placed.
    hwnd_ = hwnd;
    return {};
  }

  Reply shellCall(std::string_view name, const json& args) {
    // Runs fn on the loop and waits for it, so the page's reply, the JSON text "null", comes after
    // the window has acted. The call fails only when post refuses the work.
    auto onWindow = [this](std::function<void(HWND)> fn) -> Reply {
      auto r = onLoop<bool>([this, fn = std::move(fn)]() -> common::Result<bool> {
        if (hwnd_) fn(hwnd_);
        return true;
      });
      if (!r) return common::fail(r.error());
      return std::string("null");
    };
    if (name == "minimise") return onWindow([](HWND h) { ShowWindow(h, SW_MINIMIZE); });
    if (name == "toggleMaximise")
      return onWindow([](HWND h) { ShowWindow(h, IsZoomed(h) ? SW_RESTORE : SW_MAXIMIZE); });
    if (name == "isMaximised") {
      auto r = onLoop<bool>([this]() -> common::Result<bool> { return hwnd_ && IsZoomed(hwnd_); });
      if (!r) return common::fail(r.error());
      return std::string(*r ? "true" : "false");
    }
    if (name == "setTheme") {
      if (args.size() != 1 || !args[0].is_string()) return common::fail("setTheme: want \"dark\" or \"light\"");
      const BOOL dark = args[0].get<std::string>() == "dark";
      return onWindow([dark](HWND h) { setDwmAttribute(h, kDwmUseDarkMode, &dark, sizeof dark); });
    }
    if (name == "clipboardGet") {
      auto r = onLoop<std::string>([this]() -> common::Result<std::string> {
        std::string out;
        // A clipboard that cannot be opened gives the same empty text as one without text; the
        // page is not told which it was.
        if (!OpenClipboard(hwnd_)) return out;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
          if (auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
            out = common::win::narrow(text);
            GlobalUnlock(data);
          }
        }
        CloseClipboard();
        return out;
      });
      return common::jsonQuote(r ? *r : std::string());
    }
    if (name == "clipboardSet") {
      if (args.size() != 1 || !args[0].is_string()) return common::fail("clipboardSet: want one text");
      const std::wstring text = common::win::widen(args[0].get<std::string>());
      auto r = onLoop<bool>([this, text]() -> common::Result<bool> {
        if (!OpenClipboard(hwnd_)) return false;
        EmptyClipboard();
        bool ok = false;
        // Counts the terminator, which CF_UNICODETEXT needs: "ab" takes 3 characters, 6 bytes.
        const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
        if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
          if (void* p = GlobalLock(mem)) {
            std::memcpy(p, text.c_str(), bytes);
            GlobalUnlock(mem);
            // The clipboard owns mem once this succeeds.
            ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
          }
          // Until SetClipboardData succeeds the block is still ours, so a failed lock or a failed
          // hand-over frees it here. After success it must not be freed.
          if (!ok) GlobalFree(mem);
        }
        CloseClipboard();
        return ok;
      });
      return std::string(r && *r ? "true" : "false");
    }
    if (name == "drag") {
      return onWindow([](HWND h) {
        // The button went down in the web view, which may hold the mouse capture; it is released
        // so that the system's move loop can take the mouse. SendMessageW returns when that loop
        // ends, so the page's reply waits for the drag to finish.
        ReleaseCapture();
        SendMessageW(h, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      });
    }
    if (name == "resize") {
      const std::string e = args.size() == 1 && args[0].is_string() ? args[0].get<std::string>() : "";
      const WPARAM hit = e == "n"    ? HTTOP
                         : e == "s"  ? HTBOTTOM
                         : e == "e"  ? HTRIGHT
                         : e == "w"  ? HTLEFT
                         : e == "ne" ? HTTOPRIGHT
                         : e == "nw" ? HTTOPLEFT
                         : e == "se" ? HTBOTTOMRIGHT
                         : e == "sw" ? HTBOTTOMLEFT
                                     : 0;
      if (!hit) return common::fail("resize: want an edge (n, s, e, w, ne, nw, se, sw)");
      return onWindow([hit](HWND h) {
        ReleaseCapture();
        SendMessageW(h, WM_NCLBUTTONDOWN, hit, 0);
      });
    }
    return common::fail("unknown host function " + common::jsonQuote(name));
  }

  WindowOptions opts_;
  std::unique_ptr<win::WebViewBinding> view_;
  std::atomic<bool> quitting_{false};

  std::mutex queueMu_;  // leaf: queue_, accepting_, hwnd_ (written)
  std::deque<std::function<void()>> queue_;
  bool accepting_ = true;
  HWND hwnd_ = nullptr;

  mutable std::mutex bridgeMu_;  // leaf: bridge_
  std::shared_ptr<Bridge> bridge_;

  bool loopEnded_ = false;  // loop thread only
};

common::Status WinShell::Run() {
  // Declared first so that it is destroyed last: the lock is held until the window is gone and Run
  // returns. It is taken before makeWindow, so a second copy hands over its arguments without
  // showing a window.
  std::unique_ptr<InstanceLock> instance;
  if (!opts_.singleInstanceId.empty()) {
    auto lock =
        acquireInstance(opts_.singleInstanceId, opts_.args, [this](std::vector<std::string> args, std::string cwd) {
          if (opts_.hooks.secondInstance) opts_.hooks.secondInstance(std::move(args), std::move(cwd));
        });
    if (!lock) return common::fail(common::Error("single instance: " + lock.error().message(), lock.error()));
    if (!*lock) return {};  // handed to the running copy
    instance = std::move(*lock);
  }
  if (auto s = makeWindow(); !s) return s;
  {
    auto b = std::make_shared<Bridge>(
        opts_.call, [this](std::string_view name, const json& args) { return shellCall(name, args); },
        [this](std::string message) { post([this, message = std::move(message)] { view_->postToPage(message); }); });
    std::lock_guard lock(bridgeMu_);
    bridge_ = std::move(b);
  }

  win::WebViewConfig config;
  config.origin = kOrigin;
  config.startPath = "/index.html";
  config.runtimeScript = runtimeScript();
  config.serve = [this](const Request& req) { return servePage(opts_.assets, opts_.fallback, req); };
  config.onMessage = [this](std::string text) {
    if (auto b = bridge()) b->receive(text);
  };
  config.transparent = opts_.translucent;
  config.background = opts_.background;
#ifndef NDEBUG
  config.devTools = true;
#endif
  if (!opts_.storageDir.empty()) config.userDataDir = opts_.storageDir.wstring();
  common::Status viewStatus;
  // The report may come inside create or later from the loop; viewStatus is a local of Run and is
  // captured by reference, so it must not come after Run returns. Until a failure is reported the
  // status counts as good, and the window is shown without waiting.
  view_->create(hwnd_, std::move(config), [this, &viewStatus](common::Status s) {
    viewStatus = std::move(s);
    if (!viewStatus) endLoop();
  });

  if (!opts_.startHidden && viewStatus) Show();
  std::jthread startup;
  // Runs on a thread of its own so that the loop keeps turning and can answer what the hook asks
  // of it, such as a file dialog.
  if (viewStatus && opts_.hooks.startup) startup = std::jthread([this] { opts_.hooks.startup(); });

  MSG m;
  while (!loopEnded_ && GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  // The loop can also end by a WM_QUIT that endLoop did not post. Setting the flag keeps later
  // work from posting another.
  loopEnded_ = true;

  // Start-up first: shut-down expects what it opened. Work it leaves for
  // the loop still runs meanwhile.
  while (startup.joinable()) {
    drain();
    if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&m);
      continue;
    }
    startup.join();
  }
  // Called on the loop's thread while the bridge and the window still exist. The hook may Emit,
  // but must not call the file dialogs, which wait for this very thread.
  if (viewStatus && opts_.hooks.shutdown) opts_.hooks.shutdown();
  std::shared_ptr<Bridge> b;
  {
    std::lock_guard lock(bridgeMu_);
    // Moved out under the lock but released further down without it, so the bridge's destructor
    // does not run while bridgeMu_ is held.
    b = std::move(bridge_);
  }
  {
    std::lock_guard lock(queueMu_);
    // Refusing new work before the last drain means that nothing can be queued after it. The jobs
    // already accepted still run, so a caller waiting in onLoop gets its answer.
    accepting_ = false;
  }
  drain();
  b.reset();  // calls still running finish; their replies have no page
  view_->close();
  HWND hwnd;
  {
    std::lock_guard lock(queueMu_);
    // Cleared under the lock because post reads it from other threads. The window itself is
    // destroyed outside the lock, since DestroyWindow calls back into the window procedure.
    hwnd = std::exchange(hwnd_, nullptr);
  }
  DestroyWindow(hwnd);
  if (!viewStatus)
    return common::fail(common::Error("the window's web view: " + viewStatus.error().message(), viewStatus.error()));
  return {};
}

}  // namespace

// Making the shell opens no window; failures of the lock, the window or the web view come from
// Run.
common::Result<std::shared_ptr<Shell>> makeDesktopShell(WindowOptions opts) {
  return std::shared_ptr<Shell>(std::make_shared<WinShell>(std::move(opts)));
}

}  // namespace corvane::shell
