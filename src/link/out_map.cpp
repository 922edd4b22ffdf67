#include "link/out_map.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/utf8.h"

namespace corvane::link {

using common::json;

namespace {

bool jsonValidUtf8(const json& v) {
  if (v.is_string()) return common::validUtf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), jsonValidUtf8);
  if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
      if (!common::validUtf8(key) || !jsonValidUtf8(value)) return false;
    }
  }
  return true;
}

}  // namespace

OutMap::Member* OutMap::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

const OutMap::Member* OutMap::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

OutMap::Member& OutMap::slot(std::string_view key) {
  if (Member* m = find(key)) {
    m->number = 0;
    m->text.clear();
    m->list.clear();
    m->map.reset();
    m->tree.reset();
    m->json.clear();
    return *m;
  }
  if (members_.empty()) members_.reserve(8);
  Member& m = members_.emplace_back();
  m.key = key;
  return m;
}

void OutMap::set(std::string_view key, std::string value) {
  Member& m = slot(key);
  m.kind = Kind::Text;
  m.text = std::move(value);
}

void OutMap::set(std::string_view key, std::int64_t value) {
  Member& m = slot(key);
  m.kind = Kind::Int;
  m.number = value;
}

void OutMap::set(std::string_view key, bool value) {
  Member& m = slot(key);
  m.kind = Kind::Bool;
  m.number = value ? 1 : 0;
}

void OutMap::set(std::string_view key, std::vector<std::string> list) {
  Member& m = slot(key);
  m.kind = Kind::List;
  m.list = std::move(list);
}

void OutMap::set(std::string_view key, OutMap map) {
  Member& m = slot(key);
  m.kind = Kind::Map;
  m.map = std::make_unique<OutMap>(std::move(map));
}

void OutMap::setJson(std::string_view key, const json& value) {
  Member& m = slot(key);
  m.kind = Kind::Json;
  m.tree = std::make_shared<const json>(value);
  m.json = common::canonicalJson(value);
}

void OutMap::setOwnedKey(std::string key, std::string value) {
  if (!find(key)) {
    ownedKeys_.push_back(std::make_unique<std::string>(std::move(key)));
    set(*ownedKeys_.back(), std::move(value));
    return;
  }
  set(key, std::move(value));
}

OutMap& OutMap::map(std::string_view key) {
  if (Member* m = find(key); m && m->kind == Kind::Map) return *m->map;
  Member& m = slot(key);
  m.kind = Kind::Map;
  m.map = std::make_unique<OutMap>();
  return *m.map;
}

void OutMap::erase(std::string_view key) {
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
}

const std::string* OutMap::text(std::string_view key) const {
  const Member* m = find(key);
  return m && m->kind == Kind::Text ? &m->text : nullptr;
}

const OutMap* OutMap::mapAt(std::string_view key) const {
  const Member* m = find(key);
  return m && m->kind == Kind::Map ? m->map.get() : nullptr;
}

std::int64_t OutMap::integer(std::string_view key, std::int64_t fallback) const {
  const Member* m = find(key);
  return m && m->kind == Kind::Int ? m->number : fallback;
}

bool OutMap::validUtf8() const {
  for (const Member& m : members_) {
    if (!common::validUtf8(m.key)) return false;
    switch (m.kind) {
      case Kind::Text:
        if (!common::validUtf8(m.text)) return false;
        break;
      case Kind::List:
        for (const std::string& s : m.list) {
          if (!common::validUtf8(s)) return false;
        }
        break;
      case Kind::Map:
        if (!m.map->validUtf8()) return false;
        break;
      case Kind::Json:
        if (!jsonValidUtf8(*m.tree)) return false;
        break;
      case Kind::Int:
      case Kind::Bool: break;
    }
  }
  return true;
}

std::size_t OutMap::bound() const {
  std::size_t n = 2;
  for (const Member& m : members_) {
    n += 6 * m.key.size() + 4;
    switch (m.kind) {
      case Kind::Text: n += 6 * m.text.size() + 2; break;
      case Kind::Int:
      case Kind::Bool: n += 20; break;
      case Kind::List:
        n += 2;
        for (const std::string& s : m.list) n += 6 * s.size() + 3;
        break;
      case Kind::Map: n += m.map->bound(); break;
      case Kind::Json: n += m.json.size(); break;
    }
  }
  return n;
}

char* OutMap::write(char* out) const {
  // A handful of members: sorting pointers on the stack beats a map.
  constexpr std::size_t kInline = 24;
  const Member* inlineOrder[kInline];
  std::vector<const Member*> heapOrder;
  const Member** order = inlineOrder;
  if (members_.size() > kInline) {
    heapOrder.resize(members_.size());
    order = heapOrder.data();
  }
  for (std::size_t i = 0; i < members_.size(); ++i) order[i] = &members_[i];
  std::sort(order, order + members_.size(), [](const Member* a, const Member* b) { return a->key < b->key; });

  *out++ = '{';
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = *order[i];
    if (i > 0) *out++ = ',';
    out = common::writeJsonQuoted(out, m.key);
    *out++ = ':';
    switch (m.kind) {
      case Kind::Text: out = common::writeJsonQuoted(out, m.text); break;
      case Kind::Int: out = std::to_chars(out, out + 20, m.number).ptr; break;
      case Kind::Bool: {
        const std::string_view b = m.number != 0 ? "true" : "false";
        std::memcpy(out, b.data(), b.size());
        out += b.size();
        break;
      }
      case Kind::List:
        *out++ = '[';
        for (std::size_t j = 0; j < m.list.size(); ++j) {
          if (j > 0) *out++ = ',';
          out = common::writeJsonQuoted(out, m.list[j]);
        }
        *out++ = ']';
        break;
      case Kind::Map: out = m.map->write(out); break;
      case Kind::Json:
        std::memcpy(out, m.json.data(), m.json.size());
        out += m.json.size();
        break;
    }
  }
  *out++ = '}';
  return out;
}

std::string OutMap::compactText() const {
  std::string out;
  out.resize_and_overwrite(bound(), [&](char* buf, std::size_t) { return static_cast<std::size_t>(write(buf) - buf); });
  return out;
}

json OutMap::toJson() const {
  json out = json::object();
  for (const Member& m : members_) {
    json& v = out[std::string(m.key)];
    switch (m.kind) {
      case Kind::Text: v = m.text; break;
      case Kind::Int: v = m.number; break;
      case Kind::Bool: v = m.number != 0; break;
      case Kind::List: v = m.list; break;
      case Kind::Map: v = m.map->toJson(); break;
      case Kind::Json: v = *m.tree; break;
    }
  }
  return out;
}

}  // namespace corvane::link
