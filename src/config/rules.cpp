/*
 * Compiles the settings into ordered routing steps and answers questions about the result. Entries
 * walks the rule list once, noting which ad and scene steps it has met; afterwards the ad step
 * goes to the front and enabled scenes to the end if the list gave them no place. The used node
 * and policy ids are gathered from these compiled steps rather than the raw rules, so whatever
 * compiles to nothing keeps no node in use.
 */
#include "config/rules.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "config/ads.h"
#include "store/defaults.h"
#include "store/routing.h"
#include "store/settings.h"

namespace corvane::config {

namespace {

const SceneRow* findScene(std::string_view id) {
  for (const auto& row : sceneTable()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

Entry sceneEntry(const SceneRow& row, const store::Scene& scene, std::int64_t index) {
  Entry e;
  e.source = "scene";
  e.index = index;
  e.scene = std::string(row.id);
  // The mainland scene always goes direct, whatever it stores.
  e.target = row.id == "cn" || scene.target.empty() ? std::string(store::kTargetDirect) : scene.target;
  e.matcher.sets = row.sets;
  e.matcher.cidr = row.cidr;
  e.matcher.suffix = row.suffix;
  return e;
}

// An id of 0 means that the target is not of the wanted kind, so it is skipped. The linear search
// keeps the ids in order of first appearance.
std::vector<std::int64_t> usedIds(const store::Settings& s, std::int64_t (*idOf)(std::string_view)) {
  std::vector<std::int64_t> ids;
  auto take = [&](std::string_view target) {
    std::int64_t id = idOf(target);
    if (id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& e : Entries(s)) take(e.target);
  // The final target belongs to no step, so it has to be added separately.
  if (s.routeMode == "rule") take(s.Final());
  return ids;
}

}  // namespace

const std::vector<SceneRow>& sceneTable() {
  static const std::vector<SceneRow> table = {
      {"ai", {"geosite-category-ai-!cn"}, {}, {}},
      {"media",
       {"geosite-youtube", "geosite-netflix", "geosite-disney", "geosite-spotify", "geosite-hbo", "geosite-primevideo",
        "geosite-tiktok"},
       {},
       {}},
      {"games",
       {"geosite-category-games@cn"},
       {},
       {store::kSteamDownloadSuffixes.begin(), store::kSteamDownloadSuffixes.end()}},
      {"cn", {"geosite-cn", "geoip-cn"}, {}, {}},
  };
  return table;
}

std::vector<Entry> Entries(const store::Settings& s) {
  Entry ads;
  ads.source = "ads";
  // An index of -1 marks a step that has no place of its own in the rule list.
  ads.index = -1;
  ads.target = std::string(store::kTargetBlock);
  ads.matcher.sets = {adsSet(s)};

  std::vector<Entry> out;
  if (s.routeMode != "rule") {
    if (s.blockAds) out.push_back(std::move(ads));
    return out;
  }

  std::map<std::string, const store::Scene*, std::less<>> enabled;
  for (const auto& sc : s.scenes) {
    // The pointers refer into s.scenes and are used only within this call. If an id is enabled
    // twice, the later scene wins.
    if (sc.enabled) enabled[sc.id] = &sc;
  }
  std::set<std::string, std::less<>> placed;
  bool adsSeen = false;

  for (std::size_t i = 0; i < s.rules.size(); ++i) {
    const store::Rule& r = s.rules[i];
    const auto index = static_cast<std::int64_t>(i);
    if (r.kind == "ads") {
      // A step's own switch does not count: the ad step follows blockAds.
      if (!adsSeen && s.blockAds) {
        // Copied rather than moved, because ads is declared outside the loop and its index must be
        // set for this place.
        Entry e = ads;
        e.index = index;
        out.push_back(std::move(e));
      }
      // Set even when blocking is off, so the position counts as taken and later ad steps add
      // nothing.
      adsSeen = true;
      continue;
    }
    if (r.kind == "scene") {
      if (r.values.empty() || placed.contains(r.values.front())) continue;
      const std::string& id = r.values.front();
      // Marked before the lookups, so the first step of a scene fixes its place even if it yields
      // no entry.
      placed.insert(id);
      auto on = enabled.find(id);
      const SceneRow* row = findScene(id);
      if (on != enabled.end() && row) out.push_back(sceneEntry(*row, *on->second, index));
      continue;
    }
    if (r.disabled) continue;
    Entry e;
    e.source = "rule";
    e.index = index;
    e.target = r.target;
    if (r.IsSet()) {
      for (const auto& item : r.items) e.matcher.add(item.kind, item.values);
    } else {
      e.matcher.add(r.kind, r.values);
    }
    // A rule whose values were all rejected, or whose kind is unknown, leaves an empty matcher and
    // must not become a step.
    if (!e.matcher.empty()) out.push_back(std::move(e));
  }

  if (!adsSeen && s.blockAds) out.insert(out.begin(), std::move(ads));

  // Walks the table, not the settings, so scenes without a step follow in table order: with cn and
  // ai enabled, ai comes first.
  for (const auto& row : sceneTable()) {
    if (placed.contains(row.id)) continue;
    auto on = enabled.find(row.id);
    if (on != enabled.end()) out.push_back(sceneEntry(row, *on->second, -1));
  }
  return out;
}

bool needsResolve(const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const Entry& e) { return e.HasIP() && e.matcher.routeRule().has_value(); });
}

std::vector<Entry> withoutSets(const std::vector<Entry>& entries, const std::vector<std::string>& tags) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    Entry kept = e;
    std::erase_if(kept.matcher.sets,
                  [&](const std::string& t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); });
    // The check looks at the whole matcher, so a step that loses its sets but still has a cidr
    // stays.
    if (!kept.matcher.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::int64_t> UsedNodes(const store::Settings& s) { return usedIds(s, &store::TargetNode); }

std::vector<std::int64_t> UsedPolicies(const store::Settings& s) { return usedIds(s, &store::TargetPolicy); }

std::vector<store::Profile> PinnedNodes(const MemberLookup& member, const store::Settings& s) {
  std::vector<store::Profile> out;
  if (!member) return out;
  for (std::int64_t id : UsedNodes(s)) {
    // An id that the lookup does not find is skipped, so the result can be shorter than UsedNodes.
    if (auto p = member(id)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace corvane::config
