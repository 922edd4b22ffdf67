#pragma once
// The service's own log, service.log in its folder: one line per event, each
// beginning with the local date and time ("2006/01/02 15:04:05 text"). The
// file is started afresh when it has grown past 1 MiB by the time the
// service first writes to it.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace corvane::service {

inline constexpr std::string_view kLogFile = "service.log";
inline constexpr std::uintmax_t kLogRestartSize = 1u << 20;

class ServiceLog {
 public:
  explicit ServiceLog(std::filesystem::path file, common::Clock& clock = common::systemClock());

  // Writes one line; when the file cannot be opened the line is dropped and
  // the next line tries again. Any thread.
  void line(std::string_view text);

 private:
  std::mutex mu_;
  std::filesystem::path file_;
  common::Clock& clock_;
  bool checked_ = false;  // the size was looked at
  std::ofstream out_;
};

}  // namespace corvane::service
