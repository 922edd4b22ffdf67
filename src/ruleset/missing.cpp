#include "ruleset/missing.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "i18n/i18n.h"
#include "ruleset/tags.h"

namespace corvane::ruleset {

namespace {

// The names travel in a cause of their own so that callers get them back
// without reading the (translated) message.
constexpr std::string_view kNamesCode = "MissingRuleSetsError.names";

bool usable(const std::filesystem::path& file) {
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size == 0) return false;
  std::ifstream in(file, std::ios::binary);
  return in.is_open();
}

}  // namespace

std::vector<std::string> MissingRuleSets(std::string_view dir, const std::vector<std::string>& tags) {
  std::vector<std::string> missing;
  for (const auto& tag : tags) {
    if (!isSafeTag(tag) || !usable(ruleSetFile(dir, tag))) missing.push_back(tag);
  }
  return missing;
}

std::string MissingRuleSetsError::message() const { return i18n::T("缺少规则集: ") + common::join(names, ", "); }

common::Error MissingRuleSetsError::error() const {
  // Each name ends in a line feed, which no rule-set name holds.
  std::string list;
  for (const auto& n : names) list += n + "\n";
  return common::Error(message(), common::Error(std::move(list), std::string(kNamesCode)),
                       std::string(kMissingRuleSetsCode));
}

std::optional<MissingRuleSetsError> MissingRuleSetsError::from(const common::Error& err) {
  const common::Error* e = err.find(kMissingRuleSetsCode);
  if (!e) return std::nullopt;
  MissingRuleSetsError out;
  const common::Error* names = e->cause();
  if (names && names->code() == kNamesCode) {
    out.names = common::split(names->message(), "\n");
    out.names.pop_back();  // after the last line feed
  }
  return out;
}

}  // namespace corvane::ruleset
