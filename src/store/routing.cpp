/*
 * Converts routing rules, scenes and DNS overrides to and from JSON, and brings the values of
 * rules into one fixed form. One field table per type serves both writeJson and readValue, so the
 * two directions share the same names. ParseRuleValue splits a line into kind and value without
 * checking the value; NormalizeValue checks and rewrites it, with an empty string meaning refused,
 * and cleanValues applies that to a whole list. Targets are texts such as "policy:30", built and
 * read back by matching pairs of functions.
 */
#include "store/routing.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/ip.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "common/url.h"

namespace corvane::store {

using common::field;
using common::Omit;
using common::readFields;
using common::writeFields;

namespace {

constexpr auto kRuleItemFields = std::tuple{
    field("kind", &RuleItem::kind),
    field("values", &RuleItem::values),
};

// The quoted names are the stored format, so changing one no longer matches files already written.
// A new member of Rule has to be listed here to be saved and read.
constexpr auto kRuleFields = std::tuple{
    field("kind", &Rule::kind),
    field("values", &Rule::values),
    field("target", &Rule::target),
    field("disabled", &Rule::disabled, Omit::Empty),
    field("app", &Rule::app, Omit::Empty),
    field("name", &Rule::name, Omit::Empty),
    field("items", &Rule::items, Omit::Empty),
    field("from", &Rule::from, Omit::Empty),
};

constexpr auto kSceneFields = std::tuple{
    field("id", &Scene::id),
    field("enabled", &Scene::enabled),
    field("target", &Scene::target),
};

constexpr auto kDNSOverrideFields = std::tuple{
    field("domains", &DNSOverride::domains),
    field("server", &DNSOverride::server, Omit::Empty),
    field("viaProxy", &DNSOverride::viaProxy, Omit::Empty),
    field("ips", &DNSOverride::ips, Omit::Empty),
    field("disabled", &DNSOverride::disabled, Omit::Empty),
    field("from", &DNSOverride::from, Omit::Empty),
};

// The id after prefix, with Go's ParseInt: a syntax error gives 0, a range
// error the saturated limit that ParseInt returns beside it.
std::int64_t targetId(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || !common::hasPrefix(target, prefix)) return 0;
  auto parsed = common::parseInt(target.substr(prefix.size()), 10, 64);
  // "node:" and "node:x" give 0, just like a target with another prefix, so callers cannot tell
  // these apart. A number too large for 64 bits does not give 0.
  if (parsed.error == common::NumError::Syntax) return 0;
  return parsed.value;
}

// The comparison is exact, so the caller passes the alias in lower case. An empty result means
// that there is no such alias.
std::string_view aliasKind(std::string_view alias) {
  for (const auto& [name, kind] : kindAliases) {
    if (name == alias) return kind;
  }
  return {};
}

bool isIpAddress(std::string_view s) { return common::parseAddr(s).has_value(); }
bool isPrefix(std::string_view s) { return common::parsePrefix(s).has_value(); }

// strconv.Atoi of one side of a port range, white space around it allowed.
bool parsePort(std::string_view s, std::int64_t& out) {
  // On failure out keeps its value. The range is left to normalizePort, so 0 and -1 get through
  // here.
  auto parsed = common::atoi(common::trimSpace(s));
  if (!parsed.ok()) return false;
  out = parsed.value;
  return true;
}

// Accepts one port or a range with "-" or ":" and returns an empty string for anything else. "1000
// : 2000" becomes "1000-2000", and "443-443" becomes "443".
std::string normalizePort(std::string_view value) {
  std::string v = common::replaceAll(value, ":", "-");
  std::string_view sv = v;
  std::int64_t a = 0;
  std::int64_t b = 0;
  // Only the first dash splits. "-80" leaves an empty left side and "1-2-3" leaves "2-3" on the
  // right; neither is a number, so both are refused.
  if (auto dash = sv.find('-'); dash == std::string_view::npos) {
    if (!parsePort(sv, a)) return {};
    b = a;
  } else {
    if (!parsePort(sv.substr(0, dash), a) || !parsePort(sv.substr(dash + 1), b)) return {};
  }
  // Together the three tests keep both ends within 1 to 65535 and in rising order.
  if (a < 1 || a > b || b > 65535) return {};
  if (a == b) return std::to_string(a);
  return std::to_string(a) + "-" + std::to_string(b);
}

std::string normalizeCidr(std::string_view value) {
  std::string v(value);
  if (auto addr = common::parseAddr(v)) {
    // ::ffff:1.2.3.4 is an IPv6 address here. An address with a zone gets a
    // suffix too, and then fails as a prefix (prefixes take no zone).
    v += addr->is4() ? "/32" : "/128";
  }
  if (!isPrefix(v)) return {};
  return v;
}

std::string normalizeUrl(std::string_view value) {
  auto u = common::parseUrl(value);
  if (!u) return {};
  // The scheme may be in capitals, and the value is returned as it came, not in lower case.
  if (!common::equalFoldAscii(u->scheme, "http") && !common::equalFoldAscii(u->scheme, "https")) return {};
  // A host part made of a port alone names no host.
  if (u->hostname().empty()) return {};
  return std::string(value);
}

}  // namespace

