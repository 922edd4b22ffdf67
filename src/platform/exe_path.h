#pragma once
// The path of the program's own executable.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::platform {

// The running executable with symbolic links resolved when that succeeds
// (GetFinalPathNameByHandleW on Windows, without its "\\\\?\\" prefix), else
// the path the system reports for the running process.
[[nodiscard]] common::Result<std::filesystem::path> ExecutablePath();

// The path the system reports for the running process (GetModuleFileNameW,
// /proc/self/exe), links not resolved.
[[nodiscard]] common::Result<std::filesystem::path> ReportedExecutablePath();

// A path as GetFinalPathNameByHandleW gives it, in the ordinary form:
// "\\\\?\\C:\\x" -> "C:\\x", "\\\\?\\UNC\\host\\share\\x" -> "\\\\host\\share\\x";
// other paths unchanged.
std::string withoutExtendedPrefix(std::string_view path);

}  // namespace corvane::platform
