#pragma once
// autostart.json in the data folder: when an autostart entry was last made
// and what the last starts at log-on did, newest first, so the autostart
// view can show why the program did or did not connect after a log-on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace corvane::app {

inline constexpr char kAutoStartFile[] = "autostart.json";
inline constexpr std::size_t kAutoStartRecords = 5;

// Results of a start at log-on.
inline constexpr std::string_view kAutoStarted = "started";
inline constexpr std::string_view kAutoConnected = "connected";
inline constexpr std::string_view kAutoFailed = "failed";
inline constexpr std::string_view kAutoLocked = "locked";
inline constexpr std::string_view kAutoNoNode = "noNode";
inline constexpr std::string_view kAutoMissed = "missed";

struct AutoStartRecord {
  std::int64_t at = 0;  // Unix seconds
  std::string result;
  std::string detail;  // left out when empty
  friend bool operator==(const AutoStartRecord&, const AutoStartRecord&) = default;
};

struct AutoStartLog {
  std::int64_t enabledAt = 0;            // Unix seconds; left out when 0
  std::vector<AutoStartRecord> records;  // newest first; null when empty
  friend bool operator==(const AutoStartLog&, const AutoStartLog&) = default;
};

void writeJson(common::JsonWriter& w, const AutoStartRecord& r);
[[nodiscard]] common::Status readValue(const common::json& v, AutoStartRecord& r);
void writeJson(common::JsonWriter& w, const AutoStartLog& log);
[[nodiscard]] common::Status readValue(const common::json& v, AutoStartLog& log);

// The file's content; empty values when it is missing or unreadable.
AutoStartLog readAutoStartLog(const std::filesystem::path& file);

// Reads the file, applies change, keeps the first 5 records and writes the
// file (two-space indent, mode 0600). The caller holds the log's lock. An
// encoding or write failure changes nothing on disk and is the error.
[[nodiscard]] common::Status updateAutoStartLog(const std::filesystem::path& file,
                                                const std::function<void(AutoStartLog&)>& change);

}  // namespace corvane::app
