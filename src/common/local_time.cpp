/*
 * Rounds a clock time to whole seconds and splits it into local calendar fields without shared
 * static storage.
 */
#include "common/local_time.h"

namespace corvane::common {

std::tm localTime(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
#ifdef _WIN32
  ::localtime_s(&out, &tt);
#else
  ::localtime_r(&tt, &out);
#endif
  return out;
}

}  // namespace corvane::common
