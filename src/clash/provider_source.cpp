/*
 * Turns a downloaded rule list into source rule-set JSON. The text becomes a list of entries, each
 * entry is cleaned and then placed by its shape into one of the value lists indexed by Kind, and
 * the lists are written out in Kind order, so input order survives only within a kind. An entry
 * that fits no other shape ends up as a plain domain. The lists belong to one call, so conversions
 * share no state.
 */
#include "clash/provider_source.h"

#include <array>
#include <vector>

#include "common/ip.h"
#include "common/json.h"
#include "common/text.h"
#include "common/yaml.h"
#include "i18n/i18n.h"

namespace corvane::clash {

using common::json;
using i18n::T;

namespace {

// The rule kinds of the source document, in the order their objects appear.
enum Kind { Domain, DomainSuffix, DomainKeyword, DomainRegex, IpCidr, ProcessName, kKinds };
// A name's position must match its enumerator, or values would be written under another kind's
// key.
constexpr std::array<std::string_view, kKinds> kKindNames = {
    "domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr", "process_name",
};

// The entries of the provider: its YAML payload list when it has one that
// decodes, otherwise its lines.
std::vector<std::string> entriesOf(std::string_view text) {
  // This spares plain lists the YAML parse. A hit inside a comment does no harm, as such text
  // decodes to no record and is then read as lines.
  if (text.find("payload:") != std::string_view::npos) {
    if (auto root = common::yaml::parse(text); root && common::yaml::expectRecord(**root)) {
      // An empty payload is still a payload: it gives no entries instead of falling back to lines,
      // where "payload:" would become a domain.
      if (auto payload = common::yaml::textsAt(**root, "payload")) return std::move(*payload);
    }
  }
  return common::split(text, "\n");
}

// Trimmed of white space, then of quotation marks at both ends.
std::string_view cleaned(std::string_view entry) {
  // White space goes first because the quote test looks only at the outermost characters.
  entry = common::trimSpace(entry);
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!entry.empty() && quote(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && quote(entry.back())) entry.remove_suffix(1);
  return entry;
}

// The kind of a classical rule line's type, or kKinds for types passed over.
Kind classicalKind(std::string_view type) {
  struct Entry {
    std::string_view type;
    Kind kind;
  };
  static constexpr Entry kTypes[] = {
      {"DOMAIN", Domain},
      {"DOMAIN-SUFFIX", DomainSuffix},
      {"DOMAIN-KEYWORD", DomainKeyword},
      {"DOMAIN-REGEX", DomainRegex},
      {"IP-CIDR", IpCidr},
      {"IP-CIDR6", IpCidr},
      {"PROCESS-NAME", ProcessName},
  };
  for (const Entry& e : kTypes) {
    if (e.type == type) return e.kind;
  }
  // kKinds is one past the last list, so callers must test for it before indexing.
  return kKinds;
}

void addEntry(std::string_view entry, std::array<std::vector<std::string>, kKinds>& kinds) {
  if (entry.empty() || entry.starts_with("#") || entry.starts_with("//")) return;

  if (entry.find(',') != std::string_view::npos) {
    // TYPE,value[,target][,no-resolve]: only the type and the value count.
    const std::vector<std::string> parts = common::split(entry, ",");
    const Kind kind = classicalKind(common::toUpper(common::trimSpace(parts[0])));
    // The comma found above guarantees a second part, which may be empty, as in "DOMAIN,,x".
    const std::string_view value = common::trimSpace(parts[1]);
    if (kind != kKinds && !value.empty()) kinds[kind].emplace_back(value);
    return;
  }

  if (common::parsePrefix(entry)) {
    kinds[IpCidr].emplace_back(entry);
    return;
  }
  if (auto ip = common::parseAddr(entry)) {
    kinds[IpCidr].push_back(ip->toString());
    return;
  }
  if (entry.starts_with("+.") || entry.starts_with("*.")) {
    if (entry.size() > 2) kinds[DomainSuffix].emplace_back(entry.substr(2));
    return;
  }
  if (entry.starts_with(".")) {
    // One dot is removed, so "..d" gives the suffix ".d".
    if (entry.size() > 1) kinds[DomainSuffix].emplace_back(entry.substr(1));
    return;
  }
  kinds[Domain].emplace_back(entry);
}

}  // namespace

common::Result<std::string> ProviderToSource(std::string_view bytes) {
  if (bytes.starts_with("MRS")) return common::fail(T("不支持 Clash 的 mrs 格式"));

  std::array<std::vector<std::string>, kKinds> kinds;
  for (const std::string& entry : entriesOf(bytes)) addEntry(cleaned(entry), kinds);

  json rules = json::array();
  for (int k = 0; k < kKinds; ++k) {
    // Kinds without values are skipped, so no rule object holds an empty list.
    if (kinds[k].empty()) continue;
    json rule = json::object();
    rule[std::string(kKindNames[k])] = std::move(kinds[k]);
    rules.push_back(std::move(rule));
  }
  if (rules.empty()) return common::fail(T("规则源里没有能识别的规则"));
  json doc = json::object();
  doc["version"] = 2;
  doc["rules"] = std::move(rules);
  return common::toJson(doc);
}

}  // namespace corvane::clash
