#pragma once
// A signal that is set once and stays set (a closed channel): waiters block
// until it is set, their stop token is requested or their time runs out.

#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "common/clock.h"
#include "common/guarded.h"

namespace corvane::core {

class DoneSignal {
 public:
  void set() {
    *set_.lock() = true;
    cv_.notify_all();
  }
  bool isSet() const { return *set_.lock(); }
  // True when set; false when stop was requested first.
  bool wait(std::stop_token stop = {}) const {
    return set_.lock().wait(cv_, std::move(stop), [](bool set) { return set; });
  }
  // True when set before the time ran out or stop was requested.
  bool waitUntil(common::SteadyTime until, std::stop_token stop = {}) const {
    return set_.lock().waitUntil(cv_, std::move(stop), until, [](bool set) { return set; });
  }
  bool waitFor(common::Duration d, std::stop_token stop = {}) const {
    return waitUntil(std::chrono::steady_clock::now() + d, std::move(stop));
  }

 private:
  mutable common::Locked<bool> set_{false};
  mutable std::condition_variable_any cv_;
};

}  // namespace corvane::core
