/*
 * Reads text, numbers, booleans, nested mappings and lists out of a YAML mapping without ever
 * reporting an error. A missing key or a value of an unsuitable kind gives the empty value of the
 * requested type, so callers can't tell absent from malformed. The accessors look the key up with
 * get and leave conversion to scalarText, scalarInt or CMap::of.
 */
#include "clash/cmap.h"

#include "common/text.h"
#include "link/steps.h"

namespace corvane::clash {

namespace {

// One key that isn't a string makes of() treat the whole mapping as empty, not just that entry.
bool textKeyed(const yaml::Node& node) {
  for (const yaml::Entry& e : node.entries()) {
    if (e.key->kind() != yaml::Kind::String) return false;
  }
  return true;
}

std::int64_t decimalField(std::string_view text) {
  // The appended " 0" guarantees a first field, so blank text reads as 0 and front() is never
  // called on an empty vector. Only the first field counts: "100 Mbps" gives 100.
  const std::vector<std::string> parts = common::fields(std::string(text) + " 0");
  const common::IntParse p = common::parseInt(parts.front(), 10, 64);
  // A range error carries the saturated limit.
  return p.error == common::NumError::Syntax ? 0 : p.value;
}

}  // namespace

CMap CMap::of(const yaml::Node* node) {
  if (!node || !node->isMapping() || !textKeyed(*node)) return CMap();
  return CMap(node);
}

std::string scalarText(const yaml::Node* node) {
  if (!node) return {};
  switch (node->kind()) {
    case yaml::Kind::Bool: return node->boolValue() ? "true" : "false";
    case yaml::Kind::Int:
    case yaml::Kind::Float:
    case yaml::Kind::String: return std::string(node->text());
    default: return {};
  }
}

std::int64_t scalarInt(const yaml::Node* node) {
  if (!node) return 0;
  switch (node->kind()) {
    case yaml::Kind::Int: return node->intValue();
    // A fraction such as 1.5 isn't a decimal integer, so it gives 0 rather than being rounded.
    case yaml::Kind::Float: return decimalField(common::formatFloatPlain(node->floatValue()));
    case yaml::Kind::String: return decimalField(node->text());
    default: return 0;
  }
}

std::string CMap::s(std::string_view key) const { return scalarText(get(key)); }

std::int64_t CMap::i(std::string_view key) const { return scalarInt(get(key)); }

bool CMap::b(std::string_view key) const {
  const yaml::Node* v = get(key);
  // The string "true" is not a boolean and gives false.
  return v && v->kind() == yaml::Kind::Bool && v->boolValue();
}

CMap CMap::m(std::string_view key) const { return of(get(key)); }

std::vector<std::string> CMap::list(std::string_view key) const {
  const yaml::Node* v = get(key);
  if (!v) return {};
  if (v->isSequence()) {
    std::vector<std::string> out;
    out.reserve(v->items().size());
    for (const yaml::Node* item : v->items()) out.push_back(yaml::goText(*item));
    return out;
  }
  // A single string stands for a whole list and is split; a lone number or boolean gives an empty
  // list.
  if (v->kind() == yaml::Kind::String) return link::splitList(v->text());
  return {};
}

}  // namespace corvane::clash
