#pragma once
// The outbound map as the share-link readers write it: a JSON object of
// texts, integers, booleans, text lists and nested maps, written out as
// CompactJson's text without an nlohmann tree in between. Reading tens of
// thousands of links, building and freeing those trees cost more than the
// reading itself, so every member of the map and of the maps inside it
// lives in one array.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::link {

class OutMap;

// One map inside an OutMap (or the OutMap itself). Each setter replaces a
// member of the same key, as assigning to a JSON object's member does.
// Keys are the readers' own constants: they must outlive the map
// (setOwnedKey copies one that does not). A MapRef stays valid while its
// map is in the OutMap.
class MapRef {
 public:
  void set(std::string_view key, std::string value);
  void set(std::string_view key, std::string_view value) { set(key, std::string(value)); }
  void set(std::string_view key, const char* value) { set(key, std::string(value)); }
  void set(std::string_view key, std::int64_t value);
  void set(std::string_view key, int value) { set(key, static_cast<std::int64_t>(value)); }
  void set(std::string_view key, bool value);
  void set(std::string_view key, std::vector<std::string> list);
  void set(std::string_view key, OutMap map);
  // Any JSON value.
  void setJson(std::string_view key, const common::json& value);
  void setOwnedKey(std::string key, std::string value);
  // The map under key, made empty when absent or not a map.
  MapRef map(std::string_view key);

  bool contains(std::string_view key) const;
  void erase(std::string_view key);
  // The text under key; nullptr when absent or not a text.
  const std::string* text(std::string_view key) const;
  // The map under key, if there is one.
  std::optional<MapRef> mapAt(std::string_view key) const;
  // The integer under key, or fallback.
  std::int64_t integer(std::string_view key, std::int64_t fallback) const;

 private:
  friend class OutMap;
  MapRef(OutMap* owner, std::int32_t id) : owner_(owner), id_(id) {}
  OutMap* owner_;
  std::int32_t id_;  // the map's member, or kRoot
};

class OutMap {
 public:
  // The top-level map's members (see MapRef).
  MapRef root() { return MapRef(this, kRoot); }
  const MapRef root() const { return MapRef(const_cast<OutMap*>(this), kRoot); }
  template <class V>
  void set(std::string_view key, V&& value) {
    root().set(key, std::forward<V>(value));
  }
  void setJson(std::string_view key, const common::json& value) { root().setJson(key, value); }
  void setOwnedKey(std::string key, std::string value) { root().setOwnedKey(std::move(key), std::move(value)); }
  MapRef map(std::string_view key) { return root().map(key); }
  bool contains(std::string_view key) const { return root().contains(key); }
  void erase(std::string_view key) { root().erase(key); }
  const std::string* text(std::string_view key) const { return root().text(key); }
  std::optional<MapRef> mapAt(std::string_view key) const { return root().mapAt(key); }
  std::int64_t integer(std::string_view key, std::int64_t fallback) const { return root().integer(key, fallback); }
  // Whether the top-level map has no members.
  bool empty() const;

  // Whether every text and key is valid UTF-8.
  bool validUtf8() const;
  // CompactJson's text of the map: keys in byte order at every depth.
  std::string compactText() const;
  // The same as a tree, for callers that work on trees.
  common::json toJson() const;

 private:
  friend class MapRef;
  static constexpr std::int32_t kRoot = -1;
  static constexpr std::int32_t kGone = -2;  // replaced or erased, with all inside it

  enum class Kind : std::uint8_t { Text, Int, Bool, List, Item, Map, Json };
  struct Member {
    std::string_view key;  // empty for list items
    std::int32_t parent;   // the map or list it belongs to
    Kind kind;
    bool ownedKey;        // from setOwnedKey: may need escaping
    std::int64_t number;  // Int; Bool as 0 or 1; Json: its index in trees_
    std::string text;     // Text and Item; Json: the compact text
  };

  std::int32_t find(std::int32_t parent, std::string_view key) const;
  // The member for key in parent, made new (what a replaced member held is
  // gone) for a value of kind.
  Member& slot(std::int32_t parent, std::string_view key, Kind kind);
  void drop(std::int32_t id);
  std::int32_t add(std::int32_t parent, std::string_view key, Kind kind);
  // Copies other's members into parent (other's top level becomes parent's).
  void splice(std::int32_t parent, OutMap&& other);

  std::size_t bound() const;
  char* write(char* out, std::int32_t id) const;
  common::json toJson(std::int32_t id) const;

  std::vector<Member> members_;
  std::vector<std::shared_ptr<const common::json>> trees_;
  // Keys made at run time (header names), kept where their views point.
  std::vector<std::unique_ptr<std::string>> ownedKeys_;
};

}  // namespace corvane::link
