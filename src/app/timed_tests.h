#pragma once
// Timed tests of the run's policy groups: the connect step starts the
// clock of timed tests (autotest/scheduler.h) for the groups of the built
// configuration, and its test function either asks the running core to
// re-test an auto group or lets the speed pick measure and choose the
// member of a speed or fallback group. A run task watches the computer's
// network and has every timed group tested again after a change.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "autotest/group.h"
#include "autotest/scheduler.h"
#include "common/guarded.h"
#include "platform/net_interfaces.h"

namespace corvane::core {
class Process;
}

namespace corvane::app {

struct RunContext;

struct TimedTestsHooks {
  // The text of the present network; unset: networkKey() of the system's
  // interfaces.
  std::function<std::string()> networkKey;
};

class TimedTests final : public Component {
 public:
  explicit TimedTests(App& app);
  ~TimedTests() override;
  // Stops every clock started here, then ends the running tests and waits
  // for them.
  void stop() override;

  TimedTestsHooks& hooks() { return hooks_; }

  // The clock of one run's timed groups, whose tests use proc (the run's
  // core, not whichever runs later) and the group-test time-out of
  // testTimeout (ms). After stop() a clock without groups.
  std::shared_ptr<autotest::Clock> startAutoTest(std::shared_ptr<core::Process> proc,
                                                 std::vector<autotest::Group> groups, std::int64_t testTimeout);
  // The run task: every networkPoll the network's key is read again, and a
  // change to a network that is there has the run's clock test every group
  // again. Only for a run with timed groups; ends with the run.
  void networkLoop(const RunContext& run);

 private:
  // The test function of one run's clock.
  void runTest(const std::shared_ptr<core::Process>& proc, std::int64_t groupTimeoutMs, const autotest::Group& g,
               autotest::Why why, std::stop_token cancel);
  std::string readNetworkKey() const;

  App& app_;
  TimedTestsHooks hooks_;
  // The clocks started, so that none calls in after stop().
  struct Clocks {
    std::vector<std::weak_ptr<autotest::Clock>> started;
    bool closed = false;
  };
  common::Locked<Clocks> clocks_;
  // Last: the tests' tasks go first, while everything they use exists.
  Tasks tasks_;
};

// The core's re-test of an auto group may take this long (ms): 8000 for a
// testTimeout below 3000, else testTimeout + 5000.
std::int64_t groupTestTimeout(std::int64_t testTimeout);

// What tells networks apart: "name=address" of every IPv4 address (a 4-in-6
// one counts as IPv4) of the interfaces that are up, not loopback and not
// the core's own TUN interface, link-local addresses left out, sorted by
// bytes and joined with ",". IPv6 addresses change too often on their own to
// count.
std::string networkKey(const std::vector<platform::NetInterface>& interfaces);
// The key of the system's interfaces; "" when they cannot be listed.
std::string networkKey();

}  // namespace corvane::app
