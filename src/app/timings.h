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
  // How long a started core may take to answer; zero: the core's default
  // (10 s). Only tests shorten it.
  common::Duration coreReady{};
  // The core's readiness limit of a start at log-on soon after boot, and
  // how soon after boot that is.
  common::Duration coreReadyAfterBoot = std::chrono::seconds(45);
  common::Duration bootWindow = std::chrono::seconds(600);
  // Pause before the traffic stream of a run is opened again.
  common::Duration trafficRetry = std::chrono::seconds(1);
  // How long the core's version command may take.
  common::Duration coreInfoLimit = std::chrono::seconds(10);
  // How often a run asks the core which member its policy group uses.
  common::Duration policyFollow = std::chrono::seconds(5);
  // How often a run with timed policy-group tests looks at the network.
  common::Duration networkPoll = std::chrono::seconds(5);
};

}  // namespace corvane::app
