#pragma once
// A pause on an injectable clock that a stop request ends early.

#include <stop_token>

#include "common/clock.h"

namespace corvane::common {

// Sleeps d on clock; false when stop was requested first.
bool sleepFor(Clock& clock, Duration d, std::stop_token stop);

}  // namespace corvane::common
