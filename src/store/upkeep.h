#pragma once
// Upkeep of the settings' rule and scene lists: legacy rule texts become
// rules, the scenes are exactly the four known ones, the old combined Steam
// rule is split, every rule is cleaned, and the list holds one ad-blocking
// step and one step per scene. Nothing here fails: what cannot be read is
// dropped.

#include <array>
#include <string_view>
#include <vector>

#include "store/routing.h"

namespace corvane::store {

struct Settings;

// cn (on, "direct"), ai (off, "proxy"), media (off, "proxy"), games (off, "direct").
std::vector<Scene> DefaultScenes();

// The order in which missing scene steps are appended.
inline constexpr std::array<std::string_view, 4> sceneOrder = {"ai", "media", "games", "cn"};

// A step with nothing but its kind and, for a scene step, the scene id.
Rule stepRule(std::string_view kind, std::string_view sceneId = {});

// The legacy texts blockRules, proxyRules and directRules become rules placed
// before the existing ones; the texts are emptied.
void migrateRules(Settings& s);

// The four default scenes in their order, with the given switches and (except
// for cn, always "direct") non-empty targets.
std::vector<Scene> mergeScenes(const std::vector<Scene>& given);

// The first combined Steam rule (app "steam", geosite "steam") becomes a
// download rule and a store rule of domain suffixes at its place.
std::vector<Rule> splitSteam(const std::vector<Rule>& rules);

// Steps pass; other rules get a trimmed name, a target ("proxy" when empty)
// and canonical values; set items are merged by kind; unknown kinds are
// dropped.
std::vector<Rule> cleanRules(const std::vector<Rule>& rules);

// One bare "ads" step (put first when missing) and one bare step per scene
// (appended in sceneOrder when missing); repeated steps and steps of other
// scenes are dropped.
std::vector<Rule> placeSteps(const std::vector<Rule>& rules, const std::vector<Scene>& scenes);

}  // namespace corvane::store
