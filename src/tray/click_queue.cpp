/*
 * Counts waiting receivers and clicks handed over under one mutex, so a click is accepted only
 * while a receiver is free for it.
 */
#include "tray/click_queue.h"

namespace corvane::tray {

bool ClickQueue::offer() {
  {
    std::lock_guard lock(mu_);
    // With one receiver waiting and one click pending, a second click is refused.
    if (closed_ || pending_ >= waiting_) return false;
    ++pending_;
  }
  cv_.notify_one();
  return true;
}

ClickQueue::Got ClickQueue::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (closed_) return Got::Closed;
  ++waiting_;
  cv_.wait(lock, stop, [&] { return pending_ > 0 || closed_; });
  --waiting_;
  // Closing wins over a click that arrived together with it.
  if (closed_) {
    pending_ = 0;
    return Got::Closed;
  }
  if (pending_ > 0) {
    --pending_;
    return Got::Click;
  }
  return Got::Stopped;
}

bool ClickQueue::takePending() {
  std::lock_guard lock(mu_);
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

void ClickQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_ = 0;
  }
  cv_.notify_all();
}

bool ClickQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace corvane::tray
