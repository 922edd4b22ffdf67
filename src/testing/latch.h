#pragma once
// A count-down latch on a mutex and a condition variable. std::latch waits
// through the library's atomic wait, which in the Windows (mingw-w64) build
// can miss the last count_down and wait for ever.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvane::testing {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}

  void count_down() {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace corvane::testing
