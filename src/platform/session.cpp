#include "platform/session.h"

namespace corvane::platform {

bool endsSession(std::uint32_t message, std::uintptr_t wParam) {
  constexpr std::uint32_t kQueryEndSession = 0x11;
  constexpr std::uint32_t kEndSession = 0x16;
  return message == kQueryEndSession || (message == kEndSession && wParam != 0);
}

void SessionEndLatch::set(std::function<void()> onEnd) {
  std::lock_guard lock(mu_);
  onEnd_ = std::move(onEnd);
}

bool SessionEndLatch::fire() {
  if (fired_.exchange(true)) return false;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onEnd_;
  }
  if (fn) fn();
  return true;
}

}  // namespace corvane::platform
