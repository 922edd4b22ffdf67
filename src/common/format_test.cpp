/*
 * Checks the exact text that sprintf and errorf build from a format and its arguments, and the
 * cause that errorf attaches. Number and string cases sit mostly in tables of format, input and
 * expected text, which a loop feeds through sprintf one argument at a time. Missing, surplus or
 * mismatched arguments are expected as "%!" markers inside the result, not as exceptions. The
 * tests keep no state between them, so they can run in any order.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvane::common {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FormatTest, MessageVerbs) {
  EXPECT_EQ(sprintf("节点 %q 不存在", "a\"b"), "节点 \"a\\\"b\" 不存在");
  EXPECT_EQ(sprintf("%s=%d", "port", 443), "port=443");
  EXPECT_EQ(sprintf("%v %v %v", std::string("x"), -7, true), "x -7 true");
  EXPECT_EQ(sprintf("%v", false), "false");
  // The largest uint64 must stay unsigned all the way to the digits; passed through int64 it would
  // print as -1.
  EXPECT_EQ(sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // The magnitude of this value is 2^63, one more than int64 can hold, so a formatter that simply
  // negates the number would overflow.
  EXPECT_EQ(sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(sprintf("100%%"), "100%");
  EXPECT_EQ(sprintf("no verbs"), "no verbs");
  EXPECT_EQ(sprintf("%q", ""), "\"\"");
  EXPECT_EQ(sprintf("%q", "\xE2\x80\xA8\xFF"), "\"\\u2028\\xff\"");
}

TEST(FormatTest, FloatVerbIsShortestG) {
  // %v of a float64 is %g with the shortest digits: an exponent below -4 or
  // from 6 on (not 21 as in JSON).
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {123456, "123456"},
      {999999.9, "999999.9"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {0.0001, "0.0001"},
      {0.000123456, "0.000123456"},
      {0.00001, "1e-05"},
      {5e-324, "5e-324"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // With neither flags nor a precision the two verbs must agree, so each row is checked with both.
  for (const auto& c : cases) {
    EXPECT_EQ(sprintf("%v", c.in), c.out);
    EXPECT_EQ(sprintf("%g", c.in), c.out);
  }
}

TEST(FormatTest, FloatFormats) {
  const struct {
    const char* f;
    double in;
    std::string out;
  } cases[] = {
      {"%f", 1, "1.000000"},
      {"%F", 1, "1.000000"},
      {"%e", 1, "1.000000e+00"},
      {"%E", 1e-7, "1.000000E-07"},
      {"%G", 1e-7, "1E-07"},
      {"%.2f", 2.345, "2.35"},
      {"%.2f", 0.125, "0.12"},  // exact tie: to even
      {"%.0f", 2.5, "2"},
      {"%.3g", 1234.5, "1.23e+03"},
      {"%.3g", 1, "1"},
      {"%8.3e", 12345.678, "1.235e+04"},
      {"%010.2f", -3.14159, "-000003.14"},
      {"%08v", -2.5, "-00002.5"},
      {"%+v", 2.5, "2.5"},  // %v drops the plus flag
      {"%+g", 2.5, "+2.5"},
      {"% g", 2.5, " 2.5"},
      {"%-8v|", 2.5, "2.5     |"},
      {"%05v", kInf, " +Inf"},  // no zero padding for infinities
      {"% v", std::numeric_limits<double>::quiet_NaN(), " NaN"},
      {"%#g", 1, "1.00000"},
      {"%#.0f", 1, "1."},
      {"%.2v", 3.14159, "3.1"},
  };
  // The format and input are streamed into the failure message, since the line number alone would
  // not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(sprintf(c.f, c.in), c.out) << c.f << " " << c.in;
}

// Precision sets a minimum number of digits and width then pads the whole: "%8.3d" of -7 becomes
// 007, then -007, then four spaces in front. With "%#08x" the zeros fill eight digits and the
// prefix comes on top, giving ten characters. A zero with precision 0 prints no digits, though a
// width still applies.
TEST(FormatTest, IntegerFlagsAndBases) {
  const struct {
    const char* f;
    // Character literals in the rows widen to this type, so %c, %q and %U receive code points as
    // plain integers. Values that are not valid runes, such as -1 or the surrogate 0xD800, print
    // as U+FFFD with %c and %q.
    std::int64_t in;
    std::string out;
  } cases[] = {
      {"%05d", -42, "-0042"},
      {"%5d|", 3, "    3|"},
      {"%-5d|", 3, "3    |"},
      {"%-05d|", 3, "3    |"},
      {"%+d", 3, "+3"},
      {"% d", 3, " 3"},
      {"%+v", 3, "3"},
      {"%.3d", 7, "007"},
      {"%8.3d", -7, "    -007"},
      {"%.0d", 0, ""},
      {"%3.0d|", 0, "   |"},
      {"%x", 255, "ff"},
      {"%X", -255, "-FF"},
      {"%08x", 255, "000000ff"},
      {"%#x", 255, "0xff"},
      {"%#08x", 255, "0x000000ff"},
      {"%o", 8, "10"},
      {"%#o", 8, "010"},
      {"%O", 8, "0o10"},
      {"%b", 5, "101"},
      {"%#b", 5, "0b101"},
      {"%c", 0x65E5, "\xE6\x97\xA5"},
      {"%c", -1, "\xEF\xBF\xBD"},
      {"%q", 'A', "'A'"},
      {"%q", '\'', "'\\''"},
      {"%q", '"', "'\"'"},
      {"%q", '\n', "'\\n'"},
      {"%q", 0xD800, "'\xEF\xBF\xBD'"},
      {"%+q", 0xE9, "'\\u00e9'"},
      {"%U", 0x1F600, "U+1F600"},
      {"%U", 'x', "U+0078"},
      {"%#U", 'x', "U+0078 'x'"},
      {"%#U", 0xD800, "U+D800"},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintf(c.f, c.in), c.out) << c.f << " " << c.in;
}

// Precision cuts the input by runes, not bytes, so "%.2s" keeps two three-byte characters whole.
// For %q the quotes count towards the width: "%5q" of a gets two spaces. "%#q" uses backquotes
// unless the text itself contains one, and then falls back to double quotes.
TEST(FormatTest, StringFlags) {
  const struct {
    const char* f;
    std::string in;
    std::string out;
  } cases[] = {
      {"%5s|", "ab", "   ab|"},
      {"%-5s|", "ab", "ab   |"},
      {"%05s", "ab", "000ab"},
      {"%4s|", "\xE6\x97\xA5\xE6\x9C\xAC", "  \xE6\x97\xA5\xE6\x9C\xAC|"},  // width counts runes
      {"%.2s", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"%.0s|", "abc", "|"},
      {"%x", "hi", "6869"},
      {"%X", "hi", "6869"},
      {"% x", "hi", "68 69"},
      {"%#x", "hi", "0x6869"},
      {"% #x", "hi", "0x68 0x69"},
      {"%5q", "a", "  \"a\""},
      {"%+q", "\xC3\xA9\xF0\x9F\x98\x80", "\"\\u00e9\\U0001f600\""},
      {"%#q", "a\"b", "`a\"b`"},
      {"%#q", "a`b", "\"a`b\""},
      {"%#v", "a", "\"a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintf(c.f, c.in), c.out) << c.f << " " << c.in;
}

TEST(FormatTest, BadVerbsMissingAndExtra) {
  EXPECT_EQ(sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(sprintf("%s", 5u), "%!s(uint=5)");
  EXPECT_EQ(sprintf("%s", true), "%!s(bool=true)");
  // A bool keeps its own type and does not pass as the integer 1, because FmtArg's integer
  // constructors exclude it.
  EXPECT_EQ(sprintf("%d", true), "%!d(bool=true)");
  EXPECT_EQ(sprintf("%s", 1.5), "%!s(float64=1.5)");
  EXPECT_EQ(sprintf("%d", 1.5), "%!d(float64=1.5)");
  EXPECT_EQ(sprintf("%z", 1), "%!z(int=1)");
  EXPECT_EQ(sprintf("%5z", 1), "%!z(int=    1)");  // flags stay for the value
  EXPECT_EQ(sprintf("%d %s", 1), "1 %!s(MISSING)");
  EXPECT_EQ(sprintf("%q"), "%!q(MISSING)");
  EXPECT_EQ(sprintf("%!"), "%!!(MISSING)");
  EXPECT_EQ(sprintf("%"), "%!(NOVERB)");
  EXPECT_EQ(sprintf("abc%-"), "abc%!(NOVERB)");
  // A percent sign takes no argument and ignores the width.
  EXPECT_EQ(sprintf("%5%"), "%");
  EXPECT_EQ(sprintf("%d", 1, "a", true, 2.5), "1%!(EXTRA string=a, bool=true, float64=2.5)");
  EXPECT_EQ(sprintf("x", 1), "x%!(EXTRA int=1)");
  EXPECT_EQ(sprintf("%T %T %T", "s", 1, 1.5), "string int float64");
}

TEST(FormatTest, IndexesAndStars) {
  EXPECT_EQ(sprintf("%[2]s %[1]s", "a", "b"), "b a");
  EXPECT_EQ(sprintf("%[1]s %[1]q", "a"), "a \"a\"");
  // After an explicit index the next plain verb goes on from there, so %s takes the third
  // argument.
  EXPECT_EQ(sprintf("%[2]s %s", "a", "b", "c"), "b c");
  EXPECT_EQ(sprintf("%[1]s", "a", "b"), "a");  // no EXTRA once reordered
  EXPECT_EQ(sprintf("%[3]s", "a", "b"), "%!s(BADINDEX)");
  EXPECT_EQ(sprintf("%[0]s", "a"), "%!s(BADINDEX)");
  EXPECT_EQ(sprintf("%[x]s", "a"), "%!s(BADINDEX)");
  EXPECT_EQ(sprintf("%*d|", 5, 1), "    1|");
  EXPECT_EQ(sprintf("%-*d|", 5, 1), "1    |");
  // A negative width from an argument means left alignment with its absolute value.
  EXPECT_EQ(sprintf("%*d|", -5, 1), "1    |");
  EXPECT_EQ(sprintf("%.*f", 2, 3.14159), "3.14");
  // The unusable width is still consumed, so %d goes on to print the 1 without padding.
  EXPECT_EQ(sprintf("%*d", "x", 1), "%!(BADWIDTH)1");
  EXPECT_EQ(sprintf("%.*d", "x", 1), "%!(BADPREC)1");
}

TEST(FormatTest, ErrorArguments) {
  const Error inner("connection refused", "net");
  EXPECT_EQ(sprintf("%v; %s", inner, inner), "connection refused; connection refused");
  EXPECT_EQ(sprintf("%q", inner), "\"connection refused\"");
  EXPECT_EQ(sprintf("%d", inner), "%!d(error=connection refused)");
  EXPECT_EQ(sprintf("x", inner), "x%!(EXTRA error=connection refused)");
}

// Only the first %w that receives an Error sets the cause; every other argument adds text alone.
TEST(FormatTest, ErrorfWrapsTheFirstW) {
  const Error inner("connection refused", "net");
  const Error e = errorf("下载订阅失败: %w", inner);
  EXPECT_EQ(e.message(), "下载订阅失败: connection refused");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "connection refused");
  // The new error's own code is empty, so this match has to come from the wrapped cause.
  EXPECT_TRUE(e.is("net"));
  EXPECT_TRUE(e.code().empty());

  const Error outer = errorf("step %d: %w", 2, e);
  EXPECT_EQ(outer.message(), "step 2: 下载订阅失败: connection refused");
  // Here the code sits two levels down, so is() must follow the whole chain and not just the
  // direct cause.
  EXPECT_TRUE(outer.is("net"));

  const Error second("timeout", "time");
  const Error two = errorf("%w and %w", inner, second);
  EXPECT_EQ(two.message(), "connection refused and timeout");
  ASSERT_NE(two.cause(), nullptr);
  EXPECT_EQ(two.cause()->message(), "connection refused");
  EXPECT_FALSE(two.is("time"));

  const Error plain = errorf("bad %v", inner);
  EXPECT_EQ(plain.message(), "bad connection refused");
  EXPECT_EQ(plain.cause(), nullptr);

  const Error notError = errorf("x %w", "str");
  EXPECT_EQ(notError.message(), "x %!w(string=str)");
  EXPECT_EQ(notError.cause(), nullptr);

  // Outside errorf %w just prints the message.
  EXPECT_EQ(sprintf("wrap: %w", inner), "wrap: connection refused");
}

TEST(FormatTest, ArgumentTypes) {
  const std::string s = "str";
  const std::string_view sv = "view";
  const char* cs = "cstr";
  // An 8-bit integer must print as the number 200, not as a character.
  const std::uint8_t small = 200;
  const short neg = -3;
  // Floats are widened to double before formatting; 0.5 is exact in both types, so the shortest
  // text stays the same.
  const float f = 0.5f;
  EXPECT_EQ(sprintf("%s %s %s %d %d %v", s, sv, cs, small, neg, f), "str view cstr 200 -3 0.5");
}

}  // namespace
}  // namespace corvane::common
