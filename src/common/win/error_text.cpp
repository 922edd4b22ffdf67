// Windows error codes as text, for error values built at Win32 calls.
#include <windows.h>

#include <optional>
#include <string>

#include "common/system_error_text.h"
#include "common/win/win_text.h"

namespace corvane::common::win {

std::wstring widen(std::string_view s) {
  // The conversion call fails on a zero length, so empty input returns here.
  if (s.empty()) return {};
  // With a null buffer this call only measures. The length is passed explicitly, so n counts no
  // terminator: the two UTF-8 bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(unsigned long code) {
  return windowsErrorText(code, [code](bool english) -> std::optional<std::string> {
    wchar_t* buf = nullptr;
    // Zero leaves the language to Windows' own search order.
    DWORD lang = english ? MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) : 0;
    // No arguments are passed, so inserts such as %1 must stay unexpanded.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::optional<std::string> text;
    if (n && buf) text = narrow(std::wstring_view(buf, n));
    // FormatMessageW allocated this buffer; text already holds its own converted copy.
    if (buf) LocalFree(buf);
    return text;
  });
}

}  // namespace corvane::common::win

namespace corvane::common {

std::string systemErrorText(unsigned long code) { return win::errorText(code); }

}  // namespace corvane::common

namespace corvane::common::win {

Error lastError(std::string_view what) {
  // Read first, since the calls that build the text can overwrite the thread's last error. Code 5
  // yields "win32:5".
  DWORD code = GetLastError();
  return Error(std::string(what) + ": " + errorText(code), "win32:" + std::to_string(code));
}

}  // namespace corvane::common::win
