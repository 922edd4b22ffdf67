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
namespace corvane::common::detail {
struct RegexSetImpl;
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

// Several patterns searched for in one pass over a text (RE2::Set): which
// of them match somewhere.
class RegexSet {
 public:
  [[nodiscard]] static Result<RegexSet> compile(const std::vector<std::string>& patterns);
  // The lowest index of a pattern that matches somewhere in the text; -1
  // when none does.
  int firstMatch(std::string_view text) const;

 private:
  std::shared_ptr<const detail::RegexSetImpl> impl_;
};

}  // namespace corvane::common
