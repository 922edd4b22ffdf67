/*
 * Brings the rule and scene lists of the settings into one regular form, so that later code can
 * count on known kinds, filled targets and a fixed set of steps. Legacy texts are parsed line by
 * line into rules, the combined Steam rule is cut in two, and values are cleaned by kind. Apart
 * from migrateRules, which changes the settings it is given, the functions take lists by const
 * reference and return new ones. Cleaning leaves step rules alone, since placeSteps is what
 * rebuilds them, drops repeats and adds missing ones.
 */
#include "store/upkeep.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "common/text.h"
#include "store/defaults.h"
#include "store/settings.h"

namespace corvane::store {

namespace {

template <std::size_t N>
std::vector<std::string> toStrings(const std::array<std::string_view, N>& list) {
  // The braces pick the range constructor, as an iterator over string views cannot become a
  // string. That constructor builds each string explicitly, which a plain copy from a string view
  // would not allow.
  return {list.begin(), list.end()};
}

// Rules made from one legacy text, appended to out; a value joins the last
// rule made when kind and target agree.
void rulesFromText(std::string_view text, std::string_view target, std::vector<Rule>& out) {
  for (const auto& raw : common::split(text, "\n")) {
    std::string_view line = common::trimSpace(raw);
    // Trimming comes first, so an indented comment is still recognised and the carriage return of
    // a Windows line ending does not end up in the value.
    if (line.empty() || line.front() == '#') continue;
    auto parsed = ParseRuleValue(line);
    if (!parsed.ok) continue;
    // Only the last rule is looked at, which preserves the order of the lines: two suffixes, a
    // port and another suffix give three rules, not two.
    if (!out.empty() && out.back().kind == parsed.kind && out.back().target == target) {
      out.back().values.push_back(std::move(parsed.value));
      continue;
    }
    Rule r;
    r.kind = std::move(parsed.kind);
    r.values = {std::move(parsed.value)};
    r.target = std::string(target);
    out.push_back(std::move(r));
  }
}

// The store half made by splitSteam also has app "steam", but its kind is "suffix", so it does not
// match here and is not split again.
bool isCombinedSteam(const Rule& r) {
  return r.app == "steam" && r.kind == "geosite" && r.values.size() == 1 && r.values[0] == "steam";
}

Rule cleanSetRule(Rule r) {
  // A set rule carries its content in items, so anything left in values is dropped.
  r.values.clear();
  // Merged items in the order their kinds first occur.
  std::vector<RuleItem> merged;
  for (auto& item : r.items) {
    if (!isItemKind(item.kind)) continue;
    auto it = std::find_if(merged.begin(), merged.end(), [&](const RuleItem& m) { return m.kind == item.kind; });
    if (it == merged.end()) {
      merged.push_back(RuleItem{item.kind, {}});
      // Appending may move the vector's storage and make the old iterator invalid, so it is taken
      // anew.
      it = merged.end() - 1;
    }
    it->values.insert(it->values.end(), item.values.begin(), item.values.end());
  }
  r.items.clear();
  for (auto& m : merged) {
    // Cleaning waits until items of one kind are joined, so repeats across them go too: ".A.com",
    // "b.com" and "a.com", "D.com" end as a.com, b.com, d.com. Cleaned one by one, a.com would
    // remain twice.
    m.values = cleanValues(m.kind, m.values);
    if (!m.values.empty()) r.items.push_back(std::move(m));
  }
  return r;
}

}  // namespace

std::vector<Scene> DefaultScenes() {
  return {
      Scene{"cn", true, std::string(kTargetDirect)},
      Scene{"ai", false, std::string(kTargetProxy)},
      Scene{"media", false, std::string(kTargetProxy)},
      Scene{"games", false, std::string(kTargetDirect)},
  };
}

Rule stepRule(std::string_view kind, std::string_view sceneId) {
  Rule r;
  r.kind = std::string(kind);
  if (kind == "scene") r.values = {std::string(sceneId)};
  return r;
}

void migrateRules(Settings& s) {
  if (s.blockRules.empty() && s.proxyRules.empty() && s.directRules.empty()) return;
  // Parsed rules are collected apart from the existing ones, so no legacy value can be joined to a
  // rule the user already has.
  std::vector<Rule> made;
  rulesFromText(s.blockRules, kTargetBlock, made);
  rulesFromText(s.proxyRules, kTargetProxy, made);
  rulesFromText(s.directRules, kTargetDirect, made);
  made.insert(made.end(), s.rules.begin(), s.rules.end());
  s.rules = std::move(made);
  // The texts are emptied even when no line could be read. A second call then returns at once and
  // does not add the same rules again.
  s.blockRules.clear();
  s.proxyRules.clear();
  s.directRules.clear();
}

std::vector<Scene> mergeScenes(const std::vector<Scene>& given) {
  std::map<std::string, const Scene*, std::less<>> byId;
  // For equal ids the later entry wins. The map holds pointers into given, which is valid because
  // given outlives it.
  for (const auto& sc : given) byId.insert_or_assign(sc.id, &sc);
  auto out = DefaultScenes();
  for (auto& sc : out) {
    auto it = byId.find(sc.id);
    if (it == byId.end()) continue;
    sc.enabled = it->second->enabled;
    // Mainland-China sites are the direct scene by definition.
    if (!it->second->target.empty() && sc.id != "cn") sc.target = it->second->target;
  }
  return out;
}

std::vector<Rule> splitSteam(const std::vector<Rule>& rules) {
  auto it = std::find_if(rules.begin(), rules.end(), isCombinedSteam);
  // Only the first match is split per call; a second combined rule stays until the next one.
  if (it == rules.end()) return rules;

  // Both halves keep the combined rule's target and switch.
  auto half = [&](std::string app, const auto& suffixes) {
    Rule r;
    r.kind = "suffix";
    r.app = std::move(app);
    r.values = toStrings(suffixes);
    r.target = it->target;
    r.disabled = it->disabled;
    return r;
  };
  Rule download = half("steam-download", kSteamDownloadSuffixes);
  Rule store = half("steam", kSteamStoreSuffixes);

  // The iterator points into the input list, which stays unchanged, so the parts before and after
  // it can be copied around the two halves.
  std::vector<Rule> out(rules.begin(), it);
  out.push_back(std::move(download));
  out.push_back(std::move(store));
  out.insert(out.end(), it + 1, rules.end());
  return out;
}

std::vector<Rule> cleanRules(const std::vector<Rule>& rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    if (rule.IsStep()) {
      out.push_back(rule);
      continue;
    }
    // Kinds compare exactly: the front end writes them lower-case, so
    // anything else is not a rule this program made.
    if (!rule.IsSet() && !isPlainKind(rule.kind)) continue;
    Rule r = rule;
    r.name = std::string(common::trimSpace(r.name));
    // The target is filled in before the branch, so set rules and plain rules both get it.
    if (r.target.empty()) r.target = std::string(kTargetProxy);
    if (r.IsSet()) {
      out.push_back(cleanSetRule(std::move(r)));
    } else {
      r.items.clear();
      r.values = cleanValues(r.kind, r.values);
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Rule> placeSteps(const std::vector<Rule>& rules, const std::vector<Scene>& scenes) {
  std::set<std::string, std::less<>> sceneIds;
  for (const auto& sc : scenes) sceneIds.insert(sc.id);

  std::vector<Rule> out;
  out.reserve(rules.size() + 1 + sceneOrder.size());
  std::set<std::string, std::less<>> seen;
  for (const auto& rule : rules) {
    if (!rule.IsStep()) {
      out.push_back(rule);
      continue;
    }
    std::string id;
    if (rule.kind == "scene") {
      if (!rule.values.empty()) id = common::toLower(common::trimSpace(rule.values.front()));
      if (!sceneIds.contains(id)) continue;
    }
    // The key joins kind and id, as in "ads:" or "scene:cn". The first step of each key keeps its
    // place and later ones are skipped.
    if (!seen.insert(rule.kind + ":" + id).second) continue;
    // The step is rebuilt from its kind and id, which discards any name, target or switch it
    // carried.
    out.push_back(stepRule(rule.kind, id));
  }
  // This waits until the loop is over, because an ads step further down keeps its position and
  // must not get a second one in front.
  if (!seen.contains("ads:")) out.insert(out.begin(), stepRule("ads"));
  for (auto id : sceneOrder) {
    if (sceneIds.contains(id) && !seen.contains("scene:" + std::string(id))) out.push_back(stepRule("scene", id));
  }
  return out;
}

}  // namespace corvane::store
