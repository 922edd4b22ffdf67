#pragma once
// The public-suffix list: which names are suffixes under which anyone may
// register a domain (com, co.uk, github.io...), and the registrable domain
// of a host name (the public suffix and one label more).

#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::psl {

// A list read from the list's text format: one rule a line, "//" starts a
// comment line, a rule ends at the first white space; "*." rules stand for
// any one label, "!" rules are exceptions.
class SuffixList {
 public:
  static SuffixList parse(std::string_view text);

  // The registrable domain of a lower-case host without a final ".", by the
  // prevailing rule (an exception, else the longest match, else the implicit
  // "*"); "" when the host is itself a public suffix or has an empty label.
  std::string registrableDomain(std::string_view host) const;

  std::size_t size() const { return rules_.size() + wildcards_.size() + exceptions_.size(); }

 private:
  std::unordered_set<std::string> rules_;       // "co.uk"
  std::unordered_set<std::string> wildcards_;   // "ck" for "*.ck"
  std::unordered_set<std::string> exceptions_;  // "www.ck" for "!www.ck"
};

// The registrable domain by the system's list: libpsl with Debian's list on
// Linux, the list carried in the program on Windows. "" as above.
std::string registrableDomain(std::string_view host);

}  // namespace corvane::psl
