#pragma once
// The outbound map as the share-link readers write it: a JSON object of
// texts, integers, booleans, text lists and nested maps, written out as
// CompactJson's text without an nlohmann tree in between. Reading tens of
// thousands of links, building and freeing those trees cost more than the
// reading itself.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::link {

class OutMap {
 public:
  OutMap() = default;
  OutMap(OutMap&&) noexcept = default;
  OutMap& operator=(OutMap&&) noexcept = default;

  // Each setter replaces a member of the same key, as assigning to a JSON
  // object's member does. Keys are the readers' own constants: they must
  // outlive the map (setOwnedKey copies one that does not).
  void set(std::string_view key, std::string value);
  void set(std::string_view key, const char* value) { set(key, std::string(value)); }
  void set(std::string_view key, std::int64_t value);
  void set(std::string_view key, int value) { set(key, static_cast<std::int64_t>(value)); }
  void set(std::string_view key, bool value);
  void set(std::string_view key, std::vector<std::string> list);
  void set(std::string_view key, OutMap map);
  // Any JSON value, kept as its compact text.
  void setJson(std::string_view key, const common::json& value);
  void setOwnedKey(std::string key, std::string value);
  // The map under key, made empty when absent or not a map.
  OutMap& map(std::string_view key);

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool empty() const { return members_.empty(); }
  void erase(std::string_view key);
  // The text under key; nullptr when absent or not a text.
  const std::string* text(std::string_view key) const;
  const OutMap* mapAt(std::string_view key) const;
  // The integer under key, or fallback.
  std::int64_t integer(std::string_view key, std::int64_t fallback) const;

  // Whether every text and key is valid UTF-8.
  bool validUtf8() const;

  // CompactJson's text of the map: keys in byte order at every depth.
  std::string compactText() const;
  // The same as a tree, for callers that work on trees.
  common::json toJson() const;

 private:
  enum class Kind : std::uint8_t { Text, Int, Bool, List, Map, Json };
  struct Member {
    std::string_view key;
    Kind kind = Kind::Text;
    std::int64_t number = 0;  // Int, and Bool as 0 or 1
    std::string text;
    std::vector<std::string> list;
    std::unique_ptr<OutMap> map;
    std::shared_ptr<const common::json> tree;  // Json, and its compact text:
    std::string json;
  };

  Member* find(std::string_view key);
  const Member* find(std::string_view key) const;
  // The member for key, cleared for a new value.
  Member& slot(std::string_view key);

  // The longest text write() can make, and the writing itself.
  std::size_t bound() const;
  char* write(char* out) const;

  std::vector<Member> members_;
  // Keys made at run time (header names), kept where their views point.
  std::vector<std::unique_ptr<std::string>> ownedKeys_;
};

}  // namespace corvane::link
