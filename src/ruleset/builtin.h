#pragma once
// The rule sets carried inside the program (the mainland address list, the
// mainland site list and the list of sites outside mainland China), and
// installing one into the rule-set folder. Which files are carried is decided
// when the program is built; a build without them carries none.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace corvane::ruleset {

class BuiltinRuleSets {
 public:
  // File name ("geoip-cn.srs") to bytes; the bytes must outlive the object.
  using Files = std::map<std::string, std::string_view, std::less<>>;

  BuiltinRuleSets() = default;
  explicit BuiltinRuleSets(Files files) : files_(std::move(files)) {}

  // Whether "<tag>.srs" is carried.
  bool Has(std::string_view tag) const;
  // Writes the carried "<tag>.srs" to target through "<target>.tmp" (0644)
  // and a rename over target, so target is never seen half written. A tag
  // that is not carried, or that fails isSafeTag, creates no file.
  [[nodiscard]] common::Status Install(std::string_view tag, const std::filesystem::path& target) const;

  const Files& files() const { return files_; }

 private:
  const std::string_view* find(std::string_view tag) const;

  Files files_;
};

// The program's own carried rule sets.
const BuiltinRuleSets& builtinRuleSets();

inline bool Has(std::string_view tag) { return builtinRuleSets().Has(tag); }
[[nodiscard]] inline common::Status Install(std::string_view tag, const std::filesystem::path& target) {
  return builtinRuleSets().Install(tag, target);
}

// Generated at build time from the folder given to the build.
BuiltinRuleSets::Files embeddedRuleSetFiles();

}  // namespace corvane::ruleset
