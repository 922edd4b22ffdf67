/*
 * Decides whether the process counts as elevated and turns the system codes of a failed elevated
 * start into errors. The answer comes from the first source that has one: the atomic override,
 * then the environment, then the system.
 */
#include "platform/elevation.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/system_error_text.h"

namespace corvane::platform {
namespace {

// -1: no override, 0: not elevated, 1: elevated.
std::atomic<int> elevatedOverride{-1};

}  // namespace

common::Error cancelledError() { return common::Error("cancelled", std::string(kCancelledCode)); }

common::Error elevationError(std::uint32_t systemCode) {
  constexpr std::uint32_t kErrorCancelled = 1223;
  if (systemCode == kErrorCancelled) return cancelledError();
  return common::Error(common::systemErrorText(systemCode), "win32:" + std::to_string(systemCode));
}

void SetElevatedOverride(std::optional<bool> elevated) { elevatedOverride.store(elevated ? (*elevated ? 1 : 0) : -1); }

bool IsElevated() {
  if (int o = elevatedOverride.load(); o >= 0) return o == 1;
  if (const char* env = std::getenv("CORVANE_ELEVATED")) {
    std::string_view v(env);
    if (v == "1") return true;
    if (v == "0") return false;
  }
  // Any other value of the variable, the empty one included, also ends up here.
  return detail::systemIsElevated();
}

}  // namespace corvane::platform
