/*
 * Checks the text helpers against the results Go gives, mostly through tables of inputs and
 * expected outputs that a loop feeds to one function. The tests share no mutable state, so they
 * can run alone or in any order. Non-ASCII text is written as UTF-8 byte escapes, which lets a
 * case hold malformed sequences as well as valid ones. Error cases often pin the returned value
 * too, because the integer parsers promise a saturated limit when a number is out of range. Most
 * loops use EXPECT checks, so one bad row does not hide the rows after it.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::common {
namespace {

using Strings = std::vector<std::string>;

TEST(TextTest, IsSpaceIsGoWhiteSpace) {
  // 0x2000, 0x2005 and 0x200A stand for the whole run U+2000-200A: both ends and one point inside.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast makes the failure message show the code point as a hex number; C++20 streams refuse a
  // char32_t.
  for (char32_t r : spaces) EXPECT_TRUE(isSpace(r)) << std::hex << static_cast<unsigned>(r);
  // Zero-width space, the BOM and the Mongolian vowel separator are not
  // white space; neither are the ASCII separators U+001C-001F.
  const char32_t others[] = {0x08, 0x0E, 0x1C, 0x1F, 'a', 0x84, 0x86, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001};
  // Several values sit right beside a range to catch off-by-one bounds: 0x08 and 0x0E around
  // 0x09-0x0D, 0x84 and 0x86 around 0x85, 0x200B after 0x200A, 0x3001 after 0x3000.
  for (char32_t r : others) EXPECT_FALSE(isSpace(r)) << std::hex << static_cast<unsigned>(r);
}

// Inputs with a printable ASCII byte at both ends take the inline shortcut in trimSpace. The
// others, among them "\x7F" and "a\xC2\x85", must go through trimSpaceSlow, so both routes are
// covered.
TEST(TextTest, TrimSpace) {
  const struct {
    // The rows own their strings because trimSpace returns a view into its argument; c.in has to
    // stay alive until the comparison is done.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85x\xE3\x80\x80", "x"},                              // U+0085 and U+3000 trimmed
      {"\xC2\xA0x\xC2\xA0", "x"},                                  // U+00A0
      {"\xE2\x80\xA8\xE2\x80\xA9", ""},                            // U+2028 U+2029: nothing left
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the BOM
      {"\xA0x\xA0", "\xA0x\xA0"},                                  // a bare 0xA0 byte is invalid, not space
      {" \xFF ", "\xFF"},
      {"a b", "a b"},  // printable ends: nothing to trim
      {"\x7F", "\x7F"},
      {"a\xC2\x85", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << testing::PrintToString(c.in);
}

// Each row checks both directions from one input, since the mappings are not inverses: U+0130
// lowers to 'i', yet 'i' uppers to 'I'. One rune in gives one rune out, which is why U+00DF stays
// itself instead of becoming "SS".
TEST(TextTest, RuneCaseMappingIsSimpleMapping) {
  const struct {
    char32_t in, lower, upper;
  } cases[] = {
      {'A', 'a', 'A'},
      {'z', 'z', 'Z'},
      {'5', '5', '5'},
      {0xC0, 0xE0, 0xC0},      // À
      {0xFF, 0xFF, 0x178},     // ÿ upper-cases outside Latin-1
      {0xB5, 0xB5, 0x39C},     // micro sign
      {0xDF, 0xDF, 0xDF},      // ß has no simple upper case
      {0x1E9E, 0xDF, 0x1E9E},  // capital sharp s
      {0x130, 'i', 0x130},     // İ lower-cases to a plain i
      {0x131, 0x131, 'I'},     // dotless ı
      {0x17F, 0x17F, 'S'},     // long s
      {0x100, 0x101, 0x100},   // alternating Latin Extended-A pairs
      {0x101, 0x101, 0x100},
      {0x3A3, 0x3C3, 0x3A3},        // Σ
      {0x3C2, 0x3C2, 0x3A3},        // final sigma
      {0x1C4, 0x1C6, 0x1C4},        // Ǆ
      {0x1C5, 0x1C6, 0x1C4},        // title-case ǅ maps both ways
      {0x212A, 'k', 0x212A},        // Kelvin sign
      {0x410, 0x430, 0x410},        // Cyrillic А
      {0x10400, 0x10428, 0x10400},  // Deseret, beyond the BMP
      {0x1F600, 0x1F600, 0x1F600},
      {0x4E2D, 0x4E2D, 0x4E2D},
  };
  for (const auto& c : cases) {
    // A row fails separately for lower and upper, and both messages name the input in hex.
    EXPECT_EQ(toLower(c.in), c.lower) << std::hex << static_cast<unsigned>(c.in);
    EXPECT_EQ(toUpper(c.in), c.upper) << std::hex << static_cast<unsigned>(c.in);
  }
}

TEST(TextTest, StringCaseMapping) {
  EXPECT_EQ(toLower("HeLLo"), "hello");
  // The literals are split after a byte escape because \x takes as many hex digits as follow:
  // "\x9F" directly before "E" would be read as the single escape \x9FE.
  EXPECT_EQ(toLower("\xC3\x80\xC3\x89 STRA\xC3\x9F"
                    "E \xC4\xB0"),
            "\xC3\xA0\xC3\xA9 stra\xC3\x9F"
            "e i");
  // The sharp s has no single-rune upper case, so it passes through while the letters around it
  // change.
  EXPECT_EQ(toUpper("stra\xC3\x9F"
                    "e"),
            "STRA\xC3\x9F"
            "E");
  EXPECT_EQ(toUpper("\xCF\x82"), "\xCE\xA3");  // ς -> Σ
  // Invalid bytes are kept as they are.
  EXPECT_EQ(toLower("A\xFF"
                    "B\xC3"),
            "a\xFF"
            "b\xC3");
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. The three bytes count as
  // invalid and must come out unchanged instead of as U+FFFD.
  EXPECT_EQ(toUpper("a\xED\xA0\x80"), "A\xED\xA0\x80");
  // Lower-casing may change the length (İ is two bytes, i one).
  EXPECT_EQ(toLower("\xC4\xB0\xC4\xB0"), "ii");
}

TEST(TextTest, AsciiHelpers) {
  // The two bytes of U+00C0 must survive: only A-Z may change, or a key holding UTF-8 would be
  // altered.
  EXPECT_EQ(asciiLower("Content-TYPE \xC3\x80"), "content-type \xC3\x80");
  EXPECT_TRUE(equalFoldAscii("Content-Type", "content-type"));
  // The texts agree up to the shorter one's end, so this fails if only the common length is
  // compared.
  EXPECT_FALSE(equalFoldAscii("Content-Type", "content-typ"));
  // The encodings C3 80 and C3 A0 differ only by 0x20 in the last byte, just as 'A' and 'a' do.
  // Ignoring that bit without first checking for a letter would call them equal.
  EXPECT_FALSE(equalFoldAscii("\xC3\x80", "\xC3\xA0"));  // À and à are not ASCII
  EXPECT_FALSE(equalFoldAscii("[", "{"));                // 0x5B vs 0x7B differ by 0x20 too
}

// Folding is not the same as comparing lower-cased texts. toLower turns U+0130 into 'i', yet the
// pair must not fold together, while final sigma and sigma must match although each is its own
// lower case.
TEST(TextTest, EqualFoldUsesSimpleFolding) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "ab", false},
      {"\xCE\xA3", "\xCF\x83", true},      // Σ σ
      {"\xCE\xA3", "\xCF\x82", true},      // Σ ς
      {"\xCF\x83", "\xCF\x82", true},      // σ ς
      {"k", "\xE2\x84\xAA", true},         // Kelvin sign
      {"s", "\xC5\xBF", true},             // long s
      {"\xC7\x85", "\xC7\x86", true},      // ǅ ǆ
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß ẞ
      {"\xC3\x9F", "ss", false},           // no full folding
      {"\xC4\xB0", "i", false},            // İ folds to nothing else
      {"\xC4\xB1", "I", false},            // nor does ı
      {"[", "{", false},
      {"\xC3\x80"
       "bc",
       "\xC3\xA0"
       "BC",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
    // Equality must not depend on argument order, so each pair is also tried swapped; this matters
    // where the sides differ in byte length, such as "k" and the three-byte Kelvin sign.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << testing::PrintToString(c.b) << " " << testing::PrintToString(c.a);
  }
}

TEST(TextTest, PrefixSuffix) {
  EXPECT_TRUE(hasPrefix("vmess://x", "vmess://"));
  EXPECT_TRUE(hasPrefix("x", ""));
  // The text is shorter than the prefix here, and in the last suffix check shorter than the
  // suffix: the answer must be false without reading outside the text.
  EXPECT_FALSE(hasPrefix("vm", "vmess"));
  EXPECT_TRUE(hasSuffix("a.srs", ".srs"));
  EXPECT_FALSE(hasSuffix("srs", ".srs"));
}

// Separators are matched from the left without overlap. In "a--b---c" the second match takes the
// first two of three dashes, which leaves "-c". A separator at an end yields an empty part, and an
// empty separator yields one part per rune.
TEST(TextTest, SplitLikeGo) {
  const struct {
    std::string s, sep;
    Strings out;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {",", ",", {"", ""}},
      {"abc", ",", {"abc"}},
      {"a--b---c", "--", {"a", "b", "-c"}},
      {"", "", {}},
      {"a\xC3\xA9", "", {"a", "\xC3\xA9"}},
      // Go turns invalid bytes into U+FFFD, except in the last part.
      {"\xFF"
       "a\xFF",
       "",
       {"\xEF\xBF\xBD", "a", "\xFF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.s, c.sep), c.out) << testing::PrintToString(c.s);
}

// Unlike split, runs of white space count as one separator and no empty parts appear, so blank
// input gives an empty list and not {""}.
TEST(TextTest, FieldsSplitsOnUnicodeSpace) {
  const struct {
    std::string s;
    Strings out;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"  a  b c ", {"a", "b", "c"}},
      {"a\xE3\x80\x80"
       "b\xC2\x85"
       "c\xC2\xA0",
       {"a", "b", "c"}},
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},                    // U+200B does not split
      {"\xA0 x", {"\xA0", "x"}},  // an invalid byte is not space
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.s), c.out) << testing::PrintToString(c.s);
}

TEST(TextTest, JoinAndReplaceAll) {
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  // An empty part still gets its separators on both sides, which keeps the number of parts
  // recoverable.
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(replaceAll("aaa", "a", "b"), "bbb");
  // Matches do not overlap and replaced text is not scanned again: "aaaa" holds two matches of
  // "aa", each becomes "a", and the resulting "aa" is left alone.
  EXPECT_EQ(replaceAll("aaaa", "aa", "a"), "aa");
  EXPECT_EQ(replaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(replaceAll("a.b.c", ".", ""), "abc");
  // An empty pattern matches before every rune and at the end, as in Go.
  EXPECT_EQ(replaceAll("a\xC3\xA9", "", "-"), "-a-\xC3\xA9-");
  // Empty text has no runes, so just the match at the end remains and one "x" comes out.
  EXPECT_EQ(replaceAll("", "", "x"), "x");
}

constexpr auto kMaxInt = std::numeric_limits<std::int64_t>::max();
// The magnitude of the minimum is one above kMaxInt, so "-9223372036854775808" parses while the
// same digits without the sign are out of range.
constexpr auto kMinInt = std::numeric_limits<std::int64_t>::min();

// The rows pin the value as well as the error: 0 for a syntax error, the nearest limit for a range
// error. With 8 bits, "128" gives 127 and "-129" gives -128. An explicit base 16 does not accept a
// "0x" prefix, because 'x' is no hex digit.
TEST(TextTest, ParseIntFollowsGo) {
  const struct {
    std::string s;
    int base, bits;
    std::int64_t value;
    NumError error;
  } cases[] = {
      {"0", 10, 64, 0, NumError::None},
      {"+7", 10, 64, 7, NumError::None},
      {"-9", 10, 64, -9, NumError::None},
      {"-0", 10, 64, 0, NumError::None},
      {"007", 10, 64, 7, NumError::None},
      {"", 10, 64, 0, NumError::Syntax},
      {"+", 10, 64, 0, NumError::Syntax},
      {"-", 10, 64, 0, NumError::Syntax},
      {"+-1", 10, 64, 0, NumError::Syntax},
      {" 1", 10, 64, 0, NumError::Syntax},
      {"1 ", 10, 64, 0, NumError::Syntax},
      {"1.0", 10, 64, 0, NumError::Syntax},
      {"1e3", 10, 64, 0, NumError::Syntax},
      {"9223372036854775807", 10, 64, kMaxInt, NumError::None},
      {"9223372036854775808", 10, 64, kMaxInt, NumError::Range},
      {"-9223372036854775808", 10, 64, kMinInt, NumError::None},
      {"-9223372036854775809", 10, 64, kMinInt, NumError::Range},
      {"99999999999999999999999", 10, 64, kMaxInt, NumError::Range},
      // Go stops at the overflow, before it sees the bad character.
      {"99999999999999999999x", 10, 64, kMaxInt, NumError::Range},
      {"1x", 10, 64, 0, NumError::Syntax},
      // Base prefixes only with base 0.
      {"0x1f", 0, 64, 31, NumError::None},
      {"0X1F", 0, 64, 31, NumError::None},
      {"0x1f", 10, 64, 0, NumError::Syntax},
      {"0x1f", 16, 64, 0, NumError::Syntax},
      {"1f", 16, 64, 31, NumError::None},
      {"-0x10", 0, 64, -16, NumError::None},
      {"0b101", 0, 64, 5, NumError::None},
      {"0o17", 0, 64, 15, NumError::None},
      {"017", 0, 64, 15, NumError::None},
      {"08", 0, 64, 0, NumError::Syntax},
      {"0x", 0, 64, 0, NumError::Syntax},
      {"0", 0, 64, 0, NumError::None},
      {"z", 36, 64, 35, NumError::None},
      // Underscores only with base 0, and only between digits.
      {"1_000", 0, 64, 1000, NumError::None},
      {"1_000", 10, 64, 0, NumError::Syntax},
      {"0x_1f", 0, 64, 31, NumError::None},
      {"0_7", 0, 64, 7, NumError::None},
      {"_1000", 0, 64, 0, NumError::Syntax},
      {"1__0", 0, 64, 0, NumError::Syntax},
      {"1000_", 0, 64, 0, NumError::Syntax},
      {"0x1f_", 0, 64, 0, NumError::Syntax},
      // Bit sizes.
      {"127", 10, 8, 127, NumError::None},
      {"128", 10, 8, 127, NumError::Range},
      {"-128", 10, 8, -128, NumError::None},
      {"-129", 10, 8, -128, NumError::Range},
      {"2147483648", 10, 32, 2147483647, NumError::Range},
      {"1", 10, 0, 1, NumError::None},
      {"9223372036854775808", 10, 0, kMaxInt, NumError::Range},
      // Bad base or bit size: no number at all.
      {"10", 1, 64, 0, NumError::Syntax},
      {"10", 37, 64, 0, NumError::Syntax},
      {"1", 10, 65, 0, NumError::Syntax},
  };
  for (const auto& c : cases) {
    const IntParse r = parseInt(c.s, c.base, c.bits);
    EXPECT_EQ(r.value, c.value) << c.s << " base " << c.base << " bits " << c.bits;
    EXPECT_EQ(r.error, c.error) << c.s << " base " << c.base << " bits " << c.bits;
    // ok() has to agree with the error field, so callers may test either one.
    EXPECT_EQ(r.ok(), c.error == NumError::None);
  }
}

// Limits depend on the bit size: "256" in 8 bits saturates to 255. "0x1_0000_0000" is 4294967296,
// one past the 32-bit maximum, so the underscores pass and the range check then fails it.
TEST(TextTest, ParseUintFollowsGo) {
  const struct {
    std::string s;
    int base, bits;
    std::uint64_t value;
    NumError error;
  } cases[] = {
      {"18446744073709551615", 10, 64, 18446744073709551615u, NumError::None},
      {"18446744073709551616", 10, 64, 18446744073709551615u, NumError::Range},
      {"+1", 10, 64, 0, NumError::Syntax},  // no sign at all
      {"-1", 10, 64, 0, NumError::Syntax},
      {"255", 10, 8, 255, NumError::None},
      {"256", 10, 8, 255, NumError::Range},
      {"0xff", 0, 8, 255, NumError::None},
      {"0x1_0000_0000", 0, 32, 4294967295u, NumError::Range},
      {"ffffffffffffffff", 16, 64, 18446744073709551615u, NumError::None},
      {"10000000000000000", 16, 64, 18446744073709551615u, NumError::Range},
  };
  for (const auto& c : cases) {
    const UintParse r = parseUint(c.s, c.base, c.bits);
    EXPECT_EQ(r.value, c.value) << c.s;
    EXPECT_EQ(r.error, c.error) << c.s;
  }
}

TEST(TextTest, AtoiIsParseIntBase10) {
  EXPECT_EQ(atoi("+12").value, 12);
  EXPECT_EQ(atoi("-0").value, 0);
  EXPECT_TRUE(atoi("-0").ok());
  EXPECT_EQ(atoi("12a").error, NumError::Syntax);
  EXPECT_EQ(atoi("").error, NumError::Syntax);
  // A fixed base of 10 rules out both the prefix and, in the next check, the underscore that base
  // 0 would accept.
  EXPECT_EQ(atoi("0x10").error, NumError::Syntax);
  EXPECT_EQ(atoi("1_0").error, NumError::Syntax);
  const IntParse big = atoi("9223372036854775808");
  EXPECT_EQ(big.error, NumError::Range);
  EXPECT_EQ(big.value, kMaxInt);
}

// The value column counts only for rows that parse; the 0 in failing rows is a filler. NaN cannot
// be listed here because it compares unequal to itself, and signed zeros compare equal, so the
// next test handles both.
TEST(TextTest, ParseFloatFollowsGo) {
  const struct {
    std::string s;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", true, 1.5},
      {"-2", true, -2},
      {"+.5e1", true, 5},
      {"1.", true, 1},
      {".25", true, 0.25},
      {"1E3", true, 1000},
      {"1e+2", true, 100},
      {"1_000.5", true, 1000.5},
      {"9007199254740993", true, 9007199254740992},  // ties to even
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"4.9e-324", true, 4.9e-324},
      {"1e-400", true, 0},  // underflow is not an error
      {"0x1p-2", true, 0.25},
      {"0x1.8p1", true, 3},
      {"-0x_1p0", true, -1},
      {"", false, 0},
      {".", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {"e5", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1,5", false, 0},
      {"1__0", false, 0},
      {"_1", false, 0},
      {"1_", false, 0},
      {"1_.5", false, 0},
      {"0x1", false, 0},  // a hex mantissa needs an exponent
      {"0x", false, 0},
      {"0x1p", false, 0},
      {"++1", false, 0},
      {"infinit", false, 0},
      {"+nan", false, 0},
      {"nana", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects -123, so a parse that reports success without writing its output is caught.
    double v = -123;
    EXPECT_EQ(parseFloat(c.s, v), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.s;
    }
  }
}

TEST(TextTest, ParseFloatSpecialsAndRange) {
  double v = 0;
  for (const char* s : {"inf", "Inf", "+INF", "infinity", "+Infinity"}) {
    // ASSERT stops the test at a failed parse. Otherwise v could still hold the infinity of the
    // previous round and the next check would pass wrongly.
    ASSERT_TRUE(parseFloat(s, v)) << s;
    EXPECT_EQ(v, std::numeric_limits<double>::infinity()) << s;
  }
  ASSERT_TRUE(parseFloat("-Infinity", v));
  EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
  for (const char* s : {"nan", "NaN", "NAN"}) {
    ASSERT_TRUE(parseFloat(s, v)) << s;
    EXPECT_TRUE(std::isnan(v)) << s;
  }
  ASSERT_TRUE(parseFloat("-0", v));
  // -0.0 == 0.0 holds for doubles, so just the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(v));
  // The value is too small for a double and rounds to zero, which still succeeds and still carries
  // the sign.
  ASSERT_TRUE(parseFloat("-1e-400", v));
  EXPECT_TRUE(v == 0 && std::signbit(v));
  // Overflow fails, leaving the infinity Go returns with its range error.
  EXPECT_FALSE(parseFloat("1e400", v));
  EXPECT_EQ(v, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(parseFloat("-1.8e308", v));
  EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
}

TEST(TextTest, QuoteMatchesStrconvQuote) {
  const struct {
    // The NUL row passes an explicit length, since a plain literal would end at the NUL and give
    // an empty string. Raw literals show the expected backslashes as they appear in the output.
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\"\\'", R"("\"\\'")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // é kept
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji kept
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD is printable
      {"\xC2\x85", R"("\u0085")"},                   // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xC2\xAD", R"("\u00ad")"},                   // soft hyphen (Cf)
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag (Cf)
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xFF", R"("\xff")"},
      {"a\xE2\x82"
       "b",
       R"("a\xe2\x82b")"},                    // cut-short rune: each byte
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate bytes
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << testing::PrintToString(c.in);
}

// Shortest digits are padded with zeros up to the decimal point: 12345678901234567890.0 needs 17
// digits to read back, so three zeros follow them. Comparing strings also lets NaN and -0 be
// listed like other values.
TEST(TextTest, FormatFloatPlain) {
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-2, "-2"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      // Shortest round-trip digits, never the exact binary expansion.
      {1e23, "100000000000000000000000"},
      {-1e23, "-100000000000000000000000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {123456.7, "123456.7"},
      {0.000123, "0.000123"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {2.5e-5, "0.000025"},
      {100, "100"},
      {12345678901234567890.0, "12345678901234567000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloatPlain(c.in), c.out);
  const std::string max = formatFloatPlain(std::numeric_limits<double>::max());
  // The largest double is 17 significant digits followed by 292 zeros, 309 characters in all, with
  // no exponent.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 18), "179769313486231570");
  const std::string tiny = formatFloatPlain(std::numeric_limits<double>::denorm_min());
  // The smallest positive double has its one digit in the 324th decimal place, behind 323 zeros.
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace corvane::common
