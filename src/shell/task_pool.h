#pragma once
// Runs each job on a task of its own, as the page's calls need: a call may
// wait for minutes (a connect, a test) while others go on. A thread is made
// for each job up to a limit, past which jobs wait their turn; a thread ends
// when no job is left and is joined by the next post or wait.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace corvane::shell {

class TaskPool {
 public:
  explicit TaskPool(std::size_t maxThreads = 64);
  // Runs the jobs still queued and waits for all.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The job must not throw (an escaping exception ends the process).
  void post(std::function<void()> job);
  // Blocks until the queue is empty and no job runs.
  void wait();

 private:
  void work(std::list<std::jthread>::iterator self);
  void reapLocked();

  const std::size_t max_;
  std::mutex mu_;  // leaf
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::list<std::jthread> threads_;
  std::list<std::jthread> finished_;
  std::size_t live_ = 0;  // threads in threads_
};

}  // namespace corvane::shell
