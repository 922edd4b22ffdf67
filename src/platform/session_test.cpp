#include "platform/session.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(SessionEnd, MessagesThatEndTheSession) {
  struct Case {
    std::uint32_t message;
    std::uintptr_t wParam;
    bool ends;
  };
  const Case cases[] = {
      {0x11, 0, true},                    // WM_QUERYENDSESSION
      {0x11, 1, true},  {0x16, 1, true},  // WM_ENDSESSION, the session ends
      {0x16, 0, false},                   // WM_ENDSESSION after someone refused the end
      {0x10, 1, false},                   // WM_CLOSE
      {0x00, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(endsSession(c.message, c.wParam), c.ends) << c.message << " " << c.wParam;
}

TEST(SessionEnd, LatchRunsTheCallbackOnce) {
  SessionEndLatch latch;
  int calls = 0;
  latch.set([&] { ++calls; });
  // A log-off sends WM_QUERYENDSESSION and then WM_ENDSESSION.
  EXPECT_TRUE(latch.fire());
  EXPECT_FALSE(latch.fire());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvane::platform
