#pragma once
// Which rule sets the settings and their routing steps need. The names,
// files and built-in copies of rule sets are in src/ruleset.

#include <map>
#include <string>
#include <vector>

#include "config/entry.h"

namespace corvane::store {
struct Settings;
}

namespace corvane::config {

// Tag -> address of every rule set given by address: the chosen ad-block
// list when blockAds is on (in any route mode), and in rule mode the "url"
// items of every enabled set rule.
std::map<std::string, std::string> URLRuleSets(const store::Settings& s);

// The distinct rule-set tags of the steps, in ascending byte order.
std::vector<std::string> RuleSets(const std::vector<Entry>& entries);

// RuleSets of the settings' steps, then geosite-geolocation-!cn when the
// steps need names resolved (appended even when already listed).
std::vector<std::string> RequiredRuleSets(const store::Settings& s);

}  // namespace corvane::config
