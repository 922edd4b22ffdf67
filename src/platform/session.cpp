/*
 * Tells session-ending window messages from others, and holds a callback whose one run is spent by
 * the first fire, even if none was set.
 */
#include "platform/session.h"

namespace corvane::platform {

bool endsSession(std::uint32_t message, std::uintptr_t wParam) {
  constexpr std::uint32_t kQueryEndSession = 0x11;
  constexpr std::uint32_t kEndSession = 0x16;
  return message == kQueryEndSession || (message == kEndSession && wParam != 0);
}

void SessionEndLatch::set(std::function<void()> onEnd) { *onEnd_.lock() = std::move(onEnd); }

bool SessionEndLatch::fire() {
  if (fired_.exchange(true)) return false;
  // The copy lets the callback run after the lock is released.
  const std::function<void()> fn = *onEnd_.lock();
  if (fn) fn();
  return true;
}

}  // namespace corvane::platform
