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

// Key comparisons without a library call for the usual first-byte
// difference: the keys are short, and a map is searched for each member set.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

bool keyBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

// ---- OutMap ---------------------------------------------------------------

std::int32_t OutMap::find(std::int32_t parent, std::string_view key) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (m.parent == parent && m.kind != Kind::Item && sameKey(m.key, key)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

void OutMap::drop(std::int32_t id) {
  // What was inside lies after it in the array.
  for (std::size_t i = static_cast<std::size_t>(id) + 1; i < members_.size(); ++i) {
    if (members_[i].parent == id) drop(static_cast<std::int32_t>(i));
  }
  members_[static_cast<std::size_t>(id)].parent = kGone;
}

std::int32_t OutMap::add(std::int32_t parent, std::string_view key, Kind kind) {
  // One allocation holds the members of a common link.
  if (members_.empty()) members_.reserve(24);
  members_.push_back(Member{key, parent, kind, false, 0, {}});
  return static_cast<std::int32_t>(members_.size() - 1);
}

OutMap::Member& OutMap::slot(std::int32_t parent, std::string_view key, Kind kind) {
  if (std::int32_t old = find(parent, key); old >= 0) drop(old);
  return members_[static_cast<std::size_t>(add(parent, key, kind))];
}

void OutMap::splice(std::int32_t parent, OutMap&& other) {
  const auto base = static_cast<std::int32_t>(members_.size());
  const auto treeBase = static_cast<std::int64_t>(trees_.size());
  if (members_.capacity() < members_.size() + other.members_.size()) {
    members_.reserve(std::max<std::size_t>(24, 2 * (members_.size() + other.members_.size())));
  }
  for (Member& m : other.members_) {
    if (m.parent == kRoot) {
      m.parent = parent;
    } else if (m.parent >= 0) {
      m.parent += base;
    }
    if (m.kind == Kind::Json) m.number += treeBase;
    members_.push_back(std::move(m));
  }
  for (auto& t : other.trees_) trees_.push_back(std::move(t));
  for (auto& k : other.ownedKeys_) ownedKeys_.push_back(std::move(k));
  other.members_.clear();
  other.trees_.clear();
  other.ownedKeys_.clear();
}

bool OutMap::empty() const {
  return std::none_of(members_.begin(), members_.end(), [](const Member& m) { return m.parent == kRoot; });
}

bool OutMap::validUtf8() const {
  for (const Member& m : members_) {
    if (m.parent == kGone) continue;
    if (!common::validUtf8(m.key)) return false;
    switch (m.kind) {
      case Kind::Text:
      case Kind::Item:
        if (!common::validUtf8(m.text)) return false;
        break;
      case Kind::Json:
        if (!jsonValidUtf8(*trees_[static_cast<std::size_t>(m.number)])) return false;
        break;
      default: break;
    }
  }
  return true;
}

std::size_t OutMap::bound() const {
  std::size_t n = 2;
  for (const Member& m : members_) {
    // Each member: its key quoted, a colon or comma, and its value.
    n += 6 * m.key.size() + 4;
    switch (m.kind) {
      case Kind::Text:
      case Kind::Item: n += 6 * m.text.size() + 2; break;
      case Kind::Int:
      case Kind::Bool: n += 20; break;
      case Kind::List:
      case Kind::Map: n += 2; break;
      case Kind::Json: n += m.text.size(); break;
    }
  }
  return n;
}

char* OutMap::write(char* out, std::int32_t id) const {
  // The members inside id; a map's in byte order of their keys, a list's
  // in the order added.
  constexpr std::size_t kInline = 32;
  std::int32_t inlineOrder[kInline];
  std::vector<std::int32_t> heapOrder;
  std::int32_t* order = inlineOrder;
  if (members_.size() > kInline) {
    heapOrder.resize(members_.size());
    order = heapOrder.data();
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].parent == id) order[count++] = static_cast<std::int32_t>(i);
  }
  const bool list = id != kRoot && members_[static_cast<std::size_t>(id)].kind == Kind::List;
  if (!list) {
    std::sort(order, order + count, [&](std::int32_t a, std::int32_t b) {
      return keyBefore(members_[static_cast<std::size_t>(a)].key, members_[static_cast<std::size_t>(b)].key);
    });
  }

  *out++ = list ? '[' : '{';
  for (std::size_t i = 0; i < count; ++i) {
    const Member& m = members_[static_cast<std::size_t>(order[i])];
    if (i > 0) *out++ = ',';
    if (!list && m.ownedKey) {
      out = common::writeJsonQuoted(out, m.key);
      *out++ = ':';
    } else if (!list) {
      // The readers' own key constants have nothing to escape.
      *out++ = '"';
      std::memcpy(out, m.key.data(), m.key.size());
      out += m.key.size();
      *out++ = '"';
      *out++ = ':';
    }
    switch (m.kind) {
      case Kind::Text:
      case Kind::Item: out = common::writeJsonQuoted(out, m.text); break;
      case Kind::Int: out = std::to_chars(out, out + 20, m.number).ptr; break;
      case Kind::Bool: {
        const std::string_view b = m.number != 0 ? "true" : "false";
        std::memcpy(out, b.data(), b.size());
        out += b.size();
        break;
      }
      case Kind::List:
      case Kind::Map: out = write(out, order[i]); break;
      case Kind::Json:
        std::memcpy(out, m.text.data(), m.text.size());
        out += m.text.size();
        break;
    }
  }
  *out++ = list ? ']' : '}';
  return out;
}

