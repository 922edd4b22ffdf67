/*
 * Checks that a code is found below the outermost error and that fail() converts into a Result.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(Error, CodeIsFoundThroughTheCauseChain) {
  Error inner("密码错误", "ErrWrongPassword");
  Error outer("打开失败: 密码错误", inner);
  EXPECT_TRUE(outer.is("ErrWrongPassword"));
  EXPECT_FALSE(outer.is("NotReadyError"));
  EXPECT_EQ(outer.find("ErrWrongPassword")->message(), "密码错误");
  // An error without a code must not match an empty one, or every uncoded error would.
  EXPECT_FALSE(Error("x").is(""));
}

TEST(Error, ResultCarriesTheError) {
  auto f = [](bool good) -> Result<int> {
    if (!good) return fail("bad", "Code");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().message(), "bad");
}

}  // namespace
}  // namespace corvane::common
