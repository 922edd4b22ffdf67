/*
 * Trims, splits, folds, compares, parses and quotes text held as UTF-8 bytes, following Go's
 * results. Rune-wise functions step through the bytes with decodeRune, moving on by the width it
 * returns, and look case up in sorted range tables. Signed integers go through the unsigned parser
 * and are then held to the signed range; floats are cleaned first and converted by from_chars.
 * Both number parsers accept underscores while scanning and check their placement afterwards on
 * the uncleaned text. Nothing is remembered between calls.
 */
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/hex.h"
#include "common/utf8.h"

namespace corvane::common {

namespace unicode {

// One rule for the runes lo, lo + stride and so on up to hi, both ends included: add delta. With
// lo 0x100, stride 2 and delta 1, 0x102 becomes 0x103 while 0x101 stays as it is.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  int stride;
  int delta;
};
struct PrintRange {
  char32_t lo;
  char32_t hi;
};

// Made at build time from the Unicode data files (tools/gen/unicode_tables.py).
#include "unicode_tables.inc"

namespace {

// Binary search, so the table must be sorted by lo and its ranges must not overlap. Gives nullptr
// when r lies before the first range or in a gap between two.
template <class Range, std::size_t N>
const Range* findRange(const Range (&table)[N], char32_t r) {
  // The last range starting at or before r.
  const Range* it = std::upper_bound(table, table + N, r, [](char32_t v, const Range& x) { return v < x.lo; });
  if (it == table) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

template <std::size_t N>
char32_t mapRune(const CaseRange (&table)[N], char32_t r) {
  const CaseRange* range = findRange(table, r);
  // A rune inside the range but off the stride has no mapping and is returned unchanged.
  if (!range || (r - range->lo) % static_cast<char32_t>(range->stride) != 0) return r;
  // Added in signed 64-bit arithmetic because delta may be negative while char32_t is unsigned.
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + range->delta);
}

}  // namespace

// For comparing runes, not for display: two runes that differ only in case fold to the same value.
char32_t fold(char32_t r) { return mapRune(kFoldRanges, r); }

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return findRange(kPrintRanges, r) != nullptr;
}

}  // namespace unicode

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // A valid non-ASCII sequence takes at least two bytes, so width 1 on a byte from 0x80 up marks
    // an invalid one. Passing it through f would turn it into a different character.
    if (r.width == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.push_back(s[i]);  // an invalid byte stays as it is
    } else {
      appendRune(out, f(r.value));
    }
    i += r.width;
  }
  return out;
}

// Go's underscoreOK: underscores only between digits, or between a base
// prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Kind of the last character seen: '^' for none yet, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. So "0x_1f" and "1_000" pass, while "_1", "1__0", "1_" and
  // "1_.5" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = lowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';  // the prefix counts as a digit
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = lowerAscii(c);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Also rewrites 0 to 64 in the caller's variable, so later shifts can use bitSize directly.
bool validBitSize(int& bitSize) {
  if (bitSize == 0) bitSize = 64;
  return bitSize > 0 && bitSize <= 64;
}

}  // namespace

bool isSpace(char32_t r) {
  if (r <= 0xFF) return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// Moves start forward, then end backward but not past start, so text of nothing but spaces gives
// an empty view. The result points into s and is valid only as long as the bytes behind s.
std::string_view detail::trimSpaceSlow(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++start;
      continue;
    }
    const Rune r = decodeRune(s, start);
    // Width 1 here means an invalid byte, which is kept and ends the trimming.
    if (r.width == 1 || !isSpace(r.value)) break;
    start += r.width;
  }
  std::size_t end = s.size();
  while (end > start) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      --end;
      continue;
    }
    // Decodes within what is left, so the last rune can't reach back into the part already
    // trimmed.
    const Rune r = decodeLastRune(s.substr(start, end - start));
    if (r.width == 1 || !isSpace(r.value)) break;
    end -= r.width;
  }
  return s.substr(start, end - start);
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  return unicode::mapRune(unicode::kLowerRanges, r);
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  return unicode::mapRune(unicode::kUpperRanges, r);
}

std::string toLower(std::string_view s) {
  // ASCII text needs neither decoding nor tables, and its length doesn't change.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return asciiLower(s);
  }
  return mapRunes(s, [](char32_t r) { return toLower(r); });
}

