// Desktop facts on Linux.
#include <time.h>

#include "platform/desktop.h"

namespace corvane::platform {

// CLOCK_BOOTTIME also counts time spent suspended, so subtracting it from the wall clock gives the
// boot moment even after a sleep.
common::SysTime BootTime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

bool TaskbarReady() { return true; }

}  // namespace corvane::platform
