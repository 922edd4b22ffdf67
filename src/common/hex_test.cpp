#include "common/hex.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(HexTest, EveryByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(hexLower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hexLower(""), "");
}

}  // namespace
}  // namespace corvane::common
