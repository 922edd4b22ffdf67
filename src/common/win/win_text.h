#pragma once
// Windows-only: UTF-16 at Win32 calls and error texts from system codes.

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// FormatMessageW text of a system error code, without the trailing period
// and line end.
std::string errorText(unsigned long code);
// An Error "<what>: <text of GetLastError()>" with code "win32:<n>".
Error lastError(std::string_view what);

}  // namespace corvane::common::win
