#pragma once
// One line per event on standard output, written whole and flushed at once so
// a reader of the pipe sees every line as soon as it happens.

#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace standin {

enum class Level { Trace, Debug, Info, Warn, Error };

// Reads a sing-box level name ("trace", "debug", "info", "warn", "error",
// "fatal", "panic"); unknown names give Info.
Level parseLevel(std::string_view name);

class Logger {
 public:
  static Logger& get();

  // crlf: end lines with "\r\n"; timestamp: prefix the local time as the core
  // does when `log.timestamp` is set; disabled: drop every line but FATAL.
  void configure(bool crlf, bool timestamp, Level minimum, bool disabled);

  void write(Level level, std::string_view text);
  // A line exactly as given (fault switches, the version command).
  void raw(std::string_view line);
  // The start-error line: "FATAL[0000] " and the text.
  void fatal(std::string_view text);

 private:
  void emitLocked(std::string_view line);

  std::mutex mu_;
  bool crlf_ = false;
  bool timestamp_ = false;
  bool disabled_ = false;
  Level minimum_ = Level::Info;
};

template <class... A>
void logDebug(fmt::format_string<A...> f, A&&... a) {
  Logger::get().write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void logInfo(fmt::format_string<A...> f, A&&... a) {
  Logger::get().write(Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void logWarn(fmt::format_string<A...> f, A&&... a) {
  Logger::get().write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void logError(fmt::format_string<A...> f, A&&... a) {
  Logger::get().write(Level::Error, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace standin
