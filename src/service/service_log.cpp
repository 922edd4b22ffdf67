/*
 * Builds each event's whole line first and takes the lock only for the file work, so lines from
 * several threads cannot mix. The stream stays open from one call to the next.
 */
#include "service/service_log.h"

#include <fmt/format.h>

#include "logfile/os_file.h"

namespace corvane::service {

ServiceLog::ServiceLog(std::filesystem::path file, common::Clock& clock) : file_(std::move(file)), clock_(clock) {}

void ServiceLog::line(std::string_view text) {
  const std::tm t = logfile::localTime(clock_.now());
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
  out.append(text);
  out.push_back('\n');
  std::lock_guard lock(mu_);
  // Checked once per object, before the first open; a file that outgrows the limit later keeps
  // growing until a new ServiceLog is made.
  if (!checked_) {
    checked_ = true;
    std::error_code ec;
    auto size = std::filesystem::file_size(file_, ec);
    if (!ec && size > kLogRestartSize) std::filesystem::remove(file_, ec);
  }
  if (!out_.is_open()) {
    out_.clear();
    out_.open(file_, std::ios::out | std::ios::app | std::ios::binary);
    if (!out_.is_open()) return;
  }
  out_.write(out.data(), static_cast<std::streamsize>(out.size()));
  out_.flush();
  // A failed write closes the file, so the next line opens it again.
  if (!out_) out_.close();
}

}  // namespace corvane::service
