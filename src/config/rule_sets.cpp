/*
 * Works out which rule sets a configuration needs, once as addresses taken straight from the
 * settings and once as tags taken from the compiled steps. Both sides derive the tag of an address
 * with URLRuleSetTag, which is what lets them be matched.
 */
#include "config/rule_sets.h"

#include <set>

#include "config/ads.h"
#include "config/rules.h"
#include "ruleset/tags.h"
#include "store/settings.h"

namespace corvane::config {

std::map<std::string, std::string> URLRuleSets(const store::Settings& s) {
  std::map<std::string, std::string> out;
  if (s.blockAds) {
    // The built-in ad list has no address and so adds nothing here.
    if (std::string url = adBlockURL(s); !url.empty()) out[ruleset::URLRuleSetTag(url)] = url;
  }
  if (s.routeMode == "rule") {
    for (const auto& r : s.rules) {
      if (!r.IsSet() || r.disabled) continue;
      for (const auto& item : r.items) {
        if (item.kind != "url") continue;
        for (const auto& v : item.values) out[ruleset::URLRuleSetTag(v)] = v;
      }
    }
  }
  return out;
}

std::vector<std::string> RuleSets(const std::vector<Entry>& entries) {
  // std::string compares by unsigned bytes, as the order asks.
  std::set<std::string> tags;
  for (const auto& e : entries) tags.insert(e.matcher.sets.begin(), e.matcher.sets.end());
  return {tags.begin(), tags.end()};
}

std::vector<std::string> RequiredRuleSets(const store::Settings& s) {
  auto entries = Entries(s);
  auto tags = RuleSets(entries);
  // Appended after the sorted tags without a duplicate check, so callers must accept a repeated
  // tag and an unsorted last element.
  if (needsResolve(entries)) tags.emplace_back(ruleset::kGeolocationNotCn);
  return tags;
}

}  // namespace corvane::config
