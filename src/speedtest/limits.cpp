#include "speedtest/limits.h"

#include <algorithm>

namespace corvane::speedtest {

LimitValues Limits(const store::Settings& s) {
  LimitValues out;
  std::int64_t seconds = s.speedTestSeconds < 1 ? 10 : std::min<std::int64_t>(s.speedTestSeconds, 60);
  out.duration = std::chrono::seconds(seconds);
  std::int64_t mb = s.speedTestMb < 1 ? 50 : std::min<std::int64_t>(s.speedTestMb, 1024);
  out.bytes = mb * 1048576;
  out.url =
      !s.speedTestUrl.empty() ? s.speedTestUrl : std::string(kDefaultEndpoint) + "?bytes=" + std::to_string(out.bytes);
  return out;
}

}  // namespace corvane::speedtest
