/*
 * Turns the stored ad-block choice into a rule set tag: the id is looked up in adBlockSources and
 * the address found becomes the tag, with an empty result standing for the built-in list.
 */
#include "config/ads.h"

#include <filesystem>
#include <system_error>

#include "ruleset/tags.h"
#include "store/settings.h"

namespace corvane::config {

void writeJson(common::JsonWriter& w, const AdBlockSource& v) {
  w.beginObject();
  w.field("id", v.id);
  w.field("name", v.name);
  w.field("url", v.url);
  w.field("note", v.note);
  w.endObject();
}

// An unknown id also ends up empty, and so selects the built-in list.
std::string adBlockURL(const store::Settings& s) {
  for (const auto& row : adBlockSources) {
    if (!row.id.empty() && row.id == s.adBlockSource) return std::string(row.url);
  }
  return {};
}

std::string AdBlockTag(const store::Settings& s) {
  std::string url = adBlockURL(s);
  return url.empty() ? std::string() : ruleset::URLRuleSetTag(url);
}

std::string adsSet(const store::Settings& s) {
  std::string tag = AdBlockTag(s);
  return tag.empty() ? std::string(kBuiltinAdsSet) : tag;
}

void withAdsFallback(std::vector<Entry>& entries, std::string_view dir) {
  for (auto& e : entries) {
    auto& sets = e.matcher.sets;
    // The size test must come before front(), which needs a non-empty list.
    if (e.source != "ads" || sets.size() != 1 || !ruleset::IsURLRuleSet(sets.front())) continue;
    // With ec, exists reports errors instead of throwing. An error or a tag that isSafeTag rejects
    // also leads to the built-in set.
    std::error_code ec;
    if (!ruleset::isSafeTag(sets.front()) || !std::filesystem::exists(ruleset::ruleSetFile(dir, sets.front()), ec) ||
        ec) {
      sets = {std::string(kBuiltinAdsSet)};
    }
  }
}

}  // namespace corvane::config
