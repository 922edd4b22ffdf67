#include "ruleset/builtin.h"

#include <utility>

#include "common/files.h"
#include "common/format.h"
#include "i18n/i18n.h"
#include "ruleset/tags.h"

namespace corvane::ruleset {

const std::string_view* BuiltinRuleSets::find(std::string_view tag) const {
  if (!isSafeTag(tag)) return nullptr;
  std::string name(tag);
  name += ".srs";
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

bool BuiltinRuleSets::Has(std::string_view tag) const { return find(tag) != nullptr; }

common::Status BuiltinRuleSets::Install(std::string_view tag, const std::filesystem::path& target) const {
  if (!isSafeTag(tag)) return common::fail(common::sprintf(i18n::T("无效的规则集名称 %q"), tag));
  const std::string_view* bytes = find(tag);
  if (!bytes) return common::fail(common::sprintf(i18n::T("程序没有内置规则集 %s"), tag));
  if (auto s = common::writeFileAtomic(target, *bytes, 0644, ".tmp"); !s) {
    return common::fail(common::errorf(i18n::T("安装内置规则集 %s 失败: %w"), tag, s.error()));
  }
  return common::ok();
}

const BuiltinRuleSets& builtinRuleSets() {
  static const BuiltinRuleSets sets(embeddedRuleSetFiles());
  return sets;
}

}  // namespace corvane::ruleset
