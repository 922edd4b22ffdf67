#pragma once
// The vmess payload's fields as a full JSON tree gives them: the reading
// that the direct reader must match on every payload (its test and its fuzz
// harness compare the two).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "link/vmess_fields.h"

namespace corvane::link::testing {

// Each field's key and member.
inline constexpr std::pair<std::string_view, std::string_view VMessFields::*> kVMessFieldMembers[] = {
    {"ps", &VMessFields::ps},
    {"add", &VMessFields::add},
    {"port", &VMessFields::port},
    {"id", &VMessFields::id},
    {"aid", &VMessFields::aid},
    {"scy", &VMessFields::scy},
    {"net", &VMessFields::net},
    {"type", &VMessFields::type},
    {"host", &VMessFields::host},
    {"path", &VMessFields::path},
    {"tls", &VMessFields::tls},
    {"sni", &VMessFields::sni},
    {"alpn", &VMessFields::alpn},
    {"fp", &VMessFields::fp},
    {"allowInsecure", &VMessFields::allowInsecure},
    {"skip-cert-verify", &VMessFields::skipCertVerify},
};

// The fields' texts by key, in the order of kVMessFieldMembers.
using VMessTexts = std::vector<std::string>;

inline std::optional<VMessTexts> vmessFieldsFromTree(std::string_view payload) {
  auto obj = common::parseJson(payload);
  if (!obj || !obj->is_object()) return std::nullopt;
  auto field = [&](std::string_view key) -> std::string {
    auto it = obj->find(key);
    if (it == obj->end()) return {};
    if (it->is_string()) return std::string(common::trimSpace(it->get_ref<const std::string&>()));
    double d = 0;
    if (it->is_number() && common::numberAsDouble(*it, d)) return common::formatFloatPlain(d);
    return {};
  };
  VMessTexts texts;
  for (const auto& [key, member] : kVMessFieldMembers) texts.push_back(field(key));
  return texts;
}

}  // namespace corvane::link::testing
