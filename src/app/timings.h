#pragma once
// Every wait and period of the application in one record, so tests run
// them on a fake clock (App's clock) with the same values or shorter ones.
// Components add their own entries here.

#include <chrono>

#include "common/clock.h"

namespace corvane::app {

struct Timings {
  // How long an operation that needs the store waits for start-up to open
  // it before it answers with the not-ready error.
  common::Duration storeWait = std::chrono::seconds(10);
  // The in-memory log hands new lines to the page at most this often.
  common::Duration logBatch = std::chrono::milliseconds(200);
  // The window opens this long after start-up when the page has not
  // reported that it rendered.
  common::Duration showAnyway = std::chrono::seconds(4);
};

}  // namespace corvane::app
