#pragma once
// Node DNS on the application side: a group's own DNS or its subscription's,
// which nodes a DNS override catches, the DNS decision trace of settings the
// page has not saved yet, and the watch of the running core's log for
// failed look-ups of node servers (the nodes are marked failed; the run's
// own subscription gets one warning).
//
// Operations: SetGroupDNS, UseSubscriptionDNS, DNSOverrideHits, DNSPath.
// Events: "latency" (a node whose server did not resolve), "node-dns-failed".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app.h"
#include "common/error.h"
#include "common/json_fields.h"
#include "config/dns_trace.h"
#include "config/input.h"
#include "config/lookup_watch.h"
#include "config/node_dns.h"
#include "store/profiles.h"
#include "store/settings.h"

namespace corvane::app {

// Payload of "node-dns-failed".
struct NodeLookupFailed {
  std::int64_t groupId = 0;
  std::string host{};
};
inline constexpr auto kNodeLookupFailedFields =
    std::tuple{common::field("groupId", &NodeLookupFailed::groupId), common::field("host", &NodeLookupFailed::host)};
inline void writeJson(common::JsonWriter& w, const NodeLookupFailed& v) {
  common::writeFields(w, v, kNodeLookupFailedFields);
}

// Whether the node's server name is resolved by a DNS of its own (an
// override or its group's DNS), so a test must go through the core.
bool ownNodeDNS(const config::GroupDNSMap& groups, const store::Profile& node, const store::Settings& s);

class NodeDnsOps final : public Component {
 public:
  explicit NodeDnsOps(App& app);

  // ---- Exported --------------------------------------------------------------

  // Both empty remove the group's own DNS. Sends "state"; restarts a running
  // core after a stored change.
  [[nodiscard]] common::Status SetGroupDNS(std::int64_t groupId, const std::string& remote,
                                           const std::string& resolver);
  [[nodiscard]] common::Status UseSubscriptionDNS(std::int64_t groupId, bool on);
  // For overrides as the page edits them: the stored nodes each catches.
  [[nodiscard]] common::Result<std::vector<config::OverrideHits>> DNSOverrideHits(
      const std::vector<store::DNSOverride>& overrides);
  // The DNS decision trace of the edited settings for the selected node, or
  // for a placeholder node when there is none or its build fails.
  [[nodiscard]] common::Result<std::vector<config::DNSStep>> DNSPath(store::Settings settings);

  // ---- For other parts -------------------------------------------------------

  // Resets the look-up watch for a run's input (inside the connect).
  void watchLookups(const config::Input& in);
  // One output line of the running core.
  void coreLog(std::string_view line) { coreLine(app_, *lookups_, line); }

 private:
  [[nodiscard]] common::Status afterDNSChange(const common::Status& stored);
  // The core's output reader may outlive this component: what it calls
  // uses only App and the shared watch.
  static void coreLine(App& app, config::LookupWatch& lookups, std::string_view line);

  App& app_;
  const std::shared_ptr<config::LookupWatch> lookups_;
};

}  // namespace corvane::app
