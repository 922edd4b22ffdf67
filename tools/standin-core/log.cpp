/*
 * Formats log lines and writes them to standard output through one Logger shared by the process.
 * The public members take mu_ and emitLocked does the output, so lines from different threads do
 * not mix. Only write() applies the minimum level and the disabled flag; raw() and fatal() bypass
 * both.
 */
#include "log.h"

#include <cstdio>
#include <ctime>

namespace standin {

Level parseLevel(std::string_view name) {
  if (name == "trace") return Level::Trace;
  if (name == "debug") return Level::Debug;
  if (name == "warn") return Level::Warn;
  // Error is the highest level here, so the two names above it share it.
  if (name == "error" || name == "fatal" || name == "panic") return Level::Error;
  return Level::Info;
}

namespace {

const char* levelName(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string localTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The _r form fills the caller's tm instead of a static one shared between threads.
  localtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

Logger& Logger::get() {
  static Logger logger;
  return logger;
}

void Logger::configure(bool crlf, bool timestamp, Level minimum, bool disabled) {
  std::lock_guard lock(mu_);
  crlf_ = crlf;
  timestamp_ = timestamp;
  minimum_ = minimum;
  disabled_ = disabled;
}

void Logger::write(Level level, std::string_view text) {
  std::lock_guard lock(mu_);
  // Compares by the declaration order of Level, from Trace up to Error.
  if (disabled_ || level < minimum_) return;
  std::string line;
  if (timestamp_) line = localTime() + " ";
  line += levelName(level);
  line += ' ';
  line += text;
  emitLocked(line);
}

void Logger::raw(std::string_view line) {
  std::lock_guard lock(mu_);
  emitLocked(line);
}

void Logger::fatal(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string line = "FATAL[0000] ";
  line += text;
  emitLocked(line);
}

// The caller must hold mu_, which is not recursive, so locking it again here would deadlock.
void Logger::emitLocked(std::string_view line) {
  std::string out(line);
  out += crlf_ ? "\r\n" : "\n";
  // A reader that went away must not end the core; the write error is dropped
  // on purpose because there is nowhere left to report it.
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Output to a pipe is fully buffered by default, so without this a reader would wait for lines.
  std::fflush(stdout);
}

}  // namespace standin
