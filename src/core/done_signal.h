#pragma once
// A signal that is set once and stays set (a closed channel): waiters block
// until it is set, their stop token is requested or their time runs out.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/clock.h"

namespace corvane::core {

class DoneSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when set; false when stop was requested first.
  bool wait(std::stop_token stop = {}) const {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return set_; });
  }
  // True when set before the time ran out or stop was requested.
  bool waitUntil(common::SteadyTime until, std::stop_token stop = {}) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, stop, until, [&] { return set_; });
  }
  bool waitFor(common::Duration d, std::stop_token stop = {}) const {
    return waitUntil(std::chrono::steady_clock::now() + d, std::move(stop));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace corvane::core
