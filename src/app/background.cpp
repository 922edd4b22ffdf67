/*
 * Hooks a loop into the lifecycle's start tasks and runs its periodic work until stop is
 * requested. Each pass updates the subscriptions first, then the ad list, and last the release
 * check, which has its own daily limit. The failure times and the time of the last check belong to
 * the running loop and are handed to each pass by reference, so a new loop starts without them.
 */
#include "app/background.h"

#include <string>

#include "app/lifecycle.h"
#include "app/rule_set_files.h"
#include "app/subscriptions.h"
#include "app/updates.h"
#include "store/store.h"

namespace corvane::app {

BackgroundLoop::BackgroundLoop(App& app) : app_(app) {
  // The lifecycle component must exist by now, or the loop is not hooked in.
  if (auto* life = app.find<Lifecycle>()) {
    life->hooks().startTasks.push_back([this](std::stop_token stop) { backgroundLoop(stop); });
  }
}

void BackgroundLoop::backgroundLoop(std::stop_token stop) {
  Failures failures;
  std::optional<common::SteadyTime> lastCheck;
  common::Duration wait = kBackgroundFirstPass;
  while (sleepFor(app_.clock(), wait, stop)) {
    pass(failures, lastCheck);
    wait = kBackgroundEvery;
  }
}

void BackgroundLoop::pass(Failures& failures, std::optional<common::SteadyTime>& lastCheck) {
  autoUpdateSubscriptions(failures);
  if (auto* rules = app_.find<RuleSetFiles>()) rules->refreshAdList();

  auto st = app_.storeIfOpen();
  if (!st || st->Settings().updateMode == "off") return;
  const common::SteadyTime now = app_.clock().steadyNow();
  // Empty on the first pass, so the first check does not wait a day.
  if (lastCheck && now - *lastCheck < kReleaseCheckEvery) return;
  // Remembered before the check: a failed check waits for the next day too.
  lastCheck = now;
  auto* updates = app_.find<Updates>();
  if (!updates) return;
  auto info = updates->CheckUpdate();
  if (!info) {
    app_.log(info.error().message());
  } else if (info->app.hasUpdate) {
    app_.emitValue("update", *info);
  }
}

void BackgroundLoop::autoUpdateSubscriptions(Failures& failures) {
  auto st = app_.storeIfOpen();
  auto* subs = app_.find<Subscriptions>();
  if (!st || !subs) return;
  const store::Settings s = st->Settings();
  if (!s.subAutoUpdate) return;
  const auto every = std::chrono::hours(s.subUpdateHours);
  const common::SysTime now = app_.clock().now();
  for (const store::Group& g : st->Groups()) {
    if (g.url.empty()) continue;
    // With subUpdateHours at 12, a group updated 11 hours ago is skipped and one updated 12 hours
    // ago is due.
    if (now - common::fromUnixSeconds(g.updatedAt) < every) continue;
    if (auto it = failures.find(g.id); it != failures.end() && now - it->second < kSubscriptionRetry) continue;
    if (subs->UpdateSubscription(g.id)) {
      failures.erase(g.id);
    } else {
      failures[g.id] = now;
    }
  }
}

}  // namespace corvane::app
