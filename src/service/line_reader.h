#pragma once
// The one buffered reader of a connection: every line read from it goes
// through the same buffer, so bytes that arrived after one line are the
// start of the next. Lines end at a line feed; a carriage return before it
// is dropped. A line longer than the limit is an error, not a bigger buffer.

#include <cstddef>
#include <string>

#include "common/error.h"
#include "service/transport.h"

namespace corvane::service {

// Code of the error of a line longer than the reader's limit.
inline constexpr std::string_view kLineTooLongCode = "service.lineTooLong";
// Code of the error of a stream that ended (possibly inside a line).
inline constexpr std::string_view kEndOfStreamCode = "service.eof";

class LineReader {
 public:
  static constexpr std::size_t kInitialBuffer = 4 * 1024;

  // What bytes after the last line feed are at the end of the stream: an
  // error, or one more line (as Go's line scanner reads them).
  enum class Tail { Error, AsLine };

  LineReader(Conn& conn, std::size_t maxLine, Tail tail = Tail::Error);

  // The next line without its line end. The end of the stream, also inside
  // an unfinished line (unless Tail::AsLine), is an error with
  // kEndOfStreamCode ("EOF" or "unexpected EOF"); a read failure is returned
  // as it is.
  [[nodiscard]] common::Result<std::string> readLine();

 private:
  Conn& conn_;
  std::size_t maxLine_;
  Tail tail_;
  std::string buf_;
  std::size_t start_ = 0;  // first unread byte in buf_
  std::size_t end_ = 0;    // one past the last byte read into buf_
  bool broken_ = false;    // a line was too long: the framing is lost
};

}  // namespace corvane::service
