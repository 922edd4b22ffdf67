#pragma once
// The end of the user's session: the program gets one chance to tidy up
// (switch the system proxy off, note what it was doing) while the system
// waits.

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/guarded.h"

namespace corvane::platform {

// Calls onEnd once, on the watcher's own thread, when the session ends:
// on Windows at WM_QUERYENDSESSION, or at WM_ENDSESSION whose wParam is
// TRUE (a cancelled end, FALSE, is no end); the process also asks to be shut
// down early. On Linux SIGTERM plays the session end: onEnd runs, then the
// process ends by SIGTERM as it would have without the watch. Meant to be
// called once per process; a later call only replaces the callback.
void OnSessionEnd(std::function<void()> onEnd);

// The window messages that end the session (WM_QUERYENDSESSION 0x11, and
// WM_ENDSESSION 0x16 with a non-zero wParam).
bool endsSession(std::uint32_t message, std::uintptr_t wParam);

// The callback and its once-flag.
class SessionEndLatch {
 public:
  void set(std::function<void()> onEnd);
  // Runs the callback when it has not run yet; true when it ran now.
  bool fire();

 private:
  common::Locked<std::function<void()>> onEnd_;
  std::atomic<bool> fired_{false};
};

}  // namespace corvane::platform
