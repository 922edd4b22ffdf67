/*
 * Builds the strings that stand for a rule set: a tag from an address, a download address from a
 * template and a tag, a file path from a folder and a tag. The functions share no state.
 * RuleSetURL and ruleSetFile insert the tag as it stands, so isSafeTag has to accept it first.
 */
#include "ruleset/tags.h"

#include <algorithm>
#include <new>

#include "common/files.h"
#include "common/hex.h"
#include "common/text.h"
#include "platform/crypto.h"

namespace corvane::ruleset {

bool isSafeTag(std::string_view tag) {
  // The empty tag needs its own test, since all_of is true for an empty range.
  if (tag.empty() || tag.find("..") != std::string_view::npos) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '!' ||
           c == '.' || c == '_' || c == '-';
  });
}

std::string URLRuleSetTag(std::string_view url) {
  auto digest = platform::crypto::sha256(url);
  // A digest of bytes in memory fails only when memory runs out.
  if (!digest || digest->size() < 6) throw std::bad_alloc();
  return "url-" + common::hexLower(std::string_view(*digest).substr(0, 6));
}

bool IsURLRuleSet(std::string_view tag) { return common::hasPrefix(tag, "url-"); }

std::vector<std::string> WithoutTag(const std::vector<std::string>& tags, std::string_view tag) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& t : tags) {
    if (t != tag) out.push_back(t);
  }
  return out;
}

std::string RuleSetURL(std::string_view mirrorTemplate, std::string_view tag) {
  static constexpr std::string_view kKind = "{kind}";
  static constexpr std::string_view kName = "{name}";
  const std::string_view kind = common::hasPrefix(tag, "geoip-") ? "geoip" : "geosite";
  std::string out;
  out.reserve(mirrorTemplate.size() + tag.size());
  std::size_t i = 0;
  while (i < mirrorTemplate.size()) {
    std::string_view rest = mirrorTemplate.substr(i);
    if (common::hasPrefix(rest, kKind)) {
      out += kind;
      i += kKind.size();
    } else if (common::hasPrefix(rest, kName)) {
      out += tag;
      i += kName.size();
    } else {
      // Moving on by one character lets a placeholder start right after a stray brace: "{{name}}"
      // gives "{", the tag, "}".
      out += mirrorTemplate[i++];
    }
  }
  return out;
}

std::filesystem::path ruleSetFile(std::string_view dir, std::string_view tag) {
  // The extension is appended as text because a tag may hold dots: "geosite-a_b.c" becomes
  // "geosite-a_b.c.srs".
  std::string name(tag);
  name += ".srs";
  return common::pathFromUtf8(dir) / common::pathFromUtf8(name);
}

}  // namespace corvane::ruleset
