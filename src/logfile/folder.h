#pragma once
// The log folder: counting, pruning and clearing the log files. A log file
// is an entry that is not a folder whose name begins with "Corvane_" and ends
// with ".log" (compared exactly). Nothing here reports an error: entries
// that cannot be read or deleted are skipped and only successes count.

#include <cstdint>
#include <filesystem>

#include "common/clock.h"

namespace corvane::logfile {

struct FolderStats {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Deletes the log files last modified before the local time days calendar
// days ago; days below 1 deletes nothing. Returns the number deleted.
int Prune(const std::filesystem::path& folder, int days, const common::Clock& clock = common::systemClock());

// The number of log files and their total size.
FolderStats Stats(const std::filesystem::path& folder);

// Deletes every log file; returns the number deleted.
int RemoveAll(const std::filesystem::path& folder);

// True for a log file's name.
bool isLogFileName(std::string_view name);

}  // namespace corvane::logfile
