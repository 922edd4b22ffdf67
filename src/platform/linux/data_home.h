#pragma once
// The current user's data folder on Linux, where the stand-ins of Windows
// facilities (data protection key, registry) keep their files.

#include <filesystem>

#include "common/error.h"

namespace corvane::platform::detail {

// "<$XDG_DATA_HOME or ~/.local/share>/corvane"; $XDG_DATA_HOME counts only
// when it is an absolute path.
[[nodiscard]] common::Result<std::filesystem::path> corvaneDataHome();

}  // namespace corvane::platform::detail
