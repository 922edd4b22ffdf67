#pragma once
// Rule sets: the core's JSON source form and this program's own compiled
// form. The compiled file is "SRS", a format byte (1), a line feed and the
// source document as compact JSON; only this program reads it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rule.h"

namespace standin {

class RuleSet {
 public:
  // {"version": 1..3, "rules": [headless rules]}.
  static std::expected<RuleSet, std::string> fromSource(std::string_view text);
  // A list of headless rules (an inline rule set of a configuration).
  static std::expected<RuleSet, std::string> fromRules(const json& rules);
  static std::expected<RuleSet, std::string> fromBinary(std::string_view bytes);
  // A file the real core compiled: "SRS" but not this program's form.
  static bool isForeignBinary(std::string_view bytes);

  std::string toBinary() const;

  // The index of the first rule that matches, if any.
  std::optional<std::size_t> match(const Metadata& metadata) const;
  // The rule at an index as text, for "match rules.[i]: ...".
  std::string describe(std::size_t index) const;

 private:
  int version_ = 2;
  json rules_;
  std::vector<std::shared_ptr<const Condition>> compiled_;
};

// The `rule-set` command: "compile [--output OUT] SRC" and
// "match [-f source|binary] FILE TEXT". Returns the exit code.
int runRuleSetCommand(const std::vector<std::string>& args);

}  // namespace standin
