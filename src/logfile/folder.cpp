#include "logfile/folder.h"

#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "logfile/os_file.h"

namespace corvane::logfile {

namespace fs = std::filesystem;

namespace {

// Beyond this many days the cut-off lies before any file time.
constexpr int kMaxDays = 1000000;

// The log-file entries of a folder in listing order; a listing failure
// gives what was read so far.
std::vector<fs::path> logFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::u8string name = p.filename().u8string();
    if (!isLogFileName(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) continue;
    // Without following links, as the listing reports the entry.
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec || fs::is_directory(st)) continue;
    out.push_back(p);
  }
  return out;
}

// The same wall-clock time days local calendar days earlier.
std::optional<common::SysTime> localDaysBefore(common::SysTime t, int days) {
  std::tm tm = localTime(t);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  const std::time_t back = std::mktime(&tm);
  if (back == static_cast<std::time_t>(-1)) return std::nullopt;
  // A wall time holds about 292 years either side of 1970; earlier than
  // that no file time can be.
  constexpr auto kEarliest =
      std::chrono::duration_cast<std::chrono::seconds>(common::SysTime::min().time_since_epoch());
  if (back < kEarliest.count() + 1) return std::nullopt;
  const auto whole = std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(t));
  auto fraction = t - whole;
  if (fraction < common::SysTime::duration::zero()) fraction += std::chrono::seconds(1);
  return std::chrono::system_clock::from_time_t(back) + fraction;
}

}  // namespace

bool isLogFileName(std::string_view name) { return name.starts_with("Corvane_") && name.ends_with(".log"); }

int Prune(const fs::path& folder, int days, const common::Clock& clock) {
  if (days < 1) return 0;
  if (days > kMaxDays) days = kMaxDays;
  const auto cutoff = localDaysBefore(clock.now(), days);
  if (!cutoff) return 0;
  int removed = 0;
  for (const fs::path& p : logFiles(folder)) {
    std::error_code ec;
    const fs::file_time_type mtime = fs::last_write_time(p, ec);
    if (ec) continue;
    const auto modified = std::chrono::file_clock::to_sys(mtime);
    if (modified >= *cutoff) continue;
    if (fs::remove(p, ec) && !ec) ++removed;
  }
  return removed;
}

FolderStats Stats(const fs::path& folder) {
  FolderStats out;
  for (const fs::path& p : logFiles(folder)) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) continue;
    ++out.files;
    out.bytes += static_cast<std::int64_t>(size);
  }
  return out;
}

int RemoveAll(const fs::path& folder) {
  int removed = 0;
  for (const fs::path& p : logFiles(folder)) {
    std::error_code ec;
    if (fs::remove(p, ec) && !ec) ++removed;
  }
  return removed;
}

}  // namespace corvane::logfile
