/*
 * Runs functions on jthreads kept in a list, where each thread marks its own entry done under mu_
 * and a later spawn or stopAll joins it outside the lock.
 */
#include "app/tasks.h"

#include <exception>
#include <utility>

namespace corvane::app {

Tasks::~Tasks() { stopAll(); }

void Tasks::reapLocked(std::list<Entry>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // splice moves the node that it points to into the other list, so its successor has to be
    // taken first.
    auto next = std::next(it);
    if (*it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

bool Tasks::spawn(std::function<void(std::stop_token)> fn) {
  std::list<Entry> finished;  // declared first: joined after the lock is released
  std::lock_guard lock(mu_);
  if (closing_) return false;
  reapLocked(finished);
  auto done = std::make_shared<bool>(false);
  auto& entry = tasks_.emplace_back(Entry{done, {}});
  entry.thread = std::jthread([this, done, fn = std::move(fn)](std::stop_token stop) {
    try {
      fn(stop);
    } catch (const std::exception& e) {
      if (fault_) fault_(e.what());
    } catch (...) {
      if (fault_) fault_("unknown exception");
    }
    std::lock_guard l(mu_);
    *done = true;
  });
  return true;
}

void Tasks::stopAll() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Swapping the list out lets the joins run without mu_, which every ending task takes to set
    // done.
    all.swap(tasks_);
  }
  for (auto& e : all) e.thread.request_stop();
  for (auto& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

std::size_t Tasks::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace corvane::app
