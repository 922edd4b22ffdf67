#pragma once
// The exit check of the running core: the latency of the test URL through
// the node, the exit address with its country and its network. It runs
// 500 ms after each connect and then every 300 s (30 s after a failure), after
// a node switch, and on request; one check runs at a time (exitMu).
//
// Operations: GetExitInfo, RefreshExit.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app.h"
#include "app/connection.h"
#include "app/exit_info.h"
#include "app/tasks.h"
#include "common/clock.h"
#include "geo/probe.h"

namespace corvane::app {

struct ExitCheckHooks {
  // The public services the probe asks; tests point them at loopback.
  geo::Endpoints endpoints{};
};

// The time limits of one check: each probe step, and the whole check with
// its retry and the network look-up.
struct ExitLimits {
  common::Duration step{};
  common::Duration whole{};
  friend bool operator==(const ExitLimits&, const ExitLimits&) = default;
};
// From the testTimeout setting in ms: a step gets at least 3 s, the whole
// check eight steps and 5 s.
ExitLimits exitLimits(std::int64_t testTimeoutMs);

class ExitCheck final : public Component {
 public:
  // The exit network of an address counts this long; the cache starts
  // afresh when it holds more than kNetworkCacheMax entries.
  static constexpr auto kNetworkFresh = std::chrono::hours(24);
  static constexpr std::size_t kNetworkCacheMax = 200;

  explicit ExitCheck(App& app);
  ~ExitCheck() override;

  ExitCheckHooks& hooks() { return hooks_; }

  // ---- Exported --------------------------------------------------------------

  // The last result while a core runs, else an empty record.
  ExitInfo GetExitInfo() const;
  // Starts a check on a task of its own; its result comes as "exit".
  void RefreshExit();

  // ---- For other parts -------------------------------------------------------

  // One check; true when it succeeded, when nothing runs, or when the run
  // changed meanwhile. Waits for a check that is running.
  bool checkExit() { return checkExit(life_.get_token()); }
  bool checkExit(std::stop_token stop);
  // The run's loop of checks; ends with the run.
  void exitLoop(const RunContext& run);
  // Stores the record under mu and sends "exit".
  void setExit(const ExitInfo& info);
  // A fresh cached network of the address.
  std::optional<geo::Network> cachedNetwork(const std::string& ip) const;
  void cacheNetwork(const std::string& ip, const geo::Network& n);
  // Whether a URL latency test of the node should also find its exit
  // country: the country comes from the exit, and the node has none from
  // the exit younger than 24 h.
  bool wantsExitLookup(std::int64_t id) const;

 private:
  App& app_;
  ExitCheckHooks hooks_;
  std::stop_source life_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

}  // namespace corvane::app
