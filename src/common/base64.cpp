#include "common/base64.h"

#include <array>
#include <cstdint>

namespace corvane::common::base64 {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<std::uint8_t, 256>;

constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    m[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdMap = makeDecodeMap(kStdAlphabet);
constexpr DecodeMap kUrlMap = makeDecodeMap(kUrlAlphabet);

bool isUrl(Encoding enc) { return enc == Encoding::URL || enc == Encoding::RawURL; }
bool isPadded(Encoding enc) { return enc == Encoding::Std || enc == Encoding::URL; }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Go's CorruptInputError text.
Error corrupt(std::size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

std::string encode(std::string_view data, Encoding enc) {
  const std::string_view alphabet = isUrl(enc) ? kUrlAlphabet : kStdAlphabet;
  const bool pad = isPadded(enc);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[v >> 18 & 0x3F]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 0x3F]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
  return out;
}

// Follows Go's decodeQuantum step by step, so that the same inputs fail and
// the error names the same offset.
Result<std::string> decode(std::string_view src, Encoding enc) {
  const DecodeMap& map = isUrl(enc) ? kUrlMap : kStdMap;
  const bool padded = isPadded(enc);
  // Sized for the longest result up front and cut to length at the end:
  // appending three bytes at a time cost a length check and a copy call
  // each.
  std::string out(src.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  auto result = [&]() -> Result<std::string> {
    out.resize(len);
    return std::move(out);
  };
  std::size_t si = 0;
  while (si < src.size()) {
    // Quanta of four alphabet characters, nearly all of a text, decode the
    // same in one step; the rest takes the careful path below.
    while (si + 4 <= src.size()) {
      const std::uint8_t a = map[static_cast<unsigned char>(src[si])];
      const std::uint8_t b = map[static_cast<unsigned char>(src[si + 1])];
      const std::uint8_t c = map[static_cast<unsigned char>(src[si + 2])];
      const std::uint8_t d = map[static_cast<unsigned char>(src[si + 3])];
      if (((a | b | c | d) & 0x80) != 0) break;
      const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                              static_cast<std::uint32_t>(c) << 6 | d;
      out[len] = static_cast<char>(v >> 16);
      out[len + 1] = static_cast<char>(v >> 8 & 0xFF);
      out[len + 2] = static_cast<char>(v & 0xFF);
      len += 3;
      si += 4;
    }
    if (si == src.size()) return result();
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool trailingGarbage = false;
    std::size_t garbageAt = 0;
    bool done = false;  // padding or the end of input ended this quantum
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return result();
        if (j == 1 || padded) return std::unexpected(corrupt(si - j));
        dlen = j;
        done = true;
        break;
      }
      const char in = src[si++];
      const std::uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        --j;  // line breaks are skipped anywhere
        continue;
      }
      if (!padded || in != '=') return std::unexpected(corrupt(si - 1));
      // Padding: only after two or three characters of the quantum.
      if (j == 0 || j == 1) return std::unexpected(corrupt(si - 1));
      if (j == 2) {
        // "==" is expected; the first '=' is consumed.
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return std::unexpected(corrupt(src.size()));
        if (src[si] != '=') return std::unexpected(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) {
        trailingGarbage = true;
        garbageAt = si;
      }
      dlen = j;
      done = true;
      break;
    }
    const std::uint32_t val = static_cast<std::uint32_t>(dbuf[0]) << 18 | static_cast<std::uint32_t>(dbuf[1]) << 12 |
                              static_cast<std::uint32_t>(dbuf[2]) << 6 | dbuf[3];
    // Non-zero bits left over in the last character are accepted, as in
    // Go's default (non-strict) mode.
    out[len++] = static_cast<char>(val >> 16);
    if (dlen >= 3) out[len++] = static_cast<char>(val >> 8 & 0xFF);
    if (dlen == 4) out[len++] = static_cast<char>(val & 0xFF);
    if (trailingGarbage) return std::unexpected(corrupt(garbageAt));
    if (done) break;
  }
  return result();
}

}  // namespace corvane::common::base64
