#pragma once
// Which resolver the core uses for the host name of each node server: the
// default "dns-direct", a DNS override that covers the name, or the DNS of
// the node's subscription group (its own resolver or fixed addresses). Also
// answers the front end which overrides catch which node servers and whether
// a node has a resolver of its own.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "store/profiles.h"
#include "store/routing.h"

namespace corvane::config {

// Tags of the DNS servers made for node server names.
inline constexpr std::string_view kDnsSubPrefix = "dns-sub-";    // + group id: a group's own resolver
inline constexpr std::string_view kDnsNodePrefix = "dns-node-";  // + 1-based override position
inline constexpr std::string_view kDnsNodeHosts = "dns-node-hosts";

using GroupDNSMap = std::map<std::int64_t, store::GroupDNS>;

// The host name of a "server" value: trimmed, one trailing dot removed,
// lower-cased; empty when it is an IP address (brackets ignored).
std::string ServerName(std::string_view server);
// ServerName of an outbound's "server" when that is a text, else empty.
std::string serverNameOf(const common::json& outbound);

// The texts, trimmed, that read as IP addresses, in canonical form and in
// their order; the others are dropped.
std::vector<std::string> validIPs(const std::vector<std::string>& texts);

// Unless the server is "local", a "server" host name that is not an address
// is resolved by "dns-direct".
void directResolver(common::json& server);

// The index of the override that catches the server name, or -1. Overrides
// with fixed addresses catch only the exact names they list and are tried
// first; then overrides with a server catch their domains and every name
// under them. Disabled overrides catch nothing.
int overrideFor(const std::vector<store::DNSOverride>& overrides, std::string_view name);

// One override as the catching rules see it.
struct OverrideView {
  std::vector<std::string> domains{};  // cleaned
  std::vector<std::string> ips{};      // the valid fixed addresses, canonical
  bool hasServer = false;              // no ips list at all and a server text
  bool disabled = false;
};

// The node-DNS state of one build.
class NodeDNS {
 public:
  NodeDNS(std::vector<store::DNSOverride> overrides, GroupDNSMap groups);

  // Sets domain_resolver on every outbound whose server name has a resolver
  // of its own; groups runs parallel to outbounds. Fails only when an
  // override's server or a group's resolver does not read as a DNS server.
  [[nodiscard]] common::Status apply(std::vector<common::json>& outbounds, const std::vector<std::int64_t>& groups);

  // The servers made, by tag in byte order, then "dns-node-hosts" with the
  // fixed addresses when there are any.
  std::vector<common::json> dnsServers() const;

 private:
  [[nodiscard]] common::Result<std::string> resolverFor(const std::string& name, std::int64_t group);

  std::vector<store::DNSOverride> overrides_;
  std::vector<OverrideView> views_;
  GroupDNSMap groups_;
  std::map<std::string, common::json> servers_;            // tag -> server
  std::map<std::string, std::vector<std::string>> hosts_;  // server name -> addresses
};

// One list of caught server names per override.
std::vector<std::vector<std::string>> NodeOverrideHits(const std::vector<store::DNSOverride>& overrides,
                                                       const std::vector<std::string>& servers);

// How many of the nodes one override catches, with up to three of the names.
struct OverrideHits {
  std::int64_t count = 0;
  std::vector<std::string> names{};

  friend bool operator==(const OverrideHits&, const OverrideHits&) = default;
};
// {"count", "names"}, both always written.
void writeJson(common::JsonWriter& w, const OverrideHits& v);

// One OverrideHits per override, in override order; a name used by several
// nodes counts once per node.
std::vector<OverrideHits> NodeOverrideCounts(const std::vector<store::DNSOverride>& overrides,
                                             const std::vector<store::Profile>& profiles);

// "override" when an override catches the server's name, "subscription"
// when the group has its own resolver or fixed addresses for it, else empty
// (also for a server without a name).
std::string NodeResolver(const std::vector<store::DNSOverride>& overrides, const GroupDNSMap& groups,
                         std::string_view server, std::int64_t group);

}  // namespace corvane::config
