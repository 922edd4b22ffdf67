#include "platform/desktop.h"

#include <condition_variable>
#include <memory>

#include "common/guarded.h"

namespace corvane::platform {

bool WaitTaskbar(common::Duration limit, common::Clock& clock, const std::function<bool()>& ready,
                 std::stop_token stop) {
  using namespace std::chrono_literals;
  const common::SteadyTime start = clock.steadyNow();
  const common::SteadyTime deadline =
      limit >= common::SteadyTime::max() - start ? common::SteadyTime::max() : start + limit;
  for (;;) {
    if (ready()) return true;
    if (clock.steadyNow() >= deadline || stop.stop_requested()) return false;
    // The pause is a timer of the clock, so tests move through it. The
    // timer's callback may still run after a stop: it owns what it touches.
    struct Wake {
      common::Locked<bool> woke{false};
      std::condition_variable_any cv;
    };
    auto wake = std::make_shared<Wake>();
    auto timer = clock.afterFunc(500ms, [wake] {
      *wake->woke.lock() = true;
      wake->cv.notify_all();
    });
    if (!wake->woke.lock().wait(wake->cv, stop, [](bool woke) { return woke; })) {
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
