#include "common/sleep.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane::common {

bool sleepFor(Clock& clock, Duration d, std::stop_token stop) {
  // Shared with the timer, which may fire after the wait has ended.
  struct Wake {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;
  };
  auto wake = std::make_shared<Wake>();
  auto timer = clock.afterFunc(d, [wake] {
    {
      std::lock_guard l(wake->mu);
      wake->fired = true;
    }
    wake->cv.notify_all();
  });
  std::unique_lock lock(wake->mu);
  return wake->cv.wait(lock, stop, [&] { return wake->fired; });
}

}  // namespace corvane::common
