#include "shell/task_pool.h"

#include <utility>

namespace corvane::shell {

TaskPool::TaskPool(std::size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

TaskPool::~TaskPool() { wait(); }

void TaskPool::post(std::function<void()> job) {
  std::list<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    done.splice(done.end(), finished_);
    if (live_ < max_) {
      ++live_;
      auto it = threads_.emplace(threads_.end());
      // The thread takes mu_ before it looks at its own entry, so the
      // assignment below is done by then.
      *it = std::jthread([this, it] { work(it); });
    }
  }
  // Joined outside the lock: a finished thread may still be leaving work().
  done.clear();
}

void TaskPool::work(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the pool counts it done
    lock.lock();
  }
  --live_;
  finished_.splice(finished_.end(), threads_, self);
  if (live_ == 0) idle_.notify_all();
}

void TaskPool::wait() {
  std::list<std::jthread> done;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return live_ == 0 && queue_.empty(); });
    done.splice(done.end(), finished_);
  }
  done.clear();
}

}  // namespace corvane::shell
