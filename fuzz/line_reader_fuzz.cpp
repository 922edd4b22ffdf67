// libFuzzer harness for the service's line reader: over a connection that
// hands out the bytes in chunks of any size, the reader returns exactly the
// lines a plain split gives (carriage return before the line feed dropped),
// refuses a line over the limit and stays refused, and ends with the end of
// the stream.
//
// Input: byte 0 chooses the limit, byte 1 the tail rule and the chunk sizes,
// the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service/conn_testing.h"
#include "service/line_reader.h"

using corvane::fuzz::check;

namespace {

namespace service = corvane::service;
namespace common = corvane::common;

class ChunkedConn final : public service::ReadOnlyConn {
 public:
  ChunkedConn(std::string_view data, std::uint32_t seed) : data_(data), seed_(seed | 1) {}
  common::Result<std::size_t> read(std::span<char> buf) override {
    check(!buf.empty(), "the reader never asks for zero bytes");
    seed_ = seed_ * 1103515245u + 12345u;
    const std::size_t chunk = 1 + (seed_ >> 16) % 9;
    const std::size_t n = std::min({chunk, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::uint32_t seed_;
  std::size_t pos_ = 0;
};

void expectLine(service::LineReader& reader, std::string_view want) {
  auto got = reader.readLine();
  check(got.has_value() && *got == want, "the reader returns the next line of the split");
}

void expectError(service::LineReader& reader, std::string_view code) {
  auto got = reader.readLine();
  check(!got.has_value() && got.error().is(code), "the reader fails with the expected code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t maxLine = data[0] % 80;
  const auto tail = (data[1] & 1) ? service::LineReader::Tail::AsLine : service::LineReader::Tail::Error;
  const auto stream = corvane::fuzz::asText(data + 2, size - 2);
  ChunkedConn conn(stream, data[1]);
  service::LineReader reader(conn, maxLine, tail);

  std::string_view rest = stream;
  for (;;) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > maxLine) {
      expectError(reader, service::kLineTooLongCode);
      expectError(reader, service::kLineTooLongCode);
      return 0;
    }
    expectLine(reader, line);
  }
  if (rest.empty()) {
    expectError(reader, service::kEndOfStreamCode);
    return 0;
  }
  if (rest.size() > maxLine + 1) {
    expectError(reader, service::kLineTooLongCode);
    return 0;
  }
  if (tail == service::LineReader::Tail::Error) {
    expectError(reader, service::kEndOfStreamCode);
    return 0;
  }
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  if (rest.size() > maxLine) {
    expectError(reader, service::kLineTooLongCode);
    return 0;
  }
  expectLine(reader, rest);
  expectError(reader, service::kEndOfStreamCode);
  return 0;
}
