/*
 * Turns routing entries into rule JSON for the core. Matcher::add gathers values by kind, and
 * routeRule and dnsRule then build conditions from the same lists, the DNS side using only names
 * and geosite sets. Several conditions become a logical "or", so setField has to descend into such
 * rules to reach their branches. StepTag and ParseStepTag convert between an entry's origin and
 * its tag.
 */
#include "config/entry.h"
#include "config/lists.h"

#include <utility>

#include "common/text.h"
#include "ruleset/tags.h"

namespace corvane::config {

namespace {

using common::json;

// A value whose tag isSafeTag refuses is dropped without an error, so the matcher can still be
// empty after an add.
void appendPrefixed(std::vector<std::string>& sets, std::string_view prefix, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string tag(prefix);
    tag += v;
    if (ruleset::isSafeTag(tag)) sets.push_back(std::move(tag));
  }
}

// One condition, or a logical "or" of several; nothing without any.
std::optional<json> joinConditions(std::vector<json> conditions) {
  if (conditions.empty()) return std::nullopt;
  if (conditions.size() == 1) return std::move(conditions.front());
  json rule = json::object();
  rule["type"] = "logical";
  rule["mode"] = "or";
  rule["rules"] = json(std::move(conditions));
  return rule;
}

json nameCondition(const Matcher& m) {
  json c = json::object();
  if (!m.domain.empty()) c["domain"] = textList(m.domain);
  if (!m.suffix.empty()) c["domain_suffix"] = textList(m.suffix);
  if (!m.keyword.empty()) c["domain_keyword"] = textList(m.keyword);
  if (!m.regex.empty()) c["domain_regex"] = textList(m.regex);
  return c;
}

json single(std::string_view key, json value) {
  json c = json::object();
  c[std::string(key)] = std::move(value);
  return c;
}

}  // namespace

// Looks at the raw lists only. A matcher with just the port "abc" is not empty, yet routeRule
// returns nothing for it because the text is no number.
bool Matcher::empty() const {
  return domain.empty() && suffix.empty() && keyword.empty() && regex.empty() && cidr.empty() && process.empty() &&
         pkg.empty() && sets.empty() && port.empty() && network.empty() && srcip.empty();
}

void Matcher::add(std::string_view kind, const std::vector<std::string>& values) {
  // Appends and does not replace, so repeated calls for a kind accumulate, repeats included.
  auto append = [&](std::vector<std::string>& list) { list.insert(list.end(), values.begin(), values.end()); };
  if (kind == "domain") {
    append(domain);
  } else if (kind == "suffix") {
    append(suffix);
  } else if (kind == "keyword") {
    append(keyword);
  } else if (kind == "regex") {
    append(regex);
  } else if (kind == "cidr") {
    append(cidr);
  } else if (kind == "srcip") {
    append(srcip);
  } else if (kind == "port") {
    append(port);
  } else if (kind == "network") {
    append(network);
  } else if (kind == "process") {
    append(process);
  } else if (kind == "geosite") {
    appendPrefixed(sets, "geosite-", values);
  } else if (kind == "geoip") {
    appendPrefixed(sets, "geoip-", values);
  } else if (kind == "url") {
    for (const auto& v : values) sets.push_back(ruleset::URLRuleSetTag(v));
  }
  // "package" and unknown kinds add nothing.
}

