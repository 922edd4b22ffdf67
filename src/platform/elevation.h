#pragma once
// Administrator rights: whether the program has them, and running this
// program's own executable with them through the elevation prompt.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace corvane::platform {

// Code of the error when the user declined the elevation prompt; its text is
// "cancelled". Callers test err.is(kCancelledCode).
inline constexpr std::string_view kCancelledCode = "platform.cancelled";
common::Error cancelledError();

// The error for a failed elevated start with this system error code: the
// declined prompt (ERROR_CANCELLED, 1223) is cancelledError(), anything else
// the system's own error.
common::Error elevationError(std::uint32_t systemCode);

// Whether the process token is elevated (on Linux: runs as root). A set
// override answers instead (tests, and CI that runs as root); so does the
// environment variable CORVANE_ELEVATED ("1" or "0") when no override is set.
bool IsElevated();
void SetElevatedOverride(std::optional<bool> elevated);

// Runs this program's executable elevated with params as its parameter text,
// hidden, in the executable's folder, and waits without a limit for it to
// end; its exit code. On Linux the stand-in runs the executable directly
// with params split as CommandLineToArgvW would.
[[nodiscard]] common::Result<std::uint32_t> RunElevated(std::string_view params);

// Starts this program's executable elevated with "--wait-parent=<our pid>"
// in the current folder, in a normal window, and returns at once; the caller
// then quits. The system's error when the start failed.
[[nodiscard]] common::Status RestartAsAdmin();

namespace detail {
// The system's own answer for IsElevated.
bool systemIsElevated();
}  // namespace detail

}  // namespace corvane::platform
