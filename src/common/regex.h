#pragma once
// RE2 regular expressions (the program's patterns are RE2 syntax). A
// pattern that does not compile is an error value; nothing is logged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace re2 {
class RE2;
}

namespace corvane::common {

class Regex {
 public:
  struct Options {
    bool caseInsensitive = false;
    bool latin1 = false;  // default UTF-8
    bool longestMatch = false;
  };
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern);
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern, const Options& opts);

  // Unanchored search (Go's MatchString).
  bool match(std::string_view text) const;
  // The whole text must match.
  bool fullMatch(std::string_view text) const;
  // Leftmost match with its groups (index 0 is the whole match); absent
  // groups are empty. nullopt when there is no match (FindStringSubmatch).
  std::optional<std::vector<std::string>> findSubmatch(std::string_view text) const;
  // Replace every match; \1 style references in the rewrite.
  std::string replaceAll(std::string_view text, std::string_view rewrite) const;
  int groupCount() const;
  const std::string& pattern() const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace corvane::common
