// RE2 behind common/regex.h. Patterns are compiled quietly: a bad pattern is
// an error value for the caller to report, never a line on stderr.
#include "common/regex.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

namespace corvane::common {

Result<Regex> Regex::compile(std::string_view pattern) { return compile(pattern, Options{}); }

// Copies the choices into RE2's own options. longestMatch changes which match is chosen, not
// whether one exists.
Result<Regex> Regex::compile(std::string_view pattern, const Options& opts) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!opts.caseInsensitive);
  o.set_encoding(opts.latin1 ? RE2::Options::EncodingLatin1 : RE2::Options::EncodingUTF8);
  o.set_longest_match(opts.longestMatch);
  // The pattern goes in with its length, so it needs no terminating NUL. Copies of a Regex share
  // this one compiled program, which is const and so can't change under another holder.
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  // RE2's constructor doesn't throw on a bad pattern; it leaves an object that must not be used
  // for matching, so ok() is asked before the object is stored.
  if (!re->ok()) return fail("error parsing regexp: " + re->error());
  Regex r;
  r.re_ = std::move(re);
  return r;
}

bool Regex::match(std::string_view text) const {
  return re_ && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Regex::fullMatch(std::string_view text) const {
  return re_ && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<std::vector<std::string>> Regex::findSubmatch(std::string_view text) const {
  if (!re_) return std::nullopt;
  // RE2's count leaves out the whole match, so one slot is added: a pattern with 3 groups fills 4
  // slots, index 0 being the whole match.
  int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  re2::StringPiece input(text.data(), text.size());
  if (!re_->Match(input, 0, input.size(), RE2::UNANCHORED, groups.data(), n)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(groups.size());
  // A group that took no part has a null data pointer and becomes an empty string. The pieces
  // point into text; copying them lets the result outlive it.
  for (const auto& g : groups) out.emplace_back(g.data() ? std::string(g.data(), g.size()) : std::string());
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view rewrite) const {
  std::string out(text);
  if (re_) RE2::GlobalReplace(&out, *re_, re2::StringPiece(rewrite.data(), rewrite.size()));
  return out;
}

int Regex::groupCount() const { return re_ ? re_->NumberOfCapturingGroups() : 0; }

const std::string& Regex::pattern() const {
  // Static, because the function returns a reference and a default-made Regex has no pattern to
  // refer to.
  static const std::string kEmpty;
  return re_ ? re_->pattern() : kEmpty;
}

namespace detail {
struct RegexSetImpl {
  explicit RegexSetImpl(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
  RE2::Set set;
  bool empty = true;
};
}  // namespace detail

Result<RegexSet> RegexSet::compile(const std::vector<std::string>& patterns) {
  RE2::Options o;
  o.set_log_errors(false);
  auto impl = std::make_shared<detail::RegexSetImpl>(o);
  for (const auto& p : patterns) {
    std::string error;
    // Add numbers the patterns from 0 in the order given and returns -1 for a bad one. Giving up
    // at the first failure keeps each number equal to the pattern's position in the vector.
    if (impl->set.Add(re2::StringPiece(p.data(), p.size()), &error) < 0) return fail("error parsing regexp: " + error);
  }
  impl->empty = patterns.empty();
  // RE2::Set must be compiled after the last Add and before the first Match. An empty set skips
  // this, and firstMatch answers -1 for it without calling Match.
  if (!impl->empty && !impl->set.Compile()) return fail("error parsing regexp: set too large");
  RegexSet r;
  r.impl_ = std::move(impl);
  return r;
}

int RegexSet::firstMatch(std::string_view text) const {
  if (!impl_ || impl_->empty) return -1;
  std::vector<int> hits;
  if (!impl_->set.Match(re2::StringPiece(text.data(), text.size()), &hits) || hits.empty()) return -1;
  // The order of the hits isn't relied on, so the lowest is searched for.
  return *std::min_element(hits.begin(), hits.end());
}

}  // namespace corvane::common
