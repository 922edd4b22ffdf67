#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/elevation.h"

namespace corvane::platform {
namespace {

// Run by RunElevated below: this test binary started again with a filter
// that picks only this test and the exit code in the environment.
TEST(ElevatedChild, ExitsWithTheAskedCode) {
  const char* code = std::getenv("CORVANE_TEST_EXIT_CODE");
  if (!code) GTEST_SKIP() << "only as the child of RunElevated";
  std::exit(std::atoi(code));
}

TEST(RunElevated, RunsThisExecutableWithTheSplitParametersAndGivesItsExitCode) {
  ::setenv("CORVANE_TEST_EXIT_CODE", "7", 1);
  auto code = RunElevated("\"--gtest_filter=ElevatedChild.ExitsWithTheAskedCode\"");
  ::unsetenv("CORVANE_TEST_EXIT_CODE");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 7u);
}

}  // namespace
}  // namespace corvane::platform
