#pragma once
// What a Clash document carries besides nodes (proxy groups, rules with the
// rule providers they name, DNS settings, fixed host addresses), and the DNS
// servers a sing-box subscription suggests. Read into one Extras record that
// is never changed afterwards; nothing here writes anything.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/yaml.h"
#include "store/profiles.h"
#include "store/routing.h"

namespace corvane::clash {

// One Clash proxy group with a name.
struct Group {
  std::string Name{};
  std::string Type{};                  // as written: "select", "url-test", "relay", ...
  std::vector<std::string> Proxies{};  // member names in order
  std::string Filter{};                // pattern over node names, or ""
  bool All = false;                    // include-all / include-all-proxies
  std::int64_t Interval = 0;           // seconds; 0 when not given

  friend bool operator==(const Group&, const Group&) = default;
};

// One understood rule line.
struct Rule {
  std::string Kind{};  // a plain rule kind, or "url" for a remote rule set
  std::string Value{};
  std::string Target{};  // the Clash target as written, trimmed

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Preview;

// Node name to node id (of two nodes with one name the later one counts).
using NodeIndex = std::map<std::string, std::int64_t>;

struct Extras {
  std::vector<Group> Groups{};
  std::vector<Rule> Rules{};
  std::vector<std::string> Skipped{};  // counted but not understood, as written
  std::int64_t RuleTotal = 0;
  std::vector<store::DNSOverride> DNS{};
  std::optional<store::GroupDNS> SubDNS{};  // remote and resolver only
  std::optional<store::HostMap> Hosts{};    // exact host names, lower case

  // Reads one rule line; providers is the rule-providers mapping (may be
  // nullptr).
  void addRule(std::string_view line, const common::yaml::Node* providers);

  // The node names a Clash group resolves to: its listed nodes, the members
  // of the groups it lists (each group counted once per resolution, which
  // also ends loops), every node when All is set; then its Filter. visited
  // is shared by the recursion; nullptr at the top call.
  std::vector<std::string> members(std::string_view name, const NodeIndex& nodes,
                                   std::set<std::string>* visited = nullptr) const;

  // What an import would bring for a group with these stored nodes
  // (import.h).
  clash::Preview Preview(const std::vector<store::Profile>& nodes) const;
};

// Shared read-only by whoever keeps it.
using ExtrasPtr = std::shared_ptr<const Extras>;

// The extras of a Clash document: nullptr without an error when it carries
// none; an error only when a key read here has the wrong shape.
[[nodiscard]] common::Result<ExtrasPtr> Parse(std::string_view text);
// The same for a text whose YAML tree the caller already holds (so one body
// is parsed once for its nodes, providers and extras).
[[nodiscard]] common::Result<ExtrasPtr> Parse(std::string_view text, const common::yaml::NodePtr& root);

// The DNS a sing-box document suggests (only SubDNS set), or nullptr.
ExtrasPtr ParseSingBox(std::string_view text);

// The fixed addresses of the given server names, or none.
std::optional<store::HostMap> NodeHosts(const Extras* extras, const std::vector<std::string>& servers);

// ---- Steps, exposed for tests and for callers with their own documents ----

// "*" any run, "?" one character, the rest literal; anchored; lower case.
std::string wildcardRegex(std::string_view pattern);
// A rule set of the MetaCubeX/meta-rules-dat repository in mrs form to the
// same list in the core's srs form; "" when there is none.
std::string MrsToSrs(std::string_view address);

// nameserver-policy and hosts (mappings, may be nullptr) as overrides.
std::vector<store::DNSOverride> dnsOverrides(const common::yaml::Node* policy, const common::yaml::Node* hosts);
std::optional<store::HostMap> fixedHosts(const common::yaml::Node* hosts);
// A server given as an address literal in a private range.
bool privateServer(std::string_view server);
std::optional<store::GroupDNS> clashSubDNS(const std::vector<std::string>& nameservers,
                                           const std::vector<std::string>& proxyNameservers);
// The entry without its "#" hint, or "" when it cannot serve (system,
// dhcp, a public resolver).
std::string usableServer(std::string_view entry);
std::string dnsHost(std::string_view address);
// One server object of either sing-box DNS format as an address, or "".
std::string singBoxServer(const common::json& server);
// A well-known public resolver (host in lower case).
bool isPublicResolver(std::string_view host);

// Values as text: trimmed texts, plain printed numbers and booleans, ""
// for absent or null; lists give each element's text, empty ones dropped.
std::string str(const common::yaml::Node* v);
std::vector<std::string> strs(const common::yaml::Node* v);
std::string str(const common::json* v);

}  // namespace corvane::clash
