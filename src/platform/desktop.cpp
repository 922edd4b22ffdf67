#include "platform/desktop.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane::platform {

bool WaitTaskbar(common::Duration limit, common::Clock& clock, const std::function<bool()>& ready,
                 std::stop_token stop) {
  using namespace std::chrono_literals;
  const common::SteadyTime start = clock.steadyNow();
  const common::SteadyTime deadline = limit >= common::SteadyTime::max() - start ? common::SteadyTime::max()
                                                                                 : start + limit;
  for (;;) {
    if (ready()) return true;
    if (clock.steadyNow() >= deadline || stop.stop_requested()) return false;
    // The pause is a timer of the clock, so tests move through it. The
    // timer's callback may still run after a stop: it owns what it touches.
    struct Wake {
      std::mutex mu;
      std::condition_variable_any cv;
      bool woke = false;
    };
    auto wake = std::make_shared<Wake>();
    auto timer = clock.afterFunc(500ms, [wake] {
      std::lock_guard lock(wake->mu);
      wake->woke = true;
      wake->cv.notify_all();
    });
    std::unique_lock lock(wake->mu);
    if (!wake->cv.wait(lock, stop, [&] { return wake->woke; })) {
      lock.unlock();
      timer->stop();
      return false;
    }
  }
}

bool SystemDark(Registry& registry) {
  auto key = registry.OpenKey(Hive::CurrentUser, kPersonalizeKey, RegAccess::Read);
  if (!key) return false;
  auto light = (*key)->GetDword("AppsUseLightTheme");
  return light && *light == 0;
}

}  // namespace corvane::platform
