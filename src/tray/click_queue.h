#pragma once
// The click queue of a menu entry: a channel without buffer. A click is
// only delivered to a receiver already waiting; one that finds nobody
// waiting is dropped, so the window's thread never blocks on a slow
// listener. Closed when the entry is removed.

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane::tray {

class ClickQueue {
 public:
  enum class Got { Click, Closed, Stopped };

  // Hands a click to a waiting receiver; false (the click is lost) when
  // none waits or the queue is closed.
  bool offer();
  // Waits for a click, the end of the queue or stop. A closed queue never
  // gives a click.
  Got wait(std::stop_token stop);
  // Drops a click offered but not yet taken; true when there was one.
  bool takePending();
  // Ends every wait, now and later; closing twice is harmless.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;  // leaf
  std::condition_variable_any cv_;
  int waiting_ = 0;
  int pending_ = 0;  // clicks handed over, at most waiting_
  bool closed_ = false;
};

}  // namespace corvane::tray
