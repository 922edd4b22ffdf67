#pragma once
// The outbound map as the share-link readers write it: a JSON object of
// texts, integers, booleans, text lists and nested maps, written out as
// CompactJson's text without an nlohmann tree in between. Reading tens of
// thousands of links, building and freeing those trees cost more than the
// reading itself, so every member of the map and of the maps inside it
// lives in one array, every text in one buffer, and each map keeps its
// members chained in key order, ready to be written without a sort.

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::link {

class OutMap;

// A member's key with its first 8 bytes as a big-endian number, zero-padded:
// keys compare by that number first, in one step for nearly every pair.
// Made where the key is given, and always inlined, so the number of a
// constant key is worked out when the reader is compiled.
struct MapKey {
  [[gnu::always_inline]] MapKey(std::string_view key) : text(key), prefix(prefixOf(key)) {}  // NOLINT: given as text
  [[gnu::always_inline]] MapKey(const char* key) : MapKey(std::string_view(key)) {}          // NOLINT
  [[gnu::always_inline]] MapKey(const std::string& key) : MapKey(std::string_view(key)) {}   // NOLINT

  std::string_view text;
  std::uint64_t prefix;

 private:
  template <class U>
  [[gnu::always_inline]] static U bigEndian(const char* p) {
    U v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  }
  [[gnu::always_inline]] static std::uint64_t prefixOf(std::string_view key) {
    const char* p = key.data();
    const std::size_t n = key.size();
    if (n >= 8) return bigEndian<std::uint64_t>(p);
    if (n >= 4) {
      // Two overlapping words; the overlap holds the same bytes.
      return std::uint64_t{bigEndian<std::uint32_t>(p)} << 32 | std::uint64_t{bigEndian<std::uint32_t>(p + n - 4)}
                                                                    << (8 * (8 - n));
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
    return v;
  }
};

// One map inside an OutMap (or the OutMap itself). Each setter replaces a
// member of the same key, as assigning to a JSON object's member does.
// Keys are the readers' own constants, ASCII with nothing to escape: they
// must outlive the map (setOwnedKey copies one that does not). A MapRef
// stays valid while its map is in the OutMap.
class MapRef {
 public:
  // The value is copied in.
  void set(const MapKey& key, std::string_view value);
  void set(const MapKey& key, const char* value) { set(key, std::string_view(value)); }
  void set(const MapKey& key, std::int64_t value);
  void set(const MapKey& key, int value) { set(key, static_cast<std::int64_t>(value)); }
  void set(const MapKey& key, bool value);
  void set(const MapKey& key, const std::vector<std::string>& list);
  void set(const MapKey& key, std::span<const std::string_view> list);
  void set(const MapKey& key, OutMap map);
  // Any JSON value.
  void setJson(const MapKey& key, const common::json& value);
  void setOwnedKey(std::string key, std::string_view value);
  // The map under key, made empty when absent or not a map.
  MapRef map(const MapKey& key);

  bool contains(const MapKey& key) const;
  void erase(const MapKey& key);
  // The text under key, if there is one; valid until the map next changes.
  std::optional<std::string_view> text(const MapKey& key) const;
  // The map under key, if there is one.
  std::optional<MapRef> mapAt(const MapKey& key) const;
  // The integer under key, or fallback.
  std::int64_t integer(const MapKey& key, std::int64_t fallback) const;

 private:
  friend class OutMap;
  MapRef(OutMap* owner, std::int32_t id) : owner_(owner), id_(id) {}
  OutMap* owner_;
  std::int32_t id_;  // the map's member, or kRoot

  template <class Items>
  void setItems(const MapKey& key, const Items& items);
};

class OutMap {
 public:
  OutMap() = default;
  // A map moved from is empty.
  OutMap(OutMap&& other) noexcept;
  OutMap& operator=(OutMap&& other) noexcept;
  ~OutMap() { release(); }

  // The top-level map's members (see MapRef).
  MapRef root() { return MapRef(this, kRoot); }
  const MapRef root() const { return MapRef(const_cast<OutMap*>(this), kRoot); }
  template <class V>
  void set(const MapKey& key, V&& value) {
    root().set(key, std::forward<V>(value));
  }
  void setJson(const MapKey& key, const common::json& value) { root().setJson(key, value); }
  void setOwnedKey(std::string key, std::string_view value) { root().setOwnedKey(std::move(key), value); }
  MapRef map(const MapKey& key) { return root().map(key); }
  bool contains(const MapKey& key) const { return root().contains(key); }
  void erase(const MapKey& key) { root().erase(key); }
  std::optional<std::string_view> text(const MapKey& key) const { return root().text(key); }
  std::optional<MapRef> mapAt(const MapKey& key) const { return root().mapAt(key); }
  std::int64_t integer(const MapKey& key, std::int64_t fallback) const { return root().integer(key, fallback); }
  // Whether the top-level map has no members.
  bool empty() const { return first_ < 0; }

  // Whether every text and key is valid UTF-8.
  bool validUtf8() const;
  // CompactJson's text of the map: keys in byte order at every depth.
  std::string compactText() const;
  // The same as a tree, for callers that work on trees.
  common::json toJson() const;

 private:
  friend class MapRef;
  static constexpr std::int32_t kRoot = -1;
  static constexpr std::int32_t kNone = -1;  // the end of a chain

  enum class Kind : std::uint8_t { Text, Int, Bool, List, Item, Map, Json };
  struct Member {
    const char* key;       // empty for list items
    std::uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded
    std::int64_t number;   // Int; Bool as 0 or 1; Json: its index in trees_
    std::uint32_t keySize;
    std::int32_t next;     // the next member of its map (in key order) or list
    std::int32_t first;    // List, Map: the first member inside
    std::uint32_t textAt;  // Text, Item, Json (its compact text): in texts_
    std::uint32_t textSize;
    Kind kind;
    bool ownedKey;  // from setOwnedKey: may need escaping

    std::string_view keyView() const { return {key, keySize}; }
  };

  // Every text of the map, each followed by readable bytes so the writer
  // may look at a text a block at a time.
  class Texts {
   public:
    Texts() = default;
    Texts(Texts&& other) noexcept;
    Texts& operator=(Texts&& other) noexcept;
    // Copies s in (s may lie in the buffer itself); returns where it went.
    std::uint32_t add(std::string_view s);
    const char* at(std::uint32_t offset) const { return data_.get() + offset; }
    std::uint32_t size() const { return size_; }
    // Hands the buffer back to the thread's spares.
    void release();

   private:
    // Moves to a buffer with room for s too, and copies s in.
    void grow(std::string_view s);

    std::unique_ptr<char[]> data_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
  };

  std::int32_t& firstOf(std::int32_t map) {
    return map == kRoot ? first_ : members_[static_cast<std::size_t>(map)].first;
  }
  std::int32_t firstOf(std::int32_t map) const {
    return map == kRoot ? first_ : members_[static_cast<std::size_t>(map)].first;
  }
  Member& at(std::int32_t id) { return members_[static_cast<std::size_t>(id)]; }
  const Member& at(std::int32_t id) const { return members_[static_cast<std::size_t>(id)]; }
  std::string_view textOf(const Member& m) const { return {texts_.at(m.textAt), m.textSize}; }

  // Buffers of maps gone, kept for the next maps of the thread: reading a
  // subscription makes and drops one map per link.
  struct Spares;
  static Spares* spares();
  // Hands the buffers back to the thread's spares; the map is left empty.
  void release();

  std::int32_t find(std::int32_t map, const MapKey& key) const;
  // The member for key in map, made new (what a replaced member held is
  // gone) for a value of kind, in its place in key order.
  std::int32_t slot(std::int32_t map, const MapKey& key, Kind kind);
  std::int32_t push(const MapKey& key, Kind kind);
  void reserveMembers();
  // Copies other's members into map (other's top level becomes map's).
  void splice(std::int32_t map, OutMap&& other);

  bool validUtf8(std::int32_t first) const;
  char* write(char* out, std::int32_t first, bool list) const;
  common::json toJson(std::int32_t first, bool list) const;

  std::vector<Member> members_;
  std::int32_t first_ = kNone;  // the top-level map's first member
  Texts texts_;
  // What the written text may take at most (beyond kSlack).
  std::size_t bound_ = 2;
  std::vector<std::shared_ptr<const common::json>> trees_;
  // Keys made at run time (header names), kept where their views point.
  std::vector<std::unique_ptr<std::string>> ownedKeys_;
};

}  // namespace corvane::link
