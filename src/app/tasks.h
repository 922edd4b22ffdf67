#pragma once
// Tasks: the owner of the application's background threads ("on a task of
// its own"). Each task is a std::jthread that gets a stop token; finished
// threads are joined when the next task starts, and the destructor asks
// every task to stop and joins them all, so no task outlives its owner.
// A task must watch its stop token in every wait that is not bounded.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvane::app {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

  // Runs fn on a new thread; false, and fn is not run, once stopAll has
  // begun. An exception escaping fn goes to the fault function (or is
  // dropped).
  bool spawn(std::function<void(std::stop_token)> fn);

  // Asks every task to stop and waits for all of them; later spawns do
  // nothing. Must not be called from a task of this owner.
  void stopAll();

  // Tasks not yet joined (running or finished since the last spawn).
  std::size_t size() const;

  // Told about exceptions that escape a task (set before the first spawn).
  void setFaultFunc(std::function<void(const char* what)> f) { fault_ = std::move(f); }

 private:
  struct Entry {
    std::shared_ptr<bool> done;  // under mu_
    std::jthread thread;
  };
  void reapLocked(std::list<Entry>& finished);

  mutable std::mutex mu_;  // leaf
  std::list<Entry> tasks_;
  bool closing_ = false;
  std::function<void(const char* what)> fault_;
};

}  // namespace corvane::app
