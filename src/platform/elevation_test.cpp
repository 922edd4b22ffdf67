/*
 * Checks how system codes map to errors and which source answers IsElevated.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::platform {
namespace {

TEST(Elevation, DeclinedPromptIsTheCancelledError) {
  common::Error declined = elevationError(1223);
  EXPECT_TRUE(declined.is(kCancelledCode));
  EXPECT_EQ(declined.message(), "cancelled");
  common::Error denied = elevationError(5);
  EXPECT_FALSE(denied.is(kCancelledCode));
  EXPECT_EQ(denied.code(), "win32:5");
  EXPECT_FALSE(denied.message().empty());
}

TEST(Elevation, OverrideAnswersInsteadOfTheSystem) {
  SetElevatedOverride(true);
  EXPECT_TRUE(IsElevated());
  SetElevatedOverride(false);
  EXPECT_FALSE(IsElevated());
  // The override is process-wide and would go on answering in later tests. The comparison below is
  // skipped when the variable is set, since its value may then answer instead of the system.
  SetElevatedOverride(std::nullopt);
  if (!std::getenv("CORVANE_ELEVATED")) {
    EXPECT_EQ(IsElevated(), detail::systemIsElevated());
  }
}

}  // namespace
}  // namespace corvane::platform
