/*
 * Runs the matchers on a successful and a failed result, then compares the texts they and the
 * printers produce. Both tests get their results from number().
 */
#include "testing/result_matchers.h"

#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives 7, or an error with the message "no number" and the code "none".
common::Result<int> number(bool ok) {
  if (!ok) return common::fail("no number", "none");
  return 7;
}

TEST(ResultMatchers, MatchSuccessAndFailure) {
  EXPECT_THAT(number(true), Succeeded());
  EXPECT_THAT(number(false), Not(Succeeded()));
  EXPECT_THAT(number(false), Failed());
  EXPECT_THAT(number(true), Not(Failed()));
  EXPECT_THAT(common::Status(common::ok()), Succeeded());
  EXPECT_THAT(number(false), FailedWithMessage(HasSubstr("number")));
  // Plain "other" is compared with the whole message, so it does not match.
  EXPECT_THAT(number(false), Not(FailedWithMessage("other")));
  EXPECT_THAT(number(false), FailedWithCode("none"));
  EXPECT_THAT(number(true), HasValue(7));
  EXPECT_THAT(number(true), Not(HasValue(8)));
  // The failed result holds no value; HasValue must answer false before it reads one.
  EXPECT_THAT(number(false), Not(HasValue(7)));
}

TEST(ResultMatchers, ExplainWithTheErrorMessage) {
  ::testing::StringMatchResultListener listener;
  // Passing a listener directly captures the explanation, which EXPECT_THAT would print only for a
  // failed check.
  EXPECT_FALSE(::testing::ExplainMatchResult(Succeeded(), number(false), &listener));
  EXPECT_EQ(listener.str(), "failed with \"no number\"");
  EXPECT_EQ(::testing::PrintToString(number(false)), "error \"no number\"");
  EXPECT_EQ(::testing::PrintToString(number(true)), "success with 7");
}

}  // namespace
}  // namespace corvane::testing
