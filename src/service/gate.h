#pragma once
// The configuration gate. The service runs the core with the highest rights
// for users who have none, so every configuration a start request carries is
// reduced to the sections a proxy run needs and refused when any part of it
// could make the core read or write files, fetch code, serve a folder, or be
// driven by anyone but the user who started it. What passes is written out
// by the gate itself, and exactly those bytes reach the core.
//
// Keys are compared as the core's reader compares them: without regard to
// ASCII case. Keys that only match after Unicode folding, and keys that
// repeat under that comparison, are refused.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace corvane::service {

// The core's cache file in the work folder.
inline constexpr std::string_view kCacheFileName = "cache.db";

// Reduces config in place to what the service runs: only the seven run
// sections, log and experimental rebuilt from what they may hold, the
// control interface checked, the cache file and every rule-set file moved
// into the service's folders. Returns the rule-set file base names in the
// order of the configuration's rule-set list, or an error whose text the
// service sends back word for word.
[[nodiscard]] common::Result<std::vector<std::string>> Sanitize(common::json& config,
                                                                const std::filesystem::path& workDir,
                                                                const std::filesystem::path& ruleSetDir);

struct Approved {
  // The configuration as the core gets it.
  std::string text{};
  // Rule-set file base names the request must carry, in order.
  std::vector<std::string> ruleSets{};
};

// Sanitize, then the document written once; config is consumed.
[[nodiscard]] common::Result<Approved> approve(common::json config, const std::filesystem::path& workDir,
                                               const std::filesystem::path& ruleSetDir);

// The same from a JSON text, read with the strict reader (strict_json.h);
// an unreadable text is "bad config".
[[nodiscard]] common::Result<Approved> approveText(std::string_view text, const std::filesystem::path& workDir,
                                                   const std::filesystem::path& ruleSetDir);

// True when name is a rule-set file name the service writes: letters,
// digits and @ ! . _ -, ending in ".srs", and not a Windows device name
// before its first dot.
bool isRuleSetFileName(std::string_view name);

}  // namespace corvane::service
