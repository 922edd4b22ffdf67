#pragma once
// The rotating log file: every log line is appended to a file named
// Corvane_YYYY-MM-DD_HH-MM-SS.log (local time of opening; "_2", "_3" ... when
// taken) in the logs folder. A new file starts at the first line, when the
// next line would pass the size limit, and after Close. Lines are buffered
// and reach the disk when the buffer fills, on rotation or Close, or within
// about a second through one armed flush timer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/clock.h"

namespace corvane::logfile {

class Writer {
 public:
  static constexpr std::int64_t kMiB = 1048576;
  static constexpr std::size_t kBufferBytes = 32768;

  // Opens nothing yet; the limit is max(mib, 1) MiB. clock must outlive the
  // writer (the flush timer runs on it).
  static std::shared_ptr<Writer> New(std::filesystem::path folder, std::int64_t mib,
                                     common::Clock& clock = common::systemClock());

  Writer(std::filesystem::path folder, std::int64_t mib, common::Clock& clock);
  // Writes out what is buffered and closes the file; a flush timer that fires
  // later finds nothing to do.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The new limit applies from the next line; the current file stays.
  void SetMaxMB(std::int64_t mib);
  // Appends the line and CR LF. A file that cannot be made drops the line;
  // the next line tries again.
  void WriteLine(std::string_view line);
  // Writes out the buffer and closes the file; the next line opens a new one.
  void Close();

  std::int64_t maxBytes() const;
  // The limit in bytes for a size in MiB: at least 1 MiB, clamped instead of
  // overflowing.
  static std::int64_t limitFor(std::int64_t mib);

 private:
  struct State;
  // The timer holds the state only weakly, so a late timer never touches a
  // writer that is gone.
  std::shared_ptr<State> state_;
  // The armed flush timer, guarded by the state's mutex. Kept here, not in
  // the state, so a timer never ends up destroying its own handle.
  std::unique_ptr<common::Timer> timer_;
};

}  // namespace corvane::logfile
