#pragma once
// The outbound map as the share-link readers write it: a JSON object of
// texts, integers, booleans, text lists and nested maps, written out as
// CompactJson's text without an nlohmann tree in between. Reading tens of
// thousands of links, building and freeing those trees cost more than the
// reading itself, so the readers' own keys are numbered by their byte
// order when the readers are compiled: each map is a set of present key
// numbers and a slot per number, setting a member is a store, and writing
// walks the set in order with each key's text ready. Keys made at run time
// (header names, keys outside the list) go a slower road beside them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::link {

class OutMap;

namespace detail {

// The keys the readers write or look up, in no order. A key missing here
// still works, only slower.
// clang-format off
inline constexpr std::string_view kOutKeyList[] = {
    // Every outbound
    "type", "server", "server_port", "server_ports", "domain_resolver",
    // The protocols' own
    "method", "password", "username", "uuid", "security", "alter_id", "flow", "packet_encoding", "plugin",
    "plugin_opts", "gost", "udp_over_tcp", "enabled", "version", "obfs", "up_mbps", "down_mbps", "auth_str",
    "congestion_control", "udp_relay_mode", "quic", "extra_headers", "disable_sni",
    // TLS
    "tls", "server_name", "insecure", "alpn", "reality", "public_key", "short_id", "utls", "fingerprint",
    // Transport
    "transport", "path", "host", "headers", "Host", "max_early_data", "early_data_header_name", "service_name",
};
// clang-format on
inline constexpr std::size_t kOutKeyCount = std::size(kOutKeyList);
static_assert(kOutKeyCount <= 64, "a map's present keys are one 64-bit set");

consteval std::array<std::string_view, kOutKeyCount> sortedOutKeys() {
  std::array<std::string_view, kOutKeyCount> keys{};
  std::copy(std::begin(kOutKeyList), std::end(kOutKeyList), keys.begin());
  std::sort(keys.begin(), keys.end());
  return keys;
}
// The keys in byte order: a key's rank is its index here.
inline constexpr std::array<std::string_view, kOutKeyCount> kOutKeys = sortedOutKeys();
static_assert(std::adjacent_find(kOutKeys.begin(), kOutKeys.end()) == kOutKeys.end(), "a key listed twice");

inline constexpr std::uint8_t kNoRank = 0xff;

constexpr std::uint8_t outKeyRank(std::string_view key) {
  const auto* at = std::lower_bound(kOutKeys.begin(), kOutKeys.end(), key);
  return at != kOutKeys.end() && *at == key ? static_cast<std::uint8_t>(at - kOutKeys.begin()) : kNoRank;
}

}  // namespace detail

// A member's key with its rank among the readers' keys (detail::kNoRank
// for any other). A string literal is ranked when the reader is compiled.
// Small enough to be passed in two registers.
struct MapKey {
  template <std::size_t N>
  consteval MapKey(const char (&key)[N])  // NOLINT: given as text
      : data(key), size(N - 1), rank(detail::outKeyRank(std::string_view(key, N - 1))) {}
  constexpr MapKey(std::string_view key)  // NOLINT
      : data(key.data()), size(static_cast<std::uint32_t>(key.size())), rank(detail::outKeyRank(key)) {}
  MapKey(const std::string& key) : MapKey(std::string_view(key)) {}  // NOLINT

  std::string_view text() const { return {data, size}; }

  const char* data;
  std::uint32_t size;
  std::uint8_t rank;
};

// One map inside an OutMap (or the OutMap itself). Each setter replaces a
// member of the same key, as assigning to a JSON object's member does.
// Keys are copied when they are not the readers' own. A MapRef stays valid
// while its map is in the OutMap.
class MapRef {
 public:
  // The value is copied in.
  void set(MapKey key, std::string_view value);
  void set(MapKey key, const char* value) { set(key, std::string_view(value)); }
  void set(MapKey key, std::int64_t value);
  void set(MapKey key, int value) { set(key, static_cast<std::int64_t>(value)); }
  void set(MapKey key, bool value);
  void set(MapKey key, const std::vector<std::string>& list);
  void set(MapKey key, std::span<const std::string_view> list);
  void set(MapKey key, OutMap map);
  // Any JSON value.
  void setJson(MapKey key, const common::json& value);
  // A key made at run time, which may need escaping.
  void setOwnedKey(std::string key, std::string_view value);
  // The map under key, made empty when absent or not a map.
  MapRef map(MapKey key);

  bool contains(MapKey key) const;
  void erase(MapKey key);
  // The text under key, if there is one; valid until the map next changes.
  std::optional<std::string_view> text(MapKey key) const;
  // The map under key, if there is one.
  std::optional<MapRef> mapAt(MapKey key) const;
  // The integer under key, or fallback.
  std::int64_t integer(MapKey key, std::int64_t fallback) const;

 private:
  friend class OutMap;
  MapRef(OutMap* owner, std::int32_t node) : owner_(owner), node_(node) {}
  OutMap* owner_;
  std::int32_t node_;  // the map's index among the owner's maps; 0 is the top level

  template <class Items>
  void setItems(MapKey key, const Items& items);
  // The setters' road for what their quick one leaves: a map without
  // storage yet, keys without rank, buffers to grow. Called with the
  // setter's own arguments, so the setter ends in a jump.
  void setSlow(MapKey key, std::string_view value);
  void setSlow(MapKey key, std::int64_t number, bool isBool);
  std::int32_t mapSlow(MapKey key);
  // The same for the lookups.
  bool containsSlow(MapKey key) const;
  std::optional<std::string_view> textSlow(MapKey key) const;
  std::optional<MapRef> mapAtSlow(MapKey key) const;
};

class OutMap {
 public:
  OutMap() = default;
  // A map moved from is empty.
  OutMap(OutMap&& other) noexcept : s_(other.s_) { other.s_ = nullptr; }
  OutMap& operator=(OutMap&& other) noexcept;
  ~OutMap() {
    if (s_ != nullptr) release();
  }

  // A map holding an outbound's type, server and server_port, as every
  // reader starts one: set at once, with one look for room.
  static OutMap outbound(std::string_view type, std::string_view server, std::int64_t port);

  // The top-level map's members (see MapRef).
  MapRef root() { return MapRef(this, 0); }
  const MapRef root() const { return MapRef(const_cast<OutMap*>(this), 0); }
  template <class V>
  void set(MapKey key, V&& value) {
    root().set(key, std::forward<V>(value));
  }
  void setJson(MapKey key, const common::json& value) { root().setJson(key, value); }
  void setOwnedKey(std::string key, std::string_view value) { root().setOwnedKey(std::move(key), value); }
  MapRef map(MapKey key) { return root().map(key); }
  bool contains(MapKey key) const { return root().contains(key); }
  void erase(MapKey key) { root().erase(key); }
  std::optional<std::string_view> text(MapKey key) const { return root().text(key); }
  std::optional<MapRef> mapAt(MapKey key) const { return root().mapAt(key); }
  std::int64_t integer(MapKey key, std::int64_t fallback) const { return root().integer(key, fallback); }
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
  // The members, maps and texts, kept for the thread's next map when this
  // one goes: reading a subscription makes and drops one map per link.
  struct Storage;
  // Made (or taken from the thread's spares) on first use.
  Storage& storage() { return s_ != nullptr ? *s_ : acquire(); }
  Storage& acquire();
  // Hands the storage back to the thread's spares; the map is left empty.
  void release() noexcept;

  Storage* s_ = nullptr;
};

}  // namespace corvane::link