// A step is never empty, whatever its values. A set is judged by its items alone, and one without
// items counts as empty because none_of is true for an empty range.
bool Rule::Empty() const {
  if (IsStep()) return false;
  if (IsSet()) {
    return std::none_of(items.begin(), items.end(), [](const RuleItem& it) { return !it.values.empty(); });
  }
  return values.empty();
}

void writeJson(common::JsonWriter& w, const RuleItem& v) { writeFields(w, v, kRuleItemFields); }
void writeJson(common::JsonWriter& w, const Rule& v) { writeFields(w, v, kRuleFields); }
void writeJson(common::JsonWriter& w, const Scene& v) { writeFields(w, v, kSceneFields); }
void writeJson(common::JsonWriter& w, const DNSOverride& v) { writeFields(w, v, kDNSOverrideFields); }

common::Status readValue(const common::json& v, RuleItem& out) {
  return readFields(v, out, kRuleItemFields, "RuleItem");
}
common::Status readValue(const common::json& v, Rule& out) { return readFields(v, out, kRuleFields, "Rule"); }
common::Status readValue(const common::json& v, Scene& out) { return readFields(v, out, kSceneFields, "Scene"); }
common::Status readValue(const common::json& v, DNSOverride& out) {
  return readFields(v, out, kDNSOverrideFields, "DNSOverride");
}

// Compared exactly, so a kind in capitals is not found.
bool isPlainKind(std::string_view kind) {
  return std::find(plainKinds.begin(), plainKinds.end(), kind) != plainKinds.end();
}

bool isItemKind(std::string_view kind) {
  return std::find(itemKinds.begin(), itemKinds.end(), kind) != itemKinds.end();
}

// The prefix must stay the same as in TargetPolicy: "policy:30" reads back as 30 there and as 0 in
// TargetNode.
std::string PolicyTarget(std::int64_t id) { return "policy:" + std::to_string(id); }
std::string NodeTarget(std::int64_t id) { return "node:" + std::to_string(id); }
std::int64_t TargetPolicy(std::string_view target) { return targetId(target, "policy:"); }
std::int64_t TargetNode(std::string_view target) { return targetId(target, "node:"); }

// A known alias before the first colon decides the kind. Without one, "2001:db8::1" becomes a cidr
// and "host.name:443" a suffix holding the whole line, while "word:word" gives an empty result.
ParsedRuleValue ParseRuleValue(std::string_view line) {
  line = common::trimSpace(line);
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view before = line.substr(0, colon);
    std::string alias = common::toLower(common::trimSpace(before));
    if (auto kind = aliasKind(alias); !kind.empty()) {
      // The rest may contain further colons, and it may be empty; an empty value still counts as
      // parsed here and is dropped later by cleanValues.
      return {std::string(kind), std::string(common::trimSpace(line.substr(colon + 1))), true};
    }
    // "word:word" is neither a rule nor a name; an IPv6 address, a URL-like
    // line or "host.name:port" falls through to the bare-value reading.
    if (!isIpAddress(line) && line.find('/') == std::string_view::npos && before.find('.') == std::string_view::npos) {
      return {};
    }
  }
  // An IPv6 prefix gets this far because of its slash. An empty line ends up as a suffix with an
  // empty value.
  std::string kind = (isPrefix(line) || isIpAddress(line)) ? "cidr" : "suffix";
  return {std::move(kind), std::string(line), true};
}

std::string NormalizeValue(std::string_view kind, std::string_view value) {
  value = common::trimSpace(value);
  if (kind == "url") return normalizeUrl(value);
  if (kind == "port") return normalizePort(value);
  if (kind == "cidr" || kind == "srcip") return normalizeCidr(value);
  if (kind == "geoip" || kind == "domain" || kind == "geosite" || kind == "keyword") return common::toLower(value);
  if (kind == "suffix") {
    std::string v = common::toLower(value);
    // Removes one dot only: ".Example.com" becomes "example.com", but "..a" becomes ".a".
    if (!v.empty() && v.front() == '.') v.erase(0, 1);
    return v;
  }
  if (kind == "network") {
    std::string v = common::toLower(value);
    if (v == "tcp" || v == "udp") return v;
    return {};
  }
  // Other kinds are only trimmed and keep their case.
  return std::string(value);
}

// Keeps the order of first appearance. Duplicates are found after normalising, so the suffixes
// ".Example.com" and "example.com" leave a single entry.
std::vector<std::string> cleanValues(std::string_view kind, const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : values) {
    std::string v = NormalizeValue(kind, raw);
    // The set gets its own copy of v, so v can still be moved into the result below.
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace corvane::store
