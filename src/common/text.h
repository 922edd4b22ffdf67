#pragma once
// Text helpers with Go semantics: Unicode trimming and lower-casing, Go's
// integer parsing and strconv.Quote.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// Go's unicode.IsSpace: U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t r);
namespace detail {
std::string_view trimSpaceSlow(std::string_view s);
}
// strings.TrimSpace (returns a view into s).
inline std::string_view trimSpace(std::string_view s) {
  // Nearly every text starts and ends with a printable ASCII byte, which no
  // space is: then there is nothing to trim and no rune to decode.
  auto printable = [](char c) { return static_cast<unsigned char>(c - 0x21) < 0x5e; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return detail::trimSpaceSlow(s);
}
// unicode.ToLower / ToUpper per code point (simple mapping).
char32_t toLower(char32_t r);
char32_t toUpper(char32_t r);
// strings.ToLower / ToUpper; invalid bytes are kept as they are.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// ASCII-only helpers, for protocol keys.
std::string asciiLower(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
// strings.EqualFold (simple Unicode folding).
bool equalFold(std::string_view a, std::string_view b);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// strings.Split: an empty separator is not allowed; "" gives {""}.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// strings.Fields: split around runs of Unicode white space.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// strconv.ParseInt / ParseUint / Atoi. On a range error the value holds the
// saturated limit, as Go returns it.
enum class NumError { None, Syntax, Range };
struct IntParse {
  std::int64_t value = 0;
  NumError error = NumError::None;
  bool ok() const { return error == NumError::None; }
};
struct UintParse {
  std::uint64_t value = 0;
  NumError error = NumError::None;
  bool ok() const { return error == NumError::None; }
};
// base 0 means: prefix 0x, 0o, 0b or 0 selects it and underscores are
// allowed, as in Go. bitSize 0 means 64.
IntParse parseInt(std::string_view s, int base = 10, int bitSize = 64);
UintParse parseUint(std::string_view s, int base = 10, int bitSize = 64);
// strconv.Atoi: like parseInt(s, 10, 64).
IntParse atoi(std::string_view s);
// strconv.ParseFloat(s, 64) for decimal forms; returns false on syntax error.
bool parseFloat(std::string_view s, double& out);

// strconv.Quote: double-quoted Go string literal, non-printable runes
// escaped, invalid bytes as \x.., printable Unicode kept.
std::string quote(std::string_view s);

// Shortest decimal that reads back as the same double, as Go's
// strconv.FormatFloat(f, 'g'-like JSON rules) — see json.h for the JSON form.
// formatFloat(x, 'f', -1) equivalent: plain notation, shortest digits.
std::string formatFloatPlain(double x);

}  // namespace corvane::common
