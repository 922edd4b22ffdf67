#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::common {
namespace {

struct DecodeCase {
  std::string in;
  char32_t value;
  std::size_t width;
};

TEST(Utf8Test, DecodeRuneFollowsGo) {
  const DecodeCase cases[] = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},                // a real U+FFFD is valid, width 3
      {"\xED\x9F\xBF", 0xD7FF, 3},                // last rune before the surrogates
      {"\xEE\x80\x80", 0xE000, 3},                // first rune after them
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},          // the largest rune
      {"\x80", kReplacementChar, 1},              // lone continuation byte
      {"\xC0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xC1\xBF", kReplacementChar, 1},          // overlong
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong '/'
      {"\xF0\x80\x80\xAF", kReplacementChar, 1},  // overlong '/'
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate U+D800
      {"\xED\xBF\xBF", kReplacementChar, 1},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
      {"\xE2\x82", kReplacementChar, 1},  // cut short
      {"\xF0\x9F\x98", kReplacementChar, 1},
      {"\xC3\x28", kReplacementChar, 1},  // bad continuation
  };
  for (const auto& c : cases) {
    const Rune r = decodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, DecodeRuneAtPosition) {
  const std::string s = "a\xC3\xA9z";
  EXPECT_EQ(decodeRune(s, 1).value, 0xE9u);
  EXPECT_EQ(decodeRune(s, 2).value, kReplacementChar);  // inside the rune
  EXPECT_EQ(decodeRune(s, 2).width, 1u);
  EXPECT_EQ(decodeRune(s, 4).width, 0u);
  EXPECT_EQ(decodeRune(s, 99).width, 0u);
}

TEST(Utf8Test, DecodeLastRuneFollowsGo) {
  const DecodeCase cases[] = {
      {"", kReplacementChar, 0},
      {"ab", 'b', 1},
      {"a\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xA9", kReplacementChar, 1},
      {"\xC3\xA9\xA9", kReplacementChar, 1},  // one continuation too many
      {"a\xE2\x82", kReplacementChar, 1},     // cut short at the end
      {"\xC3", kReplacementChar, 1},
      {"\x80\x80\x80\x80\x80", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    const Rune r = decodeLastRune(c.in);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, ValidityAndCount) {
  EXPECT_TRUE(validUtf8(""));
  EXPECT_TRUE(validUtf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_TRUE(validUtf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(validUtf8("a\xFF"));
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(validUtf8("\xC0\xAF"));
  EXPECT_FALSE(validUtf8("\xE2\x82"));
  // ASCII read a word at a time, the tail as the last word overlapping.
  for (const char* ascii : {"abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnopq"}) {
    EXPECT_TRUE(validUtf8(ascii)) << ascii;
  }
  EXPECT_TRUE(validUtf8("abcdefghij\xC3\xA9"));
  EXPECT_TRUE(
      validUtf8("\xC3\xA9"
                "abcdefghijk"));
  EXPECT_FALSE(validUtf8("abcdefg\xFF"));
  EXPECT_FALSE(validUtf8("abcdefgh\xFF"));
  EXPECT_FALSE(validUtf8("abcdefghijklmnop\xC3"));
  EXPECT_FALSE(
      validUtf8("abc\xFF"
                "defghijklmnop"));

  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(runeCount("\xF0\x9F\x98\x80!"), 2u);
  // Each invalid byte counts as one rune.
  EXPECT_EQ(runeCount("\xE2\x82"), 2u);
  EXPECT_EQ(runeCount("\xED\xA0\x80"), 3u);
}

TEST(Utf8Test, IsAsciiAtEveryLengthAndPlace) {
  // Every length around the eight-byte step, with the high byte at each place.
  for (std::size_t n = 0; n <= 17; ++n) {
    EXPECT_TRUE(isAscii(std::string(n, 'a'))) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string s(n, 'a');
      s[at] = '\x80';
      EXPECT_FALSE(isAscii(s)) << n << " " << at;
    }
  }
}

TEST(Utf8Test, SanitizeReplacesEachInvalidByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(sanitizeUtf8("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(sanitizeUtf8("a\xFF"
                         "b"),
            "a" + fffd + "b");
  EXPECT_EQ(sanitizeUtf8("\xE2\x82"), fffd + fffd);  // per byte, not per run
  EXPECT_EQ(sanitizeUtf8("\xED\xA0\x80"), fffd + fffd + fffd);
  EXPECT_EQ(sanitizeUtf8(fffd), fffd);
  EXPECT_TRUE(validUtf8(sanitizeUtf8("\xC0\x80\xF5\xFF\xFE")));
}

TEST(Utf8Test, AppendRune) {
  const struct {
    char32_t r;
    std::string out;
  } cases[] = {
      {'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendRune(out, c.r);
    EXPECT_EQ(out, c.out) << std::hex << static_cast<unsigned>(c.r);
  }
}

TEST(Utf8Test, RunesRoundTrip) {
  EXPECT_EQ(toRunes("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{'a', 0xE9, 0x1F600}));
  EXPECT_EQ(toRunes("a\xFF"), (std::u32string{'a', kReplacementChar}));
  EXPECT_EQ(fromRunes(std::u32string{'a', 0xE9, 0x1F600}), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(fromRunes(std::u32string{0xD800}), "\xEF\xBF\xBD");
}

TEST(Utf8Test, Utf16) {
  EXPECT_EQ(toUtf16("a\xE2\x82\xAC\xF0\x9F\x98\x80"), (std::u16string{u'a', 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(toUtf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
  EXPECT_EQ(fromUtf16(std::u16string{u'a', 0x20AC, 0xD83D, 0xDE00}), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(fromUtf16(std::u16string{0xD83D}), fffd);                 // lone high surrogate
  EXPECT_EQ(fromUtf16(std::u16string{0xDE00, u'x'}), fffd + "x");     // lone low surrogate
  EXPECT_EQ(fromUtf16(std::u16string{0xDE00, 0xD83D}), fffd + fffd);  // pair in the wrong order
  EXPECT_EQ(fromUtf16(std::u16string{0xD83D, u'x', 0xDE00}), fffd + "x" + fffd);
}

}  // namespace
}  // namespace corvane::common