std::string OutMap::compactText() const {
  // Written into room for the longest form, then kept at its own size: a
  // node list holds tens of thousands of these.
  constexpr std::size_t kScratch = 16 * 1024;
  thread_local std::string scratch;
  const std::size_t room = bound();
  if (room > kScratch) {
    std::string big;
    big.resize_and_overwrite(room,
                             [&](char* buf, std::size_t) { return static_cast<std::size_t>(write(buf, kRoot) - buf); });
    big.shrink_to_fit();
    return big;
  }
  if (scratch.size() < kScratch) scratch.resize(kScratch);
  const char* end = write(scratch.data(), kRoot);
  return std::string(scratch.data(), static_cast<std::size_t>(end - scratch.data()));
}

json OutMap::toJson() const { return toJson(kRoot); }

json OutMap::toJson(std::int32_t id) const {
  const bool list = id != kRoot && members_[static_cast<std::size_t>(id)].kind == Kind::List;
  json out = list ? json::array() : json::object();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (m.parent != id) continue;
    json v;
    switch (m.kind) {
      case Kind::Text:
      case Kind::Item: v = m.text; break;
      case Kind::Int: v = m.number; break;
      case Kind::Bool: v = m.number != 0; break;
      case Kind::List:
      case Kind::Map: v = toJson(static_cast<std::int32_t>(i)); break;
      case Kind::Json: v = *trees_[static_cast<std::size_t>(m.number)]; break;
    }
    if (list) {
      out.push_back(std::move(v));
    } else {
      out[std::string(m.key)] = std::move(v);
    }
  }
  return out;
}

// ---- MapRef ---------------------------------------------------------------

void MapRef::set(std::string_view key, std::string value) {
  owner_->slot(id_, key, OutMap::Kind::Text).text = std::move(value);
}

void MapRef::set(std::string_view key, std::int64_t value) { owner_->slot(id_, key, OutMap::Kind::Int).number = value; }

void MapRef::set(std::string_view key, bool value) {
  owner_->slot(id_, key, OutMap::Kind::Bool).number = value ? 1 : 0;
}

void MapRef::set(std::string_view key, std::vector<std::string> list) {
  owner_->slot(id_, key, OutMap::Kind::List);
  const auto listId = static_cast<std::int32_t>(owner_->members_.size() - 1);
  for (std::string& item : list) {
    owner_->members_[static_cast<std::size_t>(owner_->add(listId, {}, OutMap::Kind::Item))].text = std::move(item);
  }
}

void MapRef::set(std::string_view key, OutMap map) {
  owner_->slot(id_, key, OutMap::Kind::Map);
  owner_->splice(static_cast<std::int32_t>(owner_->members_.size() - 1), std::move(map));
}

void MapRef::setJson(std::string_view key, const common::json& value) {
  OutMap::Member& m = owner_->slot(id_, key, OutMap::Kind::Json);
  m.number = static_cast<std::int64_t>(owner_->trees_.size());
  m.text = common::canonicalJson(value);
  owner_->trees_.push_back(std::make_shared<const common::json>(value));
}

void MapRef::setOwnedKey(std::string key, std::string value) {
  std::string_view held;
  if (std::int32_t id = owner_->find(id_, key); id >= 0) {
    // The key already lives in ownedKeys_.
    held = owner_->members_[static_cast<std::size_t>(id)].key;
  } else {
    owner_->ownedKeys_.push_back(std::make_unique<std::string>(std::move(key)));
    held = *owner_->ownedKeys_.back();
  }
  set(held, std::move(value));
  owner_->members_.back().ownedKey = true;
}

MapRef MapRef::map(std::string_view key) {
  if (std::int32_t id = owner_->find(id_, key);
      id >= 0 && owner_->members_[static_cast<std::size_t>(id)].kind == OutMap::Kind::Map) {
    return MapRef(owner_, id);
  }
  owner_->slot(id_, key, OutMap::Kind::Map);
  return MapRef(owner_, static_cast<std::int32_t>(owner_->members_.size() - 1));
}

bool MapRef::contains(std::string_view key) const { return owner_->find(id_, key) >= 0; }

void MapRef::erase(std::string_view key) {
  if (std::int32_t id = owner_->find(id_, key); id >= 0) owner_->drop(id);
}

const std::string* MapRef::text(std::string_view key) const {
  const std::int32_t id = owner_->find(id_, key);
  if (id < 0) return nullptr;
  const OutMap::Member& m = owner_->members_[static_cast<std::size_t>(id)];
  return m.kind == OutMap::Kind::Text ? &m.text : nullptr;
}

std::optional<MapRef> MapRef::mapAt(std::string_view key) const {
  const std::int32_t id = owner_->find(id_, key);
  if (id < 0 || owner_->members_[static_cast<std::size_t>(id)].kind != OutMap::Kind::Map) return std::nullopt;
  return MapRef(owner_, id);
}

std::int64_t MapRef::integer(std::string_view key, std::int64_t fallback) const {
  const std::int32_t id = owner_->find(id_, key);
  if (id < 0) return fallback;
  const OutMap::Member& m = owner_->members_[static_cast<std::size_t>(id)];
  return m.kind == OutMap::Kind::Int ? m.number : fallback;
}

}  // namespace corvane::link
