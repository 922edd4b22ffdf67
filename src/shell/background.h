#pragma once
// The user's background picture: one file "background-<unix seconds>.<ext>"
// in the data folder, chosen with the open-file dialog and served to the
// page under /tvk-background/<name>.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/shell.h"

namespace corvane::shell {

inline constexpr std::string_view kBackgroundRoute = "/tvk-background/";
// Largest picture taken: 30 MiB.
inline constexpr std::uintmax_t kMaxBackgroundBytes = 30u << 20;

// Whether the name is one the background files may have
// (^background-\d+\.(png|jpg|jpeg|webp|gif|bmp)$).
bool isBackgroundName(std::string_view name);

// The open-file dialog of the picture choice.
OpenFileOptions backgroundDialog();

// Copies the chosen picture into the data folder as a new background file,
// removes the other background files and returns the new name. now names
// the file.
[[nodiscard]] common::Result<std::string> storeBackground(const std::filesystem::path& dataDir,
                                                          const std::filesystem::path& chosen,
                                                          std::chrono::system_clock::time_point now);

// Removes every background file of the folder but keep; errors are ignored.
void removeBackgrounds(const std::filesystem::path& dataDir, std::string_view keep);

// The background route: a path "/tvk-background/<name>" (percent-encoded
// as sent, decoded once here) whose name is a background name is served
// from the data folder without caching; any other path is 404.
Response serveBackground(const std::filesystem::path& dataDir, const Request& req);

// A file answered as a web server would: content type by extension, a
// single byte range (206, or 416 when unsatisfiable), If-Modified-Since
// (304), 404 when the file is missing.
Response serveFile(const std::filesystem::path& file, const Request& req);

}  // namespace corvane::shell
