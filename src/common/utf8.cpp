#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace corvane::common {

namespace {

// Accepted range of the second byte for each lead byte of a multi-byte
// sequence; the later continuation bytes are always 0x80-0xBF. This is how
// overlong forms (E0 80.., F0 80..), surrogates (ED A0..) and values past
// U+10FFFF (F4 90..) are kept out.
struct Lead {
  std::uint8_t size;
  std::uint8_t lo;
  std::uint8_t hi;
};

constexpr Lead leadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool validRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

}  // namespace

Rune decodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  const Lead lead = leadOf(b0);
  if (lead.size == 0 || s.size() - pos < lead.size) return {kReplacementChar, 1};
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  if (b1 < lead.lo || b1 > lead.hi) return {kReplacementChar, 1};
  if (lead.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (b2 < 0x80 || b2 > 0xBF) return {kReplacementChar, 1};
  if (lead.size == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  const auto b3 = static_cast<unsigned char>(s[pos + 3]);
  if (b3 < 0x80 || b3 > 0xBF) return {kReplacementChar, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4};
}

Rune decodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const std::size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<unsigned char>(s[end - 1]), 1};
  // Look back at most four bytes for a rune start, like Go, so that a long
  // run of invalid bytes is not scanned again and again.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const Rune r = decodeRune(s.substr(start), 0);
  if (start + r.width != end) return {kReplacementChar, 1};
  return r;
}

bool validUtf8(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  auto word = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    return w;
  };
  // Nearly every text is ASCII: words up to the last, which is read to end
  // with the text (overlapping), rather than a byte at a time.
  std::size_t i = 0;
  if (s.size() >= 8) {
    while (i + 8 <= s.size() && (word(i) & kHighBits) == 0) i += 8;
    if (i == s.size() || (i + 8 > s.size() && (word(s.size() - 8) & kHighBits) == 0)) return true;
  } else {
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return true;
  }
  // From i on, which starts a rune: every byte before it is ASCII.
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (s.size() - i >= 8 && (word(i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (r.width == 1) return false;  // a valid multi-byte rune is never 1 byte
    i += r.width;
  }
  return true;
}

bool isAscii(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeRune(s, i).width;
  }
  return n;
}

std::string sanitizeUtf8(std::string_view s) {
  if (validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.width == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      appendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

void appendRune(std::string& out, char32_t r) {
  if (!validRune(r)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    out.push_back(r.value);
    i += r.width;
  }
  return out;
}

std::string fromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) appendRune(out, r);
  return out;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    i += r.width;
    if (r.value < 0x10000) {
      out.push_back(static_cast<char16_t>(r.value));
    } else {
      const char32_t v = r.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string fromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      appendRune(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      appendRune(out, c);  // an unpaired surrogate becomes U+FFFD here
    }
  }
  return out;
}

}  // namespace corvane::common
