#pragma once
// One compiled routing step: where it came from, where it routes and what it
// matches, with the route rule and DNS rule the core gets for it, and the
// tag of the step's own selector in a run configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::config {

// The values a step tests; the step matches when any one value matches.
struct Matcher {
  std::vector<std::string> domain{};   // exact names
  std::vector<std::string> suffix{};   // domain suffixes
  std::vector<std::string> keyword{};  // substrings of the name
  std::vector<std::string> regex{};    // expressions on the name
  std::vector<std::string> cidr{};     // destination ranges
  std::vector<std::string> process{};  // process names
  std::vector<std::string> pkg{};      // package names (no rule kind fills it)
  std::vector<std::string> sets{};     // rule-set tags
  std::vector<std::string> port{};     // "443" or "a-b"
  std::vector<std::string> network{};  // "tcp" or "udp"
  std::vector<std::string> srcip{};    // source ranges

  bool empty() const;

  // Puts the values of one rule kind where they belong: geosite and geoip
  // values become "geosite-"/"geoip-" tags, url values their URLRuleSetTag;
  // "package" and unknown kinds add nothing. A geosite or geoip value whose
  // tag is not a safe rule-set name is skipped: such values come from users
  // and subscriptions and would become file names and addresses.
  void add(std::string_view kind, const std::vector<std::string>& values);

  // The core route rule of the values (without outbound or action): the
  // domain and address lists as one condition, then rule_set, process_name,
  // package_name, port (integers), port_range ("a:b"), network and
  // source_ip_cidr, each a condition of its own; two or more conditions are
  // joined by a logical "or". Nothing when no list has values.
  std::optional<common::json> routeRule() const;
  // The core DNS rule: the four name lists as one condition and the
  // "geosite-" tags as another; address and URL sets play no part.
  std::optional<common::json> dnsRule() const;

  friend bool operator==(const Matcher&, const Matcher&) = default;
};

struct Entry {
  std::string source{};     // "ads", "rule" or "scene"
  std::int64_t index = -1;  // position in the settings' rule list; -1 when appended
  std::string scene{};      // scene id of a scene entry
  std::string target{};     // "direct", "proxy", "block", "policy:<id>" or "node:<id>"
  Matcher matcher{};

  // Matches by address: a range, or a "geoip-" or "url-" rule set.
  bool HasIP() const;
  const std::vector<std::string>& CIDRs() const { return matcher.cidr; }
  struct DomainLists {
    std::vector<std::string> domain{};
    std::vector<std::string> suffix{};
    std::vector<std::string> keyword{};
    std::vector<std::string> regex{};
  };
  DomainLists Domains() const;
  const std::vector<std::string>& RuleSetTags() const { return matcher.sets; }
  const std::vector<std::string>& Processes() const { return matcher.process; }
  const std::vector<std::string>& Packages() const { return matcher.pkg; }

  friend bool operator==(const Entry&, const Entry&) = default;
};

// ---- Step selectors --------------------------------------------------------

inline constexpr std::string_view kStepTagPrefix = "tvk-step:";

// "tvk-step:scene:<id>" for a scene entry, else "tvk-step:<source>:<index>".
std::string StepTag(const Entry& e);

struct StepTagInfo {
  std::string kind{};  // "rule" or "scene"
  std::int64_t index = 0;
  std::string scene{};
  bool ok = false;
};
// Reads a step selector tag back. A rule tag gives its index (read as Go's
// Atoi reads it); a scene tag gives index -1 and the scene id. A rule tag
// whose index does not read gives kind "rule", index 0 and no success; every
// other failure gives an empty kind.
StepTagInfo ParseStepTag(std::string_view tag);

// ---- Compiled rules --------------------------------------------------------

// Sets key on the rule, or, for a logical rule, on every rule of its "rules"
// list (and so down through nested logical rules).
void setField(common::json& rule, std::string_view key, const common::json& value);

}  // namespace corvane::config
