#pragma once
// UTF-8 with Go's rules: an invalid byte decodes as U+FFFD of width 1.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::common {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;     // kReplacementChar for an invalid byte
  std::size_t width;  // bytes consumed; 1 for an invalid byte, 0 at the end
};

// Decodes the rune starting at s[pos]. Surrogates, overlong forms and
// values above U+10FFFF are invalid.
Rune decodeRune(std::string_view s, std::size_t pos = 0);
// Decodes the last rune of s (like utf8.DecodeLastRuneInString).
Rune decodeLastRune(std::string_view s);
bool validUtf8(std::string_view s);
// Whether every byte is below 0x80; eight bytes at a time.
bool isAscii(std::string_view s);
// Number of runes, an invalid byte counting as one.
std::size_t runeCount(std::string_view s);
// Replaces each invalid byte with U+FFFD (as Go's strings.ToValidUTF8 would
// per byte, not per run).
std::string sanitizeUtf8(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range).
void appendRune(std::string& out, char32_t r);
std::u32string toRunes(std::string_view s);
std::string fromRunes(std::u32string_view r);

// UTF-16 for Win32 calls; invalid UTF-8 becomes U+FFFD, unpaired
// surrogates become U+FFFD on the way back.
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

}  // namespace corvane::common
