#pragma once
// Policy groups on the application side: the editor's save and delete, the
// rule that turns a policy group into its member nodes, routing the
// connection through a policy group and back, a hand pick inside a group,
// and following the member the running core really uses, so that the state,
// the traffic figures and the exit check name the right node.
//
// Operations: SavePolicy, DeletePolicy, UsePolicy, SelectPolicyNode,
// GetPolicies. The connect step gets the selected group and the groups the
// routing settings name through its hooks, and runs the follow loop as one
// of its run tasks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "common/json.h"
#include "config/input.h"
#include "store/policy.h"
#include "store/profiles.h"
#include "store/settings.h"

namespace corvane::core {
class Process;
}
namespace corvane::store {
class Store;
}

namespace corvane::app {

class Connection;
struct RunContext;

// Further matches of a policy group's member rule are left out.
inline constexpr std::size_t kMaxPolicyMembers = 100;

// One member of a policy group as the page sees it.
struct PolicyMember {
  std::int64_t id = 0;
  std::string name{};
  std::string type{};
  std::int64_t latency = 0;  // ms; 0 untested, -1 failed
  std::string country{};
};
void writeJson(common::JsonWriter& w, const PolicyMember& m);

// A policy group with its members, the routing steps that send traffic to
// it and the member the running core uses in it (0: not in the run, or no
// answer). Written as the group's own keys, then "nodes", "now", "rules".
struct PolicyView {
  store::Policy policy{};
  std::vector<PolicyMember> nodes{};
  std::int64_t now = 0;
  std::int64_t rules = 0;
};
void writeJson(common::JsonWriter& w, const PolicyView& v);
void writeJson(common::JsonWriter& w, const std::vector<PolicyView>& list);

// The country the member rule gives a node: its stored country when that
// came from the source the settings choose, else the guess from its name
// (maybe "").
std::string memberCountry(const store::Profile& node, std::string_view countrySource);

// The member nodes of a policy group, at most kMaxPolicyMembers: the hand
// list in its order, or the matches of the country or keyword among the
// nodes of its node group (all nodes for 0) in stored order. Chains whose
// hops do not expand are left out.
std::vector<store::Profile> policyMembers(const store::Store& st, const store::Policy& p);

class PolicyGroups final : public Component {
 public:
  explicit PolicyGroups(App& app);
  ~PolicyGroups() override;
  // Ends the background tasks (the exit check after a follow is another
  // component's hook).
  void stop() override;

  // ---- Exported --------------------------------------------------------------

  // Checks the editor's record, tidies and stores it; reconnects in the
  // background when the running configuration may depend on it.
  [[nodiscard]] common::Result<store::Policy> SavePolicy(store::Policy p);
  // Removes the group and turns every routing target that named it back
  // into the proxy (saving the settings only when that changed them).
  [[nodiscard]] common::Status DeletePolicy(std::int64_t id);
  // Routes the connection through the group, or with 0 back through the
  // selected node: in the running core when it can, else by a reconnect.
  // Sends "state" unless the store refused the choice.
  [[nodiscard]] common::Status UsePolicy(std::int64_t id);
  // Stores the hand pick and applies it in the running core, reconnecting
  // when the node is not part of the run or the core refuses.
  [[nodiscard]] common::Status SelectPolicyNode(std::int64_t policyId, std::int64_t nodeId);
  [[nodiscard]] common::Result<std::vector<PolicyView>> GetPolicies() const;

  // ---- For other parts -------------------------------------------------------

  // Switches the core's main selector to the group; true when done without
  // a restart. Takes opMu.
  bool switchPolicy(std::int64_t id);

  // What a follow reads before it asks the core: the run and the policy
  // group it routes through.
  struct Follow {
    std::shared_ptr<core::Process> proc;
    std::int64_t policy = 0;
    std::string tag;
    std::map<std::string, std::int64_t> nodeByTag;
  };
  // Brings runningID in line with the member the core uses in the running
  // policy group: followStart, the core's answer, followApply.
  void followPolicy();
  // Nothing when no policy group of a running core is in use.
  std::optional<Follow> followStart() const;
  // Takes the core's answer (a node id) when the run and its policy group
  // are still those read and the node differs from runningID; then logs,
  // starts the exit check and sends "state". True when it changed.
  bool followApply(const Follow& f, std::int64_t nodeId);

  // The name of the member the core uses in the group, for the tray; "" when
  // it cannot be told.
  std::string policyNowName(std::int64_t id) const;
  // The selected policy group with its members (an id of 0: none selected);
  // fails when it has none.
  [[nodiscard]] common::Result<config::PolicyInput> policyForConnect() const;
  // The policy groups the routing settings send traffic to, with their
  // members; groups gone or without members are logged and left out.
  std::vector<config::PolicyInput> policyInputs(const store::Settings& s) const;
  // Reconnects in the background when the group is selected or named by the
  // routing settings.
  void restartIfPolicyUsed(std::int64_t id);

 private:
  void policyLoop(const RunContext& run);
  // The node the core uses in the group with this tag; 0 when the core
  // gives no answer or the answer is no node of the run.
  std::int64_t nowNode(const core::Process& proc, std::string_view tag,
                       const std::map<std::string, std::int64_t>& nodeByTag) const;
  [[nodiscard]] common::Status saveSettings(const store::Settings& s);

  App& app_;
  Connection& conn_;
  // Ends the core requests when the program goes.
  std::stop_source life_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

}  // namespace corvane::app