std::string toUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return toUpper(r); });
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Compares byte by byte: A to Z match a to z, and other bytes, including those of non-ASCII
// characters, must be equal.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Go walks each rune's simple folding orbit; the orbits are exactly the
// classes of runes with the same simple case folding, so comparing the
// folded runes gives the same answer (K, k and the Kelvin sign match; 'İ'
// matches nothing but itself).
bool equalFold(std::string_view a, std::string_view b) {
  // Two offsets, because runes that fold alike may differ in width: "k" takes one byte, the Kelvin
  // sign three. For the same reason the sizes can't be compared up front.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    i += ra.width;
    j += rb.width;
    if (ra.value != rb.value && unicode::fold(ra.value) != unicode::fold(rb.value)) return false;
  }
  // Both texts must be used up, or one is just a prefix of the other.
  return i == a.size() && j == b.size();
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Go splits into UTF-8 sequences; an invalid byte becomes U+FFFD, except
    // in the last part, which Go takes as the rest of the string.
    for (std::size_t i = 0; i < s.size();) {
      const Rune r = decodeRune(s, i);
      if (i + r.width == s.size() || r.value != kReplacementChar) {
        out.emplace_back(s.substr(i, r.width));
      } else {
        out.emplace_back("\xEF\xBF\xBD");
      }
      i += r.width;
    }
    return out;
  }
  // Empty parts are kept: "a,,b" on "," gives "a", "" and "b", and an empty text gives one empty
  // part. With an empty separator an empty text gives no parts.
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    const Rune r = decodeRune(s, i);
    // An invalid byte counts as part of a field, not as a space.
    const bool space = !(r.width == 1 && static_cast<unsigned char>(s[i]) >= 0x80) && isSpace(r.value);
    if (space) {
      // Closes a field only if one is open, so a run of spaces, or spaces at the start, yields no
      // empty fields.
      if (fieldStart != std::string_view::npos) {
        out.emplace_back(s.substr(fieldStart, i - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += r.width;
  }
  if (fieldStart != std::string_view::npos) out.emplace_back(s.substr(fieldStart));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts `to` before every UTF-8 sequence and at the end.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t w = decodeRune(s, i).width;
      out.append(to);
      out.append(s.substr(i, w));
      i += w;
    }
    // One more copy than there are sequences: "ab" with "-" becomes "-a-b-".
    out.append(to);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // Goes on after the matched text in s, so what was inserted is not searched again.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Base 0 takes the base from the prefix and allows underscores; an explicit base allows neither. A
// Syntax error carries 0, a Range error the largest value that fits bitSize.
UintParse parseUint(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, NumError::Syntax};
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs a digit after it. Bare "0x" is therefore read as octal and fails on the x,
      // while "0" loses its only character as the octal prefix and gives 0.
      const char p = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
      if (p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NumError::Syntax};  // Go reports an invalid base as its own error
  }
  if (!validBitSize(bitSize)) return {0, NumError::Syntax};

  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  const std::uint64_t maxVal =
      bitSize == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bitSize) - 1;
  // The smallest n whose product with base no longer fits in 64 bits; for base 10 that is
  // 1844674407370955162. Testing n against it before the multiplication keeps the product from
  // wrapping.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(base) + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    const char l = lowerAscii(c);
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return {0, NumError::Syntax};
    }
    if (d >= static_cast<unsigned>(base)) return {0, NumError::Syntax};
    // Like Go, an overflow ends the parse at once, even if a bad character
    // follows.
    if (n >= cutoff) return {maxVal, NumError::Range};
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + d;
    // The first test catches a sum that wrapped past 64 bits, the second one too big for bitSize:
    // with 8 bits, "256" reaches 250 + 6, over 255, and gives 255 with Range.
    if (n1 < n || n1 > maxVal) return {maxVal, NumError::Range};
    n = n1;
  }
  // Checked on s0, which still has its base prefix: an underscore right after "0x" is allowed, one
  // at the very start is not.
  if (underscores && !underscoreOK(s0)) return {0, NumError::Syntax};
  return {n, NumError::None};
}

// Takes one sign off and leaves the rest to parseUint, which knows no signs, so "--5" is a syntax
// error.
IntParse parseInt(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, NumError::Syntax};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const UintParse u = parseUint(s, base, bitSize);
  if (u.error == NumError::Syntax) return {0, NumError::Syntax};
  // parseUint worked on its own copy of bitSize, so 0 must be turned into 64 here too before the
  // shift below. Its range was already checked there.
  validBitSize(bitSize);
  // The negative side reaches one further. With 8 bits cutoff is 128: "-128" is accepted, "128"
  // gives 127 with Range and "-129" gives -128 with Range.
  const std::uint64_t cutoff = std::uint64_t{1} << (bitSize - 1);
  if (!neg && u.value >= cutoff) return {static_cast<std::int64_t>(cutoff - 1), NumError::Range};
  if (neg && u.value > cutoff) return {static_cast<std::int64_t>(0 - cutoff), NumError::Range};
  // u.value <= 2^63 here; the unsigned negation wraps to the right value.
  return {static_cast<std::int64_t>(neg ? 0 - u.value : u.value), NumError::None};
}

IntParse atoi(std::string_view s) { return parseInt(s, 10, 64); }

namespace {

// Lowers s but not prefix, so prefix must be given in lower case.
int commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  std::size_t n = std::min(s.size(), prefix.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (lowerAscii(s[i]) != prefix[i]) return static_cast<int>(i);
  }
  return static_cast<int>(n);
}

