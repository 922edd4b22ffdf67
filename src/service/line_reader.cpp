#include "service/line_reader.h"

#include <algorithm>
#include <cstring>

namespace corvane::service {

LineReader::LineReader(Conn& conn, std::size_t maxLine, Tail tail)
    : conn_(conn), maxLine_(maxLine), tail_(tail), buf_(std::min(kInitialBuffer, maxLine + 1), '\0') {}

common::Result<std::string> LineReader::readLine() {
  if (broken_) return common::fail("line too long", std::string(kLineTooLongCode));
  std::size_t scanned = start_;  // bytes before this hold no line feed
  for (;;) {
    const char* begin = buf_.data() + start_;
    if (const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
      std::size_t len = static_cast<const char*>(nl) - begin;
      std::string line(begin, len);
      start_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxLine_) break;
      return line;
    }
    scanned = end_;
    // The line end may still be a carriage return + line feed: one byte over
    // the limit is not yet too long.
    if (end_ - start_ > maxLine_ + 1) break;
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, maxLine_ + 2));
    }
    auto n = conn_.read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      if (tail_ == Tail::AsLine && end_ > start_) {
        std::string line(buf_.data() + start_, end_ - start_);
        start_ = end_;
        if (line.back() == '\r') line.pop_back();
        if (line.size() > maxLine_) break;
        return line;
      }
      return common::fail(end_ == start_ ? "EOF" : "unexpected EOF", std::string(kEndOfStreamCode));
    }
    end_ += *n;
  }
  // Whatever follows cannot be framed any more: the reader stays broken.
  broken_ = true;
  buf_ = std::string();
  return common::fail("line too long", std::string(kLineTooLongCode));
}

}  // namespace corvane::service
