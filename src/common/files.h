#pragma once
// Files: UTF-8 paths, atomic replacing writes, a recursive delete that
// never follows links.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common {

// Code of the error when the file or folder is missing (ENOENT,
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND): err.is(kNotExistCode).
inline constexpr char kNotExistCode[] = "not-exist";

// Paths are built from UTF-8 through std::u8string so that Windows gets the
// right wide path.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& p);

[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& p);
// Plain write in place (truncating).
[[nodiscard]] Status writeFile(const std::filesystem::path& p, std::string_view data, int mode = 0644);

// Writes data to "<target><tmpSuffix>" beside the target (a left-over
// temporary is deleted and created anew), flushes it to disk and renames
// it over the target; on any failure the temporary is removed and the
// target is left as it was. mode applies on POSIX (0600 for secrets).
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& target, std::string_view data,
                                     int mode = 0644, std::string_view tmpSuffix = ".tmp");

// Renames from over to, replacing to (rename(2); MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows).
[[nodiscard]] Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes p and everything below it; symbolic links (and junctions) are
// removed themselves, never followed. A missing path is not an error.
[[nodiscard]] Status removeAll(const std::filesystem::path& p);

}  // namespace corvane::common
