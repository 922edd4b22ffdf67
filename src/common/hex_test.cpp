#include "common/hex.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(HexTest, EveryByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(hexLower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hexLower(""), "");
}

TEST(HexTest, AppendKeepsWhatIsThereAndChoosesTheCase) {
  struct Case {
    std::string_view bytes;
    std::string lower, upper;
  };
  const Case cases[] = {
      {std::string_view("\x00", 1), "p:00", "p:00"},
      {"\x1b\x7f", "p:1b7f", "p:1B7F"},
      {"\xab\xcd\xef", "p:abcdef", "p:ABCDEF"},
      {"", "p:", "p:"},
  };
  for (const auto& c : cases) {
    std::string lower = "p:", upper = "p:";
    appendHexLower(lower, c.bytes);
    appendHexUpper(upper, c.bytes);
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
  }
}

}  // namespace
}  // namespace corvane::common
