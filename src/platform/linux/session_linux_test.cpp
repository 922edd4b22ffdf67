#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/session.h"

namespace corvane::platform {
namespace {

// In a child process: SIGTERM runs the callback once, then the signal ends
// the process as it would have without the watch.
TEST(SessionEndDeathTest, SigtermRunsTheCallbackThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OnSessionEnd([] {
          constexpr char kText[] = "session ended\n";
          (void)!::write(2, kText, sizeof kText - 1);
        });
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "session ended");
}

}  // namespace
}  // namespace corvane::platform
