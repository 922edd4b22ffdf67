#include "common/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

namespace {

// One table per place in a quantum: the character's six bits already
// shifted into place, with flags above them. Characters of one alphabet
// only are marked, so that a text mixing the two is refused; '=' and
// anything outside both alphabets is invalid; CR, LF and space send the
// text to the slow path that removes them.
constexpr std::uint32_t kStdOnly = 1u << 24;
constexpr std::uint32_t kUrlOnly = 1u << 25;
constexpr std::uint32_t kBadChar = 1u << 26;
constexpr std::uint32_t kBlank = 1u << 27;
using QuantumTable = std::array<std::uint32_t, 256>;

constexpr QuantumTable makeQuantumTable(int shift) {
  QuantumTable t{};
  for (auto& v : t) v = kBadChar;
  constexpr std::string_view kShared = kStdAlphabet.substr(0, 62);  // both alphabets' first 62
  for (std::size_t i = 0; i < kShared.size(); ++i) {
    t[static_cast<unsigned char>(kShared[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  t['+'] = 62u << shift | kStdOnly;
  t['/'] = 63u << shift | kStdOnly;
  t['-'] = 62u << shift | kUrlOnly;
  t['_'] = 63u << shift | kUrlOnly;
  t['\r'] = t['\n'] = t[' '] = kBlank;
  return t;
}

constexpr QuantumTable kB64At0 = makeQuantumTable(18);
constexpr QuantumTable kB64At1 = makeQuantumTable(12);
constexpr QuantumTable kB64At2 = makeQuantumTable(6);
constexpr QuantumTable kB64At3 = makeQuantumTable(0);

std::uint32_t base64Quantum(const char* p) {
  return kB64At0[static_cast<unsigned char>(p[0])] | kB64At1[static_cast<unsigned char>(p[1])] |
         kB64At2[static_cast<unsigned char>(p[2])] | kB64At3[static_cast<unsigned char>(p[3])];
}

// The three bytes of a quantum at out, and one more past them that the next
// quantum overwrites or the final length leaves out.
void putQuantum(char* out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t bytes = std::byteswap(v << 8);
    std::memcpy(out, &bytes, sizeof bytes);
  } else {
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
    out[3] = 0;
  }
}

enum class AnyOutcome { Decoded, Refused, HasBlank };

// Decodes text without CR, LF or space as the first of the four encodings
// that takes it would. They decode every text they share to the same bytes,
// so one pass decides: the padded ones take a length divisible by four
// ending in at most two '=' after two or three characters of the last
// quantum, the unpadded ones a length not one more than a multiple of four
// and no '=', and all of them only one alphabet's two extra characters.
AnyOutcome decodeCompact(std::string_view text, std::string& out) {
  std::string_view body = text;
  // A blank may be what puts the length wrong.
  auto refused = [&] {
    const bool blank = text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos ||
                       text.find(' ') != std::string_view::npos;
    return blank ? AnyOutcome::HasBlank : AnyOutcome::Refused;
  };
  if (body.ends_with('=')) {
    if (text.size() % 4 != 0) return refused();
    body.remove_suffix(body.ends_with("==") ? 2 : 1);
  } else if (text.size() % 4 == 1) {
    return refused();
  }
  const std::size_t full = body.size() / 4;
  const std::size_t rest = body.size() % 4;  // 0, 2 or 3 by now
  AnyOutcome outcome = AnyOutcome::Decoded;
  // Written in place: filling the room first would cost a pass.
  out.resize_and_overwrite(full * 3 + 4, [&](char* const begin, std::size_t) -> std::size_t {
    char* o = begin;
    const char* p = body.data();
    std::uint32_t seen = 0;
    std::size_t q = 0;
    // Four quanta a step, then one at a time; a bad character stops at the
    // end of its step.
    constexpr std::uint32_t kStop = kBadChar | kBlank;
    for (; q + 4 <= full; q += 4, p += 16, o += 12) {
      const std::uint32_t a = base64Quantum(p);
      const std::uint32_t b = base64Quantum(p + 4);
      const std::uint32_t c = base64Quantum(p + 8);
      const std::uint32_t d = base64Quantum(p + 12);
      seen |= a | b | c | d;
      if ((seen & kStop) != 0) break;
      putQuantum(o, a);
      putQuantum(o + 3, b);
      putQuantum(o + 6, c);
      putQuantum(o + 9, d);
    }
    for (; q < full && (seen & kStop) == 0; ++q, p += 4, o += 3) {
      const std::uint32_t a = base64Quantum(p);
      seen |= a;
      putQuantum(o, a);
    }
    std::size_t len = static_cast<std::size_t>(o - begin);
    if ((seen & kStop) == 0 && rest != 0) {
      // The last quantum's leftover bits are ignored.
      std::uint32_t v = kB64At0[static_cast<unsigned char>(p[0])] | kB64At1[static_cast<unsigned char>(p[1])];
      if (rest == 3) v |= kB64At2[static_cast<unsigned char>(p[2])];
      seen |= v;
      putQuantum(o, v);
      len += rest - 1;
    }
    if ((seen & kBlank) != 0) {
      outcome = AnyOutcome::HasBlank;
      return 0;
    }
    if ((seen & kBadChar) != 0 || (seen & (kStdOnly | kUrlOnly)) == (kStdOnly | kUrlOnly)) {
      outcome = AnyOutcome::Refused;
      return 0;
    }
    return len;
  });
  return outcome;
}
}  // namespace

std::optional<std::string> decodeAnyEncoding(std::string_view text) {
  std::string out;
  AnyOutcome outcome = decodeCompact(text, out);
  if (outcome == AnyOutcome::HasBlank) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n' && c != ' ') kept.push_back(c);
    }
    outcome = decodeCompact(kept, out);
  }
  if (outcome != AnyOutcome::Decoded) return std::nullopt;
  return out;
}

}  // namespace corvane::common::base64
