#pragma once
// Cuts a byte stream into lines the way the core's output is read: line ends
// are "\n" with an optional "\r" before it, both dropped; a last line without
// a line end is delivered by finish(). A line longer than kMaxLine is
// delivered cut at kMaxLine and the rest of it is thrown away, so one runaway
// line costs neither unbounded memory nor the lines after it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::core {

class LineSplitter {
 public:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  explicit LineSplitter(std::function<void(std::string_view)> emit);

  void feed(std::string_view chunk);
  // Delivers a pending last line (a stream that ended without a line end).
  void finish();

 private:
  void deliver();

  std::function<void(std::string_view)> emit_;
  std::string line_;
  bool discarding_ = false;  // inside the thrown-away rest of a long line
};

}  // namespace corvane::core