std::optional<common::json> Matcher::routeRule() const {
  std::vector<json> conditions;
  json names = nameCondition(*this);
  // Addresses share one object with the names, while each kind below gets its own object and is
  // joined by "or". A rule with a name and a process therefore matches on either.
  if (!cidr.empty()) names["ip_cidr"] = textList(cidr);
  if (!names.empty()) conditions.push_back(std::move(names));
  if (!sets.empty()) conditions.push_back(single("rule_set", textList(sets)));
  if (!process.empty()) conditions.push_back(single("process_name", textList(process)));
  if (!pkg.empty()) conditions.push_back(single("package_name", textList(pkg)));
  if (!port.empty()) {
    json ports = json::array();
    json ranges = json::array();
    for (const auto& p : port) {
      // "443" becomes the number 443 in "port", and "1000-2000" becomes the text "1000:2000" in
      // "port_range". Single ports that are not numbers are skipped.
      auto dash = p.find('-');
      if (dash == std::string::npos) {
        auto n = common::atoi(p);
        if (n.ok()) ports.push_back(n.value);
      } else {
        ranges.push_back(p.substr(0, dash) + ":" + p.substr(dash + 1));
      }
    }
    // Each list is a condition only when a value went into it.
    if (!ports.empty()) conditions.push_back(single("port", std::move(ports)));
    if (!ranges.empty()) conditions.push_back(single("port_range", std::move(ranges)));
  }
  if (!network.empty()) conditions.push_back(single("network", textList(network)));
  if (!srcip.empty()) conditions.push_back(single("source_ip_cidr", textList(srcip)));
  return joinConditions(std::move(conditions));
}

// Ports, processes, addresses and sets other than geosite have no part in the DNS rule. A matcher
// made only of those returns nullopt, so callers must expect an entry without a rule.
std::optional<common::json> Matcher::dnsRule() const {
  std::vector<json> conditions;
  json names = nameCondition(*this);
  if (!names.empty()) conditions.push_back(std::move(names));
  std::vector<std::string> sites;
  for (const auto& s : sets) {
    if (common::hasPrefix(s, "geosite-")) sites.push_back(s);
  }
  if (!sites.empty()) conditions.push_back(single("rule_set", textList(sites)));
  return joinConditions(std::move(conditions));
}

bool Entry::HasIP() const {
  if (!matcher.cidr.empty()) return true;
  for (const auto& s : matcher.sets) {
    // The tag of a URL set does not tell whether its list holds names or addresses, so it counts
    // as having addresses.
    if (common::hasPrefix(s, "geoip-") || ruleset::IsURLRuleSet(s)) return true;
  }
  return false;
}

Entry::DomainLists Entry::Domains() const { return {matcher.domain, matcher.suffix, matcher.keyword, matcher.regex}; }

std::string StepTag(const Entry& e) {
  std::string tag(kStepTagPrefix);
  // Scenes are identified by name and other sources by index: after the prefix come "scene:media"
  // or "rule:3".
  if (e.source == "scene") return tag + "scene:" + e.scene;
  return tag + e.source + ":" + std::to_string(e.index);
}

StepTagInfo ParseStepTag(std::string_view tag) {
  if (!common::hasPrefix(tag, kStepTagPrefix)) return {};
  std::string_view rest = tag.substr(kStepTagPrefix.size());
  auto colon = rest.find(':');
  // Only the first colon separates, so a scene name may contain more: "scene:a:b" gives the name
  // "a:b".
  if (colon == std::string_view::npos) return {};
  std::string_view kind = rest.substr(0, colon);
  std::string_view value = rest.substr(colon + 1);
  if (kind == "rule") {
    auto n = common::atoi(value);
    // A rule tag with a bad number keeps its kind but has the last member false, which sets it
    // apart from a tag of another origin.
    if (!n.ok()) return {"rule", 0, {}, false};
    return {"rule", n.value, {}, true};
  }
  if (kind == "scene") return {"scene", -1, std::string(value), true};
  return {};
}

// Overwrites a value already present and ignores anything that is not an object. On a logical rule
// the field goes to every nested rule, at any depth, and not on the wrapper itself; one without a
// "rules" array stays unchanged.
void setField(common::json& rule, std::string_view key, const common::json& value) {
  if (rule.is_object()) {
    auto type = rule.find("type");
    if (type != rule.end() && type->is_string() && type->get_ref<const std::string&>() == "logical") {
      auto rules = rule.find("rules");
      if (rules != rule.end() && rules->is_array()) {
        for (auto& r : *rules) setField(r, key, value);
      }
      return;
    }
    rule[std::string(key)] = value;
  }
}

}  // namespace corvane::config
