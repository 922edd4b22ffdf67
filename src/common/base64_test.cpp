/*
 * Pins down the base64 rules from both sides: known texts must encode and decode to exact results,
 * and refused texts must give an exact message. Padded and raw forms are run in both alphabets,
 * since padding and alphabet are chosen independently. The tests share only the list of encodings,
 * so each can run alone.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::common::base64 {
namespace {

constexpr Encoding kAll[] = {Encoding::Std, Encoding::RawStd, Encoding::URL, Encoding::RawURL};

// Input lengths 0 to 6 cover each remainder modulo three twice or more: "foob" is one full group
// plus one byte, which gives two characters and, when padded, "==".
TEST(Base64Test, EncodeRfc4648Vectors) {
  const struct {
    std::string in, padded, raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in), c.padded);
    // Both alphabets give the same text here because no case produces index 62 or 63, where they
    // differ.
    EXPECT_EQ(encode(c.in, Encoding::URL), c.padded);
    EXPECT_EQ(encode(c.in, Encoding::RawStd), c.raw);
    EXPECT_EQ(encode(c.in, Encoding::RawURL), c.raw);
  }
}

TEST(Base64Test, AlphabetsDiffer) {
  // These 16 bits split into the indexes 62, 63 and 60 (the last padded with two zero bits), so
  // the first two characters are exactly those that differ between the alphabets.
  const std::string bytes = "\xFB\xFF";
  EXPECT_EQ(encode(bytes, Encoding::Std), "+/8=");
  EXPECT_EQ(encode(bytes, Encoding::URL), "-_8=");
  EXPECT_EQ(encode(bytes, Encoding::RawURL), "-_8");
  EXPECT_EQ(decode("+/8=", Encoding::Std).value(), bytes);
  EXPECT_EQ(decode("-_8", Encoding::RawURL).value(), bytes);
  EXPECT_FALSE(decode("-_8=", Encoding::Std).has_value());
  EXPECT_FALSE(decode("+/8", Encoding::RawURL).has_value());
}

TEST(Base64Test, RoundTripAllBytes) {
  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  for (Encoding enc : kAll) {
    // Dropping 0 to 5 leading bytes gives lengths 256 down to 251, so every tail length is met
    // twice per encoding.
    for (std::size_t n = 0; n <= 5; ++n) {
      const std::string part = data.substr(n);
      const auto back = decode(encode(part, enc), enc);
      ASSERT_TRUE(back.has_value()) << static_cast<int>(enc) << " " << n;
      EXPECT_EQ(*back, part);
    }
  }
}

TEST(Base64Test, DecodeAcceptsWhatGoAccepts) {
  const struct {
    Encoding enc;
    std::string in, out;
  } cases[] = {
      {Encoding::Std, "", ""},
      {Encoding::Std, "Zm9vYmFy", "foobar"},
      {Encoding::Std, "Zm9v\r\nYmFy\r\n", "foobar"},  // line breaks anywhere
      {Encoding::Std, "Z\nm\r9\nv", "foo"},
      {Encoding::Std, "Zg=\n=", "f"},  // even inside the padding
      {Encoding::Std, "Zg==\r\n", "f"},
      {Encoding::Std, "\r\n", ""},
      {Encoding::URL, "Zm8=\n", "fo"},
      {Encoding::RawStd, "Zm\n8", "fo"},
      {Encoding::RawURL, "Zm9vYg\r\n", "foob"},
      // Non-zero bits left in the last character are accepted.
      {Encoding::Std, "Zh==", "f"},
      {Encoding::Std, "Zm9=", "fo"},
      {Encoding::RawStd, "Zh", "f"},
  };
  for (const auto& c : cases) {
    // In "Zh==" the h is 33, binary 100001; its top two bits complete the byte and the low four
    // are dropped, leaving "f".
    const auto r = decode(c.in, c.enc);
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(c.in) << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << testing::PrintToString(c.in);
  }
}

// Input that ends inside a quantum reports the end minus the characters collected, so "Zm9vYg"
// gives 6 - 2 = 4. A character outside the alphabet reports its own position.
TEST(Base64Test, DecodeErrorsNameTheByte) {
  const struct {
    Encoding enc;
    std::string in;
    int offset;
  } cases[] = {
      {Encoding::Std, "Zg", 0},  // padding missing
      {Encoding::Std, "Zm9vYg", 4},     {Encoding::Std, "Zm9vYmE", 4},
      {Encoding::Std, "Zg=", 3},                                     // one '=' short
      {Encoding::Std, "Zg=a", 2},       {Encoding::Std, "Z===", 1},  // padding too early
      {Encoding::Std, "====", 0},       {Encoding::Std, "=", 0},
      {Encoding::Std, "Z", 0},                                           // a single character is never whole
      {Encoding::Std, "Zm9vZ", 4},      {Encoding::Std, "Zg==Zg==", 4},  // data after the padding
      {Encoding::Std, "Zg===", 4},      {Encoding::Std, "Zm8=\nx", 5},
      {Encoding::Std, "Zm9v!", 4},      {Encoding::Std, "Zm 9v", 2},  // spaces are not skipped
      {Encoding::Std, "-_8=", 0},                                     // URL alphabet
      {Encoding::URL, "+/8=", 0},       {Encoding::URL, "Zg", 0},
      {Encoding::RawStd, "Zg==", 2},  // raw refuses '='
      {Encoding::RawStd, "Z", 0},       {Encoding::RawStd, "Zm9vY", 4},
      {Encoding::RawURL, "Zm9vY\n", 5},  // Go counts the skipped line break
      {Encoding::RawURL, "Zm8=", 3},
  };
  for (const auto& c : cases) {
    const auto r = decode(c.in, c.enc);
    // Must stop the test on failure, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.in);
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace corvane::common::base64
