/*
 * Feeds scripted chunks to the line reader to check how it frames lines, however the bytes are
 * split between reads. The cases cover both ends of a stream, the length limit and how much is
 * read before a line is given up.
 */
#include "service/line_reader.h"

#include <gtest/gtest.h>

#include <deque>

#include "service/conn_testing.h"

namespace corvane::service {
namespace {

// A connection that hands out the scripted chunks one read at a time.
class ChunkConn final : public ReadOnlyConn {
 public:
  explicit ChunkConn(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // One call never joins two chunks; what does not fit in buf stays for the next call. Zero bytes
  // mean the end of the stream.
  common::Result<std::size_t> read(std::span<char> buf) override {
    ++reads;
    if (chunks_.empty()) return 0;
    std::string& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
};

// Collects lines until the first error, which it stores as "code:message".
std::vector<std::string> readAll(LineReader& r, std::string* endCode) {
  std::vector<std::string> lines;
  for (;;) {
    auto l = r.readLine();
    if (!l) {
      *endCode = l.error().code() + ":" + l.error().message();
      return lines;
    }
    lines.push_back(*l);
  }
}

TEST(LineReaderTest, SplitsLinesAcrossAndWithinReads) {
  // "two" and "three" are split between chunks, and the two line feeds in a row give the empty
  // line.
  ChunkConn conn({"one\r\ntw", "o\n\nthr", "ee\nfour\nfi", "ve"});
  LineReader r(conn, 100);
  std::string end;
  EXPECT_EQ(readAll(r, &end), (std::vector<std::string>{"one", "two", "", "three", "four"}));
  // The unfinished last line is not a line.
  EXPECT_EQ(end, std::string(kEndOfStreamCode) + ":unexpected EOF");
}

TEST(LineReaderTest, CleanEndAfterALineIsEof) {
  ChunkConn conn({"a\n"});
  LineReader r(conn, 100);
  std::string end;
  EXPECT_EQ(readAll(r, &end), std::vector<std::string>{"a"});
  EXPECT_EQ(end, std::string(kEndOfStreamCode) + ":EOF");
}

TEST(LineReaderTest, LinesUpToTheLimitPassLongerOnesBreakTheReader) {
  const std::string atLimit(10000, 'x');
  // The limit is 10000: the first line passes because its carriage return does not count, the
  // second has 10001 characters.
  ChunkConn conn({atLimit + "\r\n" + atLimit + "y\nafter\n"});
  LineReader r(conn, atLimit.size());
  auto first = r.readLine();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, atLimit);
  auto second = r.readLine();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kLineTooLongCode));
  // The framing is lost: nothing after it is read as a line.
  EXPECT_FALSE(r.readLine());
}

TEST(LineReaderTest, AnEndlessLineStopsReadingAtTheLimit) {
  std::deque<std::string> chunks(1000, std::string(4096, 'z'));
  ChunkConn conn(chunks);
  LineReader r(conn, 64 * 1024);
  auto l = r.readLine();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(kLineTooLongCode));
  // The buffer doubles from 4096 to 65536 bytes and then grows to 65538, so the reader gives up
  // after 17 of the 1000 chunks.
  EXPECT_LT(conn.reads, 40);
}

}  // namespace
}  // namespace corvane::service
