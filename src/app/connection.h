#pragma once
// The road of a connection: build the core configuration for the selected
// node or policy group, start the core (a hidden child, or through the
// privileged service for TUN mode without administrator rights), select the
// node in the core's main selector "proxy", record the run, point the
// system proxy at the core's mixed listener, stream the traffic figures, and
// stop it all again on request, at shut-down or when the core ends by
// itself. A node loaded into the running core is switched to without a
// restart.
//
// Operations: Connect, Disconnect, SelectProfile.
//
// Other parts of the program add to a connect through ConnectHooks (set
// while App is built, before any call): the service check, policy groups,
// rule sets, the look-up watch, the run's own background tasks. An unset
// hook does what its comment says.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "autotest/group.h"
#include "common/error.h"
#include "common/json.h"
#include "config/input.h"
#include "core/api.h"
#include "core/process.h"
#include "store/profiles.h"
#include "store/settings.h"

namespace corvane::store {
class Store;
}
namespace corvane::autotest {
class Clock;
}

namespace corvane::app {

// What a run's background task gets: the run's stop token (cancelled when
// the run stops, the core ends or the program ends) and the run's core.
struct RunContext {
  std::stop_token stop;
  std::shared_ptr<core::Process> proc;
};

struct ConnectHooks {
  // Before a TUN run without administrator rights: nothing when the
  // service can run the core, else the user's error. Unset: the start
  // through the service reports what is wrong.
  std::function<common::Status()> serviceUsable;
  // The selected policy group with its member nodes; a policy id of 0 means
  // none is selected. Its error (no usable member) fails the connect.
  // Unset: no policy group.
  std::function<common::Result<config::PolicyInput>()> policyForConnect;
  // The policy groups the routing settings send traffic to. Unset: none.
  std::function<std::vector<config::PolicyInput>(const store::Settings&)> policyInputs;
  // Fetches missing rule sets (taking ruleSetMu itself); the tags still
  // missing. Unset: none missing.
  std::function<std::vector<std::string>()> ensureRuleSets;
  // Resets the watch of failed look-ups for the run's input. Unset: nothing.
  std::function<void(const config::Input&)> watchLookups;
  // Every output line of the running core, on the core's output reader.
  // Unset: the line joins the application log unchanged.
  std::function<void(std::string_view line)> coreLog;
  // Starts the timed tests of a run's policy groups: the run's core, the
  // timed groups of its configuration and the testTimeout setting. The run
  // keeps the clock and stops it when it ends. Unset: no timed tests.
  std::function<std::shared_ptr<autotest::Clock>(std::shared_ptr<core::Process>, std::vector<autotest::Group>,
                                                 std::int64_t testTimeout)>
      startAutoTest;
  // Each runs on a task of its own for every run, after the start.
  std::vector<std::function<void(const RunContext&)>> runTasks;
  // On a task of its own after a successful Connect (the ad-block list).
  std::function<void()> afterConnect;
  // On a task of its own after a switch without restart (the exit check).
  std::function<void()> afterSwitch;
  // Every traffic sample of the running core (the tray's live figures).
  std::function<void(std::int64_t up, std::int64_t down)> onTraffic;
  // Starts the new copy of a restart; unset: the platform's.
  std::function<common::Status(const std::filesystem::path& exe, const std::vector<std::string>& args,
                               const std::filesystem::path& dir)>
      startCopy;
  // This program's executable; unset: the platform's answer.
  std::function<common::Result<std::filesystem::path>()> executable;
};

class Connection final : public Component {
 public:
  explicit Connection(App& app);
  ~Connection() override;
  void stop() override;

  ConnectHooks& hooks() { return hooks_; }

  // ---- Exported --------------------------------------------------------------

  // (Re)starts the core with the selected node or policy group; sends
  // "state" in every case.
  [[nodiscard]] common::Status Connect();
  // Stops a running core, then sends "state". Never fails.
  common::Status Disconnect();
  // Stores the node as the selected one and switches the running core to
  // it, without a restart when the node is loaded and unchanged.
  [[nodiscard]] common::Status SelectProfile(std::int64_t id);
  // Restarts the program: a new copy waits for this one to end and
  // connects at start when a core runs now; this one quits.
  [[nodiscard]] common::Status Restart();

  // ---- For other parts -------------------------------------------------------

  // Called with opMu held.
  [[nodiscard]] common::Status startLocked();
  void stopLocked();
  // Sets (on) or clears the system proxy; mu is held for the whole call.
  // Off clears only a proxy this program set.
  [[nodiscard]] common::Status applySystemProxy(bool on, const store::Settings& s);
  // True when the running core now uses the node without a restart; takes
  // opMu.
  bool switchNode(std::int64_t id);

 private:
  // Connect, or with onlyIfRunning nothing when no core runs once opMu is
  // held (the restart that restartIfRunning runs).
  common::Status connect(bool onlyIfRunning);
  [[nodiscard]] common::Result<std::shared_ptr<core::Process>> startCore(const common::json& config,
                                                                         std::shared_ptr<const core::API> api,
                                                                         bool viaService);
  [[nodiscard]] common::Status applySystemProxyLocked(RunState& s, bool on, const store::Settings& settings);
  void watch(std::shared_ptr<core::Process> proc, std::stop_token stop);
  void trafficLoop(const RunContext& run);
  void startRunTasks(const RunContext& run, std::stop_source runStop);

  App& app_;
  ConnectHooks hooks_;
  // Ends the waits of a start when the program goes.
  std::stop_source life_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

// A start error that names an outbound or endpoint: the core rejected one of
// the nodes, so a start with the selected node alone may work.
bool nodeConfigError(const common::Error& e);

// The outbound key of a node: the JSON encoding of its outbound map, for a
// chain that of the list of its members' outbound maps in chain order. Equal
// keys mean the core holds the same outbound for the node.
std::string outboundKey(const store::Store& st, const store::Profile& p);

// The error of a chain whose hops cannot be expanded; nothing for any other
// node.
std::optional<common::Error> chainError(const store::Store& st, const store::Profile& p);

// The user text for an error of the service client.
common::Error serviceError(const common::Error& e);

}  // namespace corvane::app
