#pragma once
// Rule-set names: "geosite-<list>", "geoip-<list>" or "url-<12 hex digits>"
// for a set given by its address. A name becomes a file name ("<tag>.srs" in
// the rule-set folder), part of a download address and part of the core's
// configuration, so every name is checked by isSafeTag before it is used.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ruleset {

// Resolves names before address rules are tested when they are not in it.
inline constexpr std::string_view kGeolocationNotCn = "geosite-geolocation-!cn";

// The name is one or more of A-Z a-z 0-9 @ ! . _ - (the alphabet the service
// also accepts) and holds no "..", so it cannot leave the rule-set folder,
// name a drive or stream, or carry a separator into an address.
bool isSafeTag(std::string_view tag);

// "url-" and the first 6 bytes of the SHA-256 digest of the address exactly
// as given, as 12 lower-case hexadecimal digits.
std::string URLRuleSetTag(std::string_view url);

// The tag begins with "url-".
bool IsURLRuleSet(std::string_view tag);

// The list in its order without any element equal to tag.
std::vector<std::string> WithoutTag(const std::vector<std::string>& tags, std::string_view tag);

// The mirror template with every "{kind}" ("geoip" for a "geoip-" tag, else
// "geosite") and every "{name}" (the whole tag) replaced in one pass from
// left to right; replaced text is never looked at again.
std::string RuleSetURL(std::string_view mirrorTemplate, std::string_view tag);

// The file of a tag in the rule-set folder (given in UTF-8): "<tag>.srs".
std::filesystem::path ruleSetFile(std::string_view dir, std::string_view tag);

}  // namespace corvane::ruleset
