#pragma once
// State shared between threads lives in one of these holders, so that it can
// only be reached through a guard that holds its lock:
//   Guarded<T>  a reader-writer lock that does not let a steady stream of
//               readers starve writers;
//   Locked<T>   a plain mutex, for state that threads also wait on with a
//               condition variable.
//
// Readers that arrive while a writer waits queue behind it; readers that were
// already waiting when a writer finished go ahead of the next writer, so
// neither side waits for more than about one turn of the other. The lock is
// not re-entrant: a thread that holds it must not take it again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

namespace corvane::common {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    std::unique_lock l(m_);
    ++waitingWriters_;
    writerCv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
  }

  void unlock() {
    {
      std::lock_guard l(m_);
      writer_ = false;
      ++turn_;
    }
    readerCv_.notify_all();
    writerCv_.notify_one();
  }

  void lock_shared() {
    std::unique_lock l(m_);
    const std::uint64_t arrived = turn_;
    // A reader that has seen a writer finish since it arrived may pass the
    // writers that wait now.
    readerCv_.wait(l, [&] { return !writer_ && (waitingWriters_ == 0 || turn_ != arrived); });
    ++readers_;
  }

  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard l(m_);
      last = --readers_ == 0;
    }
    if (last) writerCv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  std::uint64_t readers_ = 0;
  std::uint64_t waitingWriters_ = 0;
  std::uint64_t turn_ = 0;  // writers finished so far
  bool writer_ = false;
};

// A value reachable only while its lock is held: read() gives shared const
// access, write() exclusive access; the lock is released when the guard goes.
template <class T>
class Guarded {
 public:
  class Reader {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Reader(RwLock& mu, const T& value) : lock_(mu), value_(&value) {}
    std::shared_lock<RwLock> lock_;
    const T* value_;
  };

  class Writer {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Writer(RwLock& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<RwLock> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Reader read() const { return Reader(mu_, value_); }
  [[nodiscard]] Writer write() { return Writer(mu_, value_); }

 private:
  mutable RwLock mu_;
  T value_;
};

// A value reachable only while its mutex is held. lock() gives exclusive
// access; the guard can wait on a condition variable (the lock is released
// while it waits) and run a step with the lock released.
template <class T>
class Locked {
 public:
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    // Waits until pred(value) holds; false when stop was requested first.
    template <class Pred>
    bool wait(std::condition_variable_any& cv, std::stop_token stop, Pred pred) {
      return cv.wait(lock_, std::move(stop), [&] { return pred(*value_); });
    }
    template <class Pred>
    void wait(std::condition_variable_any& cv, Pred pred) {
      cv.wait(lock_, [&] { return pred(*value_); });
    }
    // Waits until pred(value) holds; false when the time ran out or stop was
    // requested first.
    template <class Clock, class Dur, class Pred>
    bool waitUntil(std::condition_variable_any& cv, std::stop_token stop,
                   const std::chrono::time_point<Clock, Dur>& until, Pred pred) {
      return cv.wait_until(lock_, std::move(stop), until, [&] { return pred(*value_); });
    }
    // Runs fn with the lock released (a callback, a blocking step) and takes
    // the lock again before returning.
    template <class Fn>
    decltype(auto) unlocked(Fn&& fn) {
      lock_.unlock();
      struct Relock {
        std::unique_lock<std::mutex>& l;
        ~Relock() { l.lock(); }
      } relock{lock_};
      return std::forward<Fn>(fn)();
    }

   private:
    friend class Locked;
    Access(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  [[nodiscard]] Access lock() { return Access(mu_, value_); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace corvane::common
