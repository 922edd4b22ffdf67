#pragma once
// The vmess payload's fields as a full JSON tree gives them: the reading
// that the direct reader must match on every payload (its test and its fuzz
// harness compare the two).

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "link/vmess_fields.h"

namespace corvane::link::testing {

inline std::optional<VMessFields> vmessFieldsFromTree(std::string_view payload) {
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
  return VMessFields{field("ps"),   field("add"),  field("port"),          field("id"),
                     field("aid"),  field("scy"),  field("net"),           field("type"),
                     field("host"), field("path"), field("tls"),           field("sni"),
                     field("alpn"), field("fp"),   field("allowInsecure"), field("skip-cert-verify")};
}

}  // namespace corvane::link::testing
