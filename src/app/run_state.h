#pragma once
// The fields of App guarded by its state lock `mu`: the current core run
// (replaced as a whole by each connect) and the few flags read with it.
// Reached only through App::state(), so the lock is always held. The pieces
// that own a field add it here (the run's probe account, the exit-check
// result and its caches, the Clash extras of subscriptions...).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/exit_info.h"
#include "common/clock.h"
#include "config/input.h"
#include "store/routing.h"

namespace corvane::core {
class Process;
}
namespace corvane::autotest {
class Clock;
}

namespace corvane::app {

// A node built into the running configuration.
struct LoadedNode {
  std::string tag;
  std::string outbound;  // its outbound key (outboundKey), to tell whether it changed
};

struct RunState {
  // ---- The current run ------------------------------------------------------
  std::shared_ptr<core::Process> proc;  // the running core; null when none
  std::int64_t runningID = 0;           // node the run uses (0: none, direct mode)
  std::int64_t runningPolicy = 0;       // policy group the run routes through (0: a node)
  std::map<std::int64_t, LoadedNode> loaded;
  std::map<std::int64_t, std::string> nodeTags;
  std::map<std::int64_t, std::string> policyTags;
  std::vector<store::Rule> routeRules;  // the rules the run was built from
  common::SysTime startedAt{};
  // Host and port this program set as the system proxy; "" when it set none.
  std::string sysProxyAddr;
  std::function<void()> stopTraffic;  // ends the run's background tasks
  // Timed tests of the run's policy groups; stopped when the run ends.
  std::shared_ptr<autotest::Clock> autoTest;
  bool tunActive = false;
  std::optional<config::Probe> probe;           // the run's local probe inbound; none without a free port
  std::int64_t liveUp = 0, liveDown = 0;        // bytes per second, last sample
  std::int64_t sessionUp = 0, sessionDown = 0;  // bytes since the run started

  // ---- Outside the run -------------------------------------------------------
  ExitInfo exit;                                  // the last exit check; shown only while a core runs
  std::map<std::string, CachedNetwork> asnCache;  // exit address -> its network
  // The single test slot: set while a latency test, speed test, availability
  // check or speed pick runs; calling it cancels that test.
  std::function<void()> testCancel;
  bool quitting = false;  // the user asked to quit; the window may close
};

}  // namespace corvane::app
