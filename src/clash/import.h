#pragma once
// Carrying a subscription group's Clash extras into the store: proxy groups
// become policy groups, rules become "set" rules, DNS overrides and the
// subscription DNS are written, each under one of the group's switches.
// Everything written carries the group's id in "from", so the next import of
// the same group finds and replaces it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clash/extras.h"
#include "common/error.h"
#include "common/json.h"
#include "store/profiles.h"
#include "store/routing.h"

namespace corvane::store {
class Store;
}

namespace corvane::clash {

// What an import wrote.
struct Summary {
  std::int64_t PolicyCount = 0;    // policy groups saved from Clash groups
  std::int64_t SetCount = 0;       // "set" rules written, one per target
  std::int64_t OverrideCount = 0;  // DNS overrides written
  bool SubDNSUsed = false;         // the group's dns was set from the subscription

  // The user's one-line account of the import; "" when nothing was written.
  std::string String() const;

  friend bool operator==(const Summary&, const Summary&) = default;
};

// What an import would bring, shown before the user picks the switches.
struct Preview {
  std::vector<std::string> groups{};  // Clash groups with a member among the nodes
  std::int64_t rules = 0;             // understood rule lines
  std::int64_t ruleTotal = 0;         // counted rule lines
  std::int64_t sets = 0;              // distinct targets of the understood lines
  std::int64_t dns = 0;               // DNS overrides
  std::optional<store::GroupDNS> subDns{};
  std::vector<std::string> skipped{};  // the first kMaxPreviewSkipped

  friend bool operator==(const Preview&, const Preview&) = default;
};

inline constexpr std::size_t kMaxPreviewSkipped = 20;
// Members a policy group made from a Clash group keeps.
inline constexpr std::size_t kMaxPolicyMembers = 100;

// Empty lists are written as null, an absent subDns as null.
void writeJson(common::JsonWriter& w, const Preview& v);

// Node name to id for a group's stored nodes, in list order.
NodeIndex nodeIndex(const std::vector<store::Profile>& nodes);

// Carries the extras of `group`'s subscription into the store under the
// switches `on`, replacing what the group's previous import wrote: policy
// groups (reused by name), "set" rules, DNS overrides and, under the two DNS
// switches, the group's own DNS. Stops at the first store operation that
// fails and returns its error; what was written before stays written, and
// the settings are then unchanged. The settings change is made in one
// locked step, so a change another caller makes meanwhile is kept.
[[nodiscard]] common::Result<Summary> Apply(store::Store& st, const Extras& extras, const store::ClashImport& on,
                                            const store::Group& group);

// The rule list without the rules `from` wrote, with `made` put where the
// first of them stood, or, when there was none, before the China scene step
// (at the end without one).
std::vector<store::Rule> withSetRules(std::vector<store::Rule> rules, std::int64_t from, std::vector<store::Rule> made);

// Minutes between timed tests for a Clash group's interval in seconds
// (rounded up, 1 to 1440); 0 for no interval.
std::int64_t intervalMinutes(std::int64_t seconds);

}  // namespace corvane::clash
