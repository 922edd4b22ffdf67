#pragma once
// The few OS calls the log files need: a new file opened for appending and
// a folder made with its parents (linux/ and win/ hold the
// implementations); the local calendar time is common's.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "common/clock.h"
#include "common/local_time.h"

namespace corvane::logfile {

// A file opened for appending only. Not thread-safe; the writer's mutex
// guards it.
class AppendFile {
 public:
  enum class Open { Ok, Exists, Failed };

  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { close(); }

  // Creates p, which must not exist yet (mode 0644 on POSIX), and opens it
  // for appending. Any existing entry, a dangling link included, gives
  // Exists, so a log line never lands in someone else's file.
  [[nodiscard]] Open createNew(const std::filesystem::path& p);
  bool isOpen() const { return handle_ != kNone; }
  // Writes all of data; false on an error.
  bool write(std::string_view data);
  void close();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Makes dir and its missing parents (mode 0755 on POSIX); true when dir is a
// folder afterwards.
bool createFolders(const std::filesystem::path& dir);

using common::localTime;

}  // namespace corvane::logfile
