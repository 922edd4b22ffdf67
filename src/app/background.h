#pragma once
// The background loop of the desktop program: 30 s after start and then
// every 10 minutes it refreshes the subscriptions that are due, the URL
// rule sets older than a day, and once a day (unless updates are off) asks
// whether a newer release of the program exists, telling the page with the
// event "update".

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>

#include "app/app.h"
#include "common/clock.h"

namespace corvane::app {

inline constexpr common::Duration kBackgroundFirstPass = std::chrono::seconds(30);
inline constexpr common::Duration kBackgroundEvery = std::chrono::seconds(600);
// A subscription whose automatic refresh failed waits this long.
inline constexpr common::Duration kSubscriptionRetry = std::chrono::hours(1);
inline constexpr common::Duration kReleaseCheckEvery = std::chrono::hours(24);

class BackgroundLoop final : public Component {
 public:
  explicit BackgroundLoop(App& app);

  // Runs until stop is requested (the lifecycle starts it on a task).
  void backgroundLoop(std::stop_token stop);

  // Group id -> when its last automatic refresh failed.
  using Failures = std::map<std::int64_t, common::SysTime>;
  // One pass over the subscriptions.
  void autoUpdateSubscriptions(Failures& failures);
  // One pass of the loop: subscriptions, URL rule sets, the daily release
  // check. lastCheck is when the release was last asked for.
  void pass(Failures& failures, std::optional<common::SteadyTime>& lastCheck);

 private:
  App& app_;
};

}  // namespace corvane::app
