#pragma once
// The routing vocabulary: rules and their items, scenes, DNS overrides, rule
// kinds with their legacy aliases, target strings and rule values. Everything
// here is a pure function of its inputs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace corvane::store {

// One item of a "set" rule: a plain kind or "url", with its values.
struct RuleItem {
  std::string kind{};
  std::vector<std::string> values{};

  friend bool operator==(const RuleItem&, const RuleItem&) = default;
};

// One routing rule, or one step ("ads", "scene") of the rule list.
struct Rule {
  std::string kind{};                 // a plain kind, "set", "ads" or "scene"
  std::vector<std::string> values{};  // a scene step holds its scene id
  std::string target{};               // empty on steps
  bool disabled = false;
  std::string app{};              // the front end's application entry the rule came from
  std::string name{};             // display name
  std::vector<RuleItem> items{};  // of a "set" rule
  std::int64_t from = 0;          // subscription group whose Clash import wrote it

  bool IsSet() const { return kind == "set"; }
  bool IsStep() const { return kind == "ads" || kind == "scene"; }
  // A step is never empty; a set rule is empty when no item has a value.
  bool Empty() const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// One of the scenes "cn", "ai", "media", "games".
struct Scene {
  std::string id{};
  bool enabled = false;
  std::string target{};

  friend bool operator==(const Scene&, const Scene&) = default;
};

struct DNSOverride {
  std::vector<std::string> domains{};
  std::string server{};  // DNS server URL
  bool viaProxy = false;
  std::vector<std::string> ips{};  // fixed answers instead of a server
  bool disabled = false;
  std::int64_t from = 0;

  friend bool operator==(const DNSOverride&, const DNSOverride&) = default;
};

void writeJson(common::JsonWriter& w, const RuleItem& v);
void writeJson(common::JsonWriter& w, const Rule& v);
void writeJson(common::JsonWriter& w, const Scene& v);
void writeJson(common::JsonWriter& w, const DNSOverride& v);
[[nodiscard]] common::Status readValue(const common::json& v, RuleItem& out);
[[nodiscard]] common::Status readValue(const common::json& v, Rule& out);
[[nodiscard]] common::Status readValue(const common::json& v, Scene& out);
[[nodiscard]] common::Status readValue(const common::json& v, DNSOverride& out);

// ---- Rule kinds ------------------------------------------------------------

// The kinds of a plain rule, in display order.
inline constexpr std::array<std::string_view, 12> plainKinds = {
    "geosite", "suffix",  "domain",  "keyword", "regex",   "geoip",
    "cidr",    "process", "package", "port",    "network", "srcip",
};
// The kinds allowed as items of a "set" rule.
inline constexpr std::array<std::string_view, 13> itemKinds = {
    "geosite", "suffix",  "domain", "keyword", "regex", "geoip", "cidr",
    "process", "package", "port",   "network", "srcip", "url",
};
// Legacy rule-text prefixes and the kind each gives.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kindAliases = {{
    {"geosite", "geosite"},
    {"suffix", "suffix"},
    {"domain_suffix", "suffix"},
    {"domain", "domain"},
    {"full", "domain"},
    {"keyword", "keyword"},
    {"domain_keyword", "keyword"},
    {"regex", "regex"},
    {"regexp", "regex"},
    {"domain_regex", "regex"},
    {"geoip", "geoip"},
    {"cidr", "cidr"},
    {"ip", "cidr"},
    {"ip_cidr", "cidr"},
    {"process", "process"},
    {"process_name", "process"},
    {"package", "package"},
    {"package_name", "package"},
    {"app", "package"},
    {"port", "port"},
    {"dst_port", "port"},
    {"network", "network"},
    {"srcip", "srcip"},
    {"source_ip_cidr", "srcip"},
    {"src_ip", "srcip"},
}};

bool isPlainKind(std::string_view kind);
bool isItemKind(std::string_view kind);

// ---- Targets ---------------------------------------------------------------

inline constexpr std::string_view kTargetDirect = "direct";
inline constexpr std::string_view kTargetProxy = "proxy";
inline constexpr std::string_view kTargetBlock = "block";

std::string PolicyTarget(std::int64_t id);
std::string NodeTarget(std::int64_t id);
// The id after "policy:" / "node:" read as Go's ParseInt does: 0 for another
// text or a non-number, the nearest 64-bit limit for a number out of range.
std::int64_t TargetPolicy(std::string_view target);
std::int64_t TargetNode(std::string_view target);

// ---- Rule values -----------------------------------------------------------

struct ParsedRuleValue {
  std::string kind{};
  std::string value{};
  bool ok = false;
};
// One line of legacy rule text: "kind:value" with an accepted alias, or a
// bare value (an address or prefix gives "cidr", anything else "suffix").
ParsedRuleValue ParseRuleValue(std::string_view line);

// The canonical form of a value for a kind; empty when not valid for it.
std::string NormalizeValue(std::string_view kind, std::string_view value);

// Every value normalised; empty results and repeats dropped, order kept.
std::vector<std::string> cleanValues(std::string_view kind, const std::vector<std::string>& values);

}  // namespace corvane::store
