#pragma once
// The calendar fields of a wall time in the computer's own time zone, for
// names and texts the user reads (file names, node names).

#include <ctime>

#include "common/clock.h"

namespace corvane::common {

std::tm localTime(SysTime t);

}  // namespace corvane::common
