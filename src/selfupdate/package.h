#pragma once
// Release packages: zip archives unpacked into a folder under the rules of
// the self-updater. Entry names are taken as the archive's raw bytes and
// must be plain relative names that mean the same file on every system:
// nothing absolute, no drive or stream (':'), no "." or ".." element, no
// Windows device name, no name Windows would read differently (a trailing
// dot or blank, a character Windows refuses), and no two entries for one
// file when letter case is ignored, as Windows ignores it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::selfupdate {

// The program file a package must hold at its top, letter case included.
inline constexpr std::string_view kProgramName = "Corvane.exe";

struct UnpackLimits {
  // Entries kept after the rules.
  std::size_t maxEntries = 10000;
  // Bytes written in all.
  std::uint64_t maxBytes = std::uint64_t{1} << 30;
};

// What becomes of one entry name once the top folder is gone: nullopt for
// an entry that is skipped (a folder, the user's data folder "config/" or
// the updater's own folder "update/", in any letter case), the relative
// name with "/" separators, or the unsafe-path error.
[[nodiscard]] common::Result<std::optional<std::string>> packageName(std::string_view name);

// Unpacks the package into dest (made when missing) and returns the
// relative names written, in the archive's order. Fails before writing
// anything when an entry name is unsafe ("unsafe path in update: %s" with
// the name as the archive holds it), when two entries name one file, when
// the package is larger than the limits or has no Corvane.exe ("the update
// has no Corvane.exe").
[[nodiscard]] common::Result<std::vector<std::string>> unzip(const std::filesystem::path& package,
                                                             const std::filesystem::path& dest,
                                                             const UnpackLimits& limits = {});

}  // namespace corvane::selfupdate
