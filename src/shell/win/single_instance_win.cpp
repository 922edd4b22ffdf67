// One running copy per user session on Windows: a named mutex says a copy
// runs; that copy's message-only window, found by its class name, takes the
// later copy's arguments as a copy-data message.
#include <windows.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "common/win/win_text.h"
#include "shell/single_instance.h"

namespace corvane::shell {

namespace {

// A hand-over is a few arguments; anything longer is not one of ours.
constexpr std::size_t kMaxHandOver = 1u << 20;
// Marks our copy-data messages.
constexpr ULONG_PTR kHandOverTag = 0x43564E31;  // "CVN1"
// How long a later copy waits for the first one.
constexpr UINT kSendMillis = 2000;

std::wstring className(std::string_view id) { return L"CorvaneInstance-" + common::win::widen(id); }

class MutexLock final : public InstanceLock {
 public:
  MutexLock(HANDLE mutex, std::wstring cls, SecondInstanceFunc onSecond)
      : mutex_(mutex), class_(std::move(cls)), onSecond_(std::move(onSecond)) {}

  // Starts the window's thread; an error when the window cannot be made.
  common::Status start() {
    std::promise<common::Status> made;
    auto ready = made.get_future();
    thread_ = std::jthread([this, &made](std::stop_token stop) { loop(stop, made); });
    return ready.get();
  }

  ~MutexLock() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    CloseHandle(mutex_);
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<MutexLock*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_COPYDATA && self) {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (!cds || cds->dwData != kHandOverTag || !cds->lpData || cds->cbData > kMaxHandOver) return FALSE;
      std::string text(static_cast<const char*>(cds->lpData), cds->cbData);
      std::vector<std::string> args;
      std::string cwd;
      if (!decodeHandOver(text, args, cwd)) return FALSE;
      // The sender waits for this answer: the handler runs after it.
      PostMessageW(hwnd, WM_APP, 0, 0);
      std::lock_guard lock(self->mu_);
      self->pending_.emplace_back(std::move(args), std::move(cwd));
      return TRUE;
    }
    if (msg == WM_APP && self) {
      std::vector<std::pair<std::vector<std::string>, std::string>> work;
      {
        std::lock_guard lock(self->mu_);
        work.swap(self->pending_);
      }
      for (auto& [args, cwd] : work) {
        if (self->onSecond_) self->onSecond_(std::move(args), std::move(cwd));
      }
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  void loop(std::stop_token stop, std::promise<common::Status>& made) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = class_.c_str();
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      made.set_value(common::fail(common::win::lastError("RegisterClassExW")));
      return;
    }
    HWND hwnd =
        CreateWindowExW(0, class_.c_str(), class_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
    if (!hwnd) {
      made.set_value(common::fail(common::win::lastError("CreateWindowExW")));
      return;
    }
    made.set_value({});
    const DWORD self = GetCurrentThreadId();
    std::stop_callback quit(stop, [self] { PostThreadMessageW(self, WM_QUIT, 0, 0); });
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    DestroyWindow(hwnd);
  }

  HANDLE mutex_;
  std::wstring class_;
  SecondInstanceFunc onSecond_;
  std::mutex mu_;  // leaf: pending_
  std::vector<std::pair<std::vector<std::string>, std::string>> pending_;
  std::jthread thread_;  // last: stopped first
};

common::Status handOver(const std::wstring& cls, const std::string& message) {
  // The running copy's window may not be up yet when it has just started.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendMillis);
  HWND target = nullptr;
  while (!(target = FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), nullptr))) {
    if (std::chrono::steady_clock::now() >= until) return common::fail("the running copy does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Lets the running copy bring its window to the front.
  AllowSetForegroundWindow(ASFW_ANY);
  COPYDATASTRUCT cds{};
  cds.dwData = kHandOverTag;
  cds.cbData = static_cast<DWORD>(message.size());
  cds.lpData = const_cast<char*>(message.data());
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                           kSendMillis, &answer)) {
    return common::fail(common::win::lastError("hand-over"));
  }
  if (answer != TRUE) return common::fail("the running copy refused the hand-over");
  return {};
}

}  // namespace

common::Result<std::unique_ptr<InstanceLock>> acquireInstance(std::string_view id, const std::vector<std::string>& args,
                                                              SecondInstanceFunc onSecond) {
  const std::wstring name = L"Local\\" + common::win::widen(id);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex) return common::fail(common::win::lastError("CreateMutexW"));
  const std::wstring cls = className(id);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    if (auto s = handOver(cls, encodeHandOver(args, currentFolder())); !s) return common::fail(s.error());
    return nullptr;
  }
  auto lock = std::make_unique<MutexLock>(mutex, cls, std::move(onSecond));
  if (auto s = lock->start(); !s) return common::fail(s.error());
  return std::unique_ptr<InstanceLock>(std::move(lock));
}

}  // namespace corvane::shell
