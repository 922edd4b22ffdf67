#pragma once
// Entry points of system DLLs looked up by name on first use, so that a
// missing one makes its operation fail instead of stopping the program from
// starting. DLLs load only from the system folder.

#include <windows.h>

#include <mutex>
#include <string>

#include "common/error.h"
#include "common/win/win_text.h"

namespace corvane::platform::win {

template <class Fn>
class SystemProc {
 public:
  SystemProc(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}
  SystemProc(const SystemProc&) = delete;
  SystemProc& operator=(const SystemProc&) = delete;

  // The entry point, or the error of its look-up ("<name>: <system text>").
  [[nodiscard]] common::Result<Fn> get() const {
    std::call_once(once_, [this] {
      HMODULE m = LoadLibraryExW(dll_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!m) {
        error_ = GetLastError();
        return;
      }
      FARPROC p = GetProcAddress(m, name_);
      if (!p) {
        error_ = GetLastError() ? GetLastError() : ERROR_PROC_NOT_FOUND;
        return;
      }
      fn_ = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
    });
    if (!fn_) {
      return common::fail(std::string(name_) + ": " + common::win::errorText(error_),
                          "win32:" + std::to_string(error_));
    }
    return fn_;
  }

 private:
  const wchar_t* dll_;
  const char* name_;
  mutable std::once_flag once_;
  mutable Fn fn_ = nullptr;
  mutable DWORD error_ = 0;
};

}  // namespace corvane::platform::win