// Go's "inf", "infinity" (signed, any case) and "nan" (unsigned, any case).
bool parseSpecial(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (lowerAscii(s[0]) == 'n') {
    if (s.size() == 3 && commonPrefixLenIgnoreCase(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  const int n = commonPrefixLenIgnoreCase(rest, "infinity");
  // The whole rest must be used up: "inf" and "infinity" pass, while "infin" stops at 5 and "info"
  // matches 3 of its 4 characters.
  if ((n == 3 || n == 8) && static_cast<std::size_t>(n) == rest.size()) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

}  // namespace

// Go's accepted syntax: optional sign, decimal digits with an optional point
// and an optional e exponent, or 0x hex digits with a required p exponent;
// underscores between digits. An overflow is an error too (Go gives ±Inf
// with ErrRange); an underflow gives (signed) zero, as in Go.
bool parseFloat(std::string_view s, double& out) {
  // On failure out keeps its old value, except on overflow, where it is set to a signed infinity
  // although the result is false.
  if (parseSpecial(s, out)) return true;
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lowerAscii(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  std::string clean;  // what from_chars reads: no sign, prefix or underscores
  bool underscores = false, sawDot = false, sawDigits = false;
  // from_chars reports too large and too small with the same error, so the size is estimated here.
  // Digits before the point count up from the first non-zero one, zeros right after the point
  // count down: "123.4" gives 3, "0.001" gives -2.
  long magnitude = 0;  // rough scale of the value, to tell overflow from underflow
  bool sawNonZero = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char l = lowerAscii(c);
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) break;
      sawDot = true;
      clean.push_back(c);
    } else if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      sawDigits = true;
      if (c != '0') sawNonZero = true;
      if (sawNonZero && !sawDot) ++magnitude;
      if (!sawNonZero && sawDot) --magnitude;
      clean.push_back(c);
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  // In hex, e is a digit, so p marks the exponent instead.
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lowerAscii(s[i]) == expChar) {
    clean.push_back(expChar);
    ++i;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') {
      if (s[i] == '-') clean.push_back('-');
      ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    // The number's own sign was never put into clean, so a '-' at its end can only be the
    // exponent's.
    const bool expNeg = !clean.empty() && clean.back() == '-';
    long e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean.push_back(s[i]);
      // Stops growing once it reaches 100000, so a very long exponent can't overflow e. Its digits
      // still all go to from_chars.
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    // In hex the exponent counts bits, four to a digit.
    magnitude += (expNeg ? -e : e) / (hex ? 4 : 1);
  } else if (hex) {
    return false;  // a hex mantissa needs a p exponent
  }
  if (i != s.size()) return false;
  if (underscores && !underscoreOK(s.substr(0, i))) return false;

  double v = 0;
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, fmt);
  if (ptr != clean.data() + clean.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // "1e400" has magnitude 401 and is an overflow; "1e-400" has -399 and becomes zero with
    // success.
    if (magnitude > 0) {
      out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return false;
    }
    v = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  // The sign is applied last, so "-0" and a negative underflow give negative zero.
  out = neg ? -v : v;
  return true;
}

namespace {

void appendEscapedRune(std::string& out, char32_t r) {
  // Comes before the print test, since both characters are printable and would otherwise go out
  // unescaped, ending the quoted text early or starting a false escape.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (unicode::isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    const char b = static_cast<char>(r);
    appendHexLower(out, std::string_view(&b, 1));
    return;
  }
  // Surrogates and values past the Unicode range are not characters, so they are written as the
  // replacement character's escape.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  // The rune's big-endian bytes give the fixed four or eight digits.
  const char be[4] = {static_cast<char>(r >> 24), static_cast<char>(r >> 16), static_cast<char>(r >> 8),
                      static_cast<char>(r)};
  if (r < 0x10000) {
    out += "\\u";
    appendHexLower(out, std::string_view(be + 2, 2));
  } else {
    out += "\\U";
    appendHexLower(out, std::string_view(be, 4));
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // Tells an invalid byte from a real U+FFFD in the text, which is three bytes wide. The byte
    // itself is shown, so FF becomes \xff and isn't lost.
    if (r.width == 1 && r.value == kReplacementChar) {
      out += "\\x";
      appendHexLower(out, s.substr(i, 1));
    } else {
      appendEscapedRune(out, r.value);
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

std::string formatFloatPlain(double x) {
  // NaN and the infinities have no digits or exponent to take apart below.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as x, laid out without an exponent:
  // 1e23 is "100000000000000000000000", not its exact binary value.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, so buf has ample room.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // The decimal point follows this many digits.
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  // Negative zero has had its sign written already and comes out as "-0".
  if (digits == "0") {
    out += "0";
  } else if (point <= 0) {
    // 0.00125 has digits "125" and exponent -3, so point is -2 and two zeros go in front.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1e23 has the single digit "1" and point 24, so 23 zeros follow it.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // 12.5 has digits "125" and point 2, which puts the point after "12".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace corvane::common
