#pragma once
// Finding rule sets whose files are missing from the rule-set folder, and the
// error of a configuration that names them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::ruleset {

// The tags, in their order, whose file "<tag>.srs" in dir (UTF-8) is absent,
// unreadable, not a regular file or empty. A tag that fails isSafeTag is
// reported without touching the disk. Never fails.
std::vector<std::string> MissingRuleSets(std::string_view dir, const std::vector<std::string>& tags);

// Code of the error made by MissingRuleSetsError::error(): err.is(kMissingRuleSetsCode).
inline constexpr std::string_view kMissingRuleSetsCode = "MissingRuleSetsError";

struct MissingRuleSetsError {
  std::vector<std::string> names{};

  // "缺少规则集: " (translated) followed by the names joined with ", ".
  std::string message() const;
  // The error value, coded kMissingRuleSetsCode; from() reads the names back.
  common::Error error() const;
  // The names of the first MissingRuleSetsError in err's chain, if any.
  static std::optional<MissingRuleSetsError> from(const common::Error& err);
};

}  // namespace corvane::ruleset
