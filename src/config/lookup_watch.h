#pragma once
// Watches the core's log lines for failed look-ups of node server names, so
// the application can mark the nodes behind a name failed and suggest a DNS
// of its own for a subscription group whose server names keep failing.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/guarded.h"
#include "config/input.h"

namespace corvane::config {

// The lower-cased name after "lookup " in a core log line: at least one dot,
// followed by a colon or white space. Empty when the line names none.
std::string FailedLookup(std::string_view line);

struct LookupFailure {
  std::int64_t Group = 0;             // the group of the name's nodes
  std::string Host{};                 // the server name
  std::vector<std::int64_t> Nodes{};  // nodes to mark failed; empty when reported within 180 s
  bool Warn = false;                  // once per group: suggest a DNS of its own

  friend bool operator==(const LookupFailure&, const LookupFailure&) = default;
};

// The application owns one. Reset runs on the task that connects, Failed on
// the task that reads the core's output; one lock guards the maps.
class LookupWatch {
 public:
  // How long reported nodes stay reported and how far back two failures
  // count as a pattern.
  static constexpr std::chrono::seconds kWindow{180};

  explicit LookupWatch(common::Clock& clock = common::systemClock());

  // Watches the server names of the input's profiles. subscription tells,
  // per group id, whether the group has a subscription address; only the
  // selected node of such a group (in a run without a policy group, and
  // without a resolver of its own) may warn.
  void Reset(const Input& in, const std::map<std::int64_t, bool>& subscription);

  // What one core log line reports, if anything. Cheap for lines without
  // "lookup ": those never take the lock.
  std::optional<LookupFailure> Failed(std::string_view line);

 private:
  struct State {
    std::map<std::string, std::int64_t> hosts;                     // server name -> group id
    std::map<std::string, std::vector<std::int64_t>> nodes;        // server name -> node ids
    std::set<std::string> offer;                                   // names that may warn
    std::map<std::string, std::vector<common::SteadyTime>> fails;  // recent failures of offered names
    std::map<std::string, common::SteadyTime> marked;              // when the name's nodes were reported
    std::set<std::int64_t> warned;                                 // groups already warned
  };
  common::Clock& clock_;
  common::Locked<State> state_;
};

}  // namespace corvane::config
