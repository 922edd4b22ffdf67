#pragma once
// Reading steps shared by the share-link readers and the Clash conversion:
// base64, URL, host and port parsing, query values, and the "tls" and
// "transport" maps of an outbound.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "link/out_map.h"

namespace corvane::link {

// The query keys the readers look up. Values notes where each first occurs
// as it reads a query, so looking one up (and each of its aliases) takes no
// search through the pairs.
// clang-format off
inline constexpr std::string_view kQueryKeys[] = {
    // TLS
    "sni", "peer", "servername", "serverName", "server_name",
    "allowInsecure", "insecure", "allow_insecure", "skip-cert-verify",
    "alpn", "fp", "fingerprint", "client-fingerprint",
    "pinSHA256", "pinsha256", "pin-sha256", "pinnedPeerCertSha256", "pcs",
    "pbk", "publicKey", "public-key", "public_key", "sid", "shortId", "short-id", "short_id",
    // Transport
    "type", "network", "net", "host", "path", "serviceName", "service_name", "service-name", "headerType",
    "security",
    // The readers' own
    "encryption", "flow", "packetEncoding", "packet_encoding", "plugin", "uot", "mport", "ports", "obfs",
    "obfs-password", "obfs_password", "obfsParam", "upmbps", "downmbps", "up", "down", "protocol",
    "auth", "auth_str", "auth-str", "disable_sni", "congestion_control", "congestion-control",
    "udp_relay_mode", "udp-relay-mode", "extra-headers",
};
// clang-format on
inline constexpr std::size_t kQueryKeyCount = std::size(kQueryKeys);

// One of kQueryKeys, written "sni"_key.
struct QueryKey {
  std::uint8_t id;
};
namespace detail {
// Not constexpr: a name missing from kQueryKeys fails to compile.
void unknownQueryKey();
}  // namespace detail
consteval QueryKey operator""_key(const char* name, std::size_t size) {
  for (std::size_t i = 0; i < kQueryKeyCount; ++i) {
    if (kQueryKeys[i] == std::string_view(name, size)) return QueryKey{static_cast<std::uint8_t>(i)};
  }
  detail::unknownQueryKey();
  return QueryKey{0};
}

// Several of kQueryKeys, written {"sni"_key, "peer"_key}: the aliases of
// one setting, in the order they are looked up, with the set of them made
// at compile time so that a query lacking all of them is told in one test.
struct QueryKeys {
  static constexpr std::size_t kMax = 8;
  std::uint64_t mask = 0;
  std::array<std::uint8_t, kMax> ids{};
  std::uint8_t count = 0;
  consteval QueryKeys() = default;
  consteval QueryKeys(std::initializer_list<QueryKey> keys) {
    if (keys.size() > kMax) detail::unknownQueryKey();
    for (QueryKey key : keys) {
      mask |= std::uint64_t{1} << key.id;
      ids[count++] = key.id;
    }
  }
};
static_assert(kQueryKeyCount <= 64, "the known query keys are a 64-bit set");

// Query values of a link in the order written, as views into the raw
// query or, for pairs that needed decoding, into room the Values holds.
// Keys are case-sensitive; get() gives the first occurrence, form-decoded
// and not trimmed ("" when absent). Reading a subscription makes one per
// link: nothing of the query is copied unless it must be decoded, and the
// usual query takes no allocation.
class Values {
 public:
  struct Pair {
    std::string_view first;
    std::string_view second;
  };
  // The pairs in the order written: those of nearly every query in place.
  class PairList {
   public:
    PairList() {}  // the room is written before it is read
    PairList(PairList&& other) noexcept { take(other); }
    PairList& operator=(PairList&& other) noexcept {
      if (this != &other) take(other);
      return *this;
    }
    ~PairList() {}
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Pair* data() const { return size_ <= kInline ? room_ : more_.data(); }
    const Pair* begin() const { return data(); }
    const Pair* end() const { return data() + size_; }
    const Pair& operator[](std::size_t i) const { return data()[i]; }
    void push_back(const Pair& pair) {
      if (size_ < kInline) {
        std::construct_at(room_ + size_++, pair);
        return;
      }
      if (size_ == kInline) more_.assign(room_, room_ + kInline);
      more_.push_back(pair);
      ++size_;
    }

   private:
    friend class Values;
    static constexpr std::size_t kInline = 16;
    Pair* data() { return size_ <= kInline ? room_ : more_.data(); }
    void take(PairList& other) {
      size_ = other.size_;
      more_ = std::move(other.more_);
      if (size_ <= kInline) std::uninitialized_copy_n(other.room_, size_, room_);
      other.size_ = 0;
      other.more_.clear();
    }
    union {
      Pair room_[kInline];
    };
    std::vector<Pair> more_;
    std::size_t size_ = 0;
  };

  Values() {}  // first_ is written before it is read
  Values(Values&& other) noexcept;
  Values& operator=(Values&&) = delete;

  PairList pairs;
  std::optional<common::Error> error;

  std::string_view get(std::string_view key) const;
  std::string_view get(QueryKey key) const {
    const Pair* p = find(key);
    return p ? p->second : std::string_view();
  }
  // The first pair of key, if any.
  const Pair* find(QueryKey key) const {
    if ((present_ & (std::uint64_t{1} << key.id)) == 0) return nullptr;
    const std::uint8_t at = first_[key.id];
    return at == kFarAway ? findFar(key) : &pairs[at];
  }
  // Whether any of keys occurs.
  bool hasAny(const QueryKeys& keys) const { return (present_ & keys.mask) != 0; }
  bool has(std::string_view key) const;
  // A pair of texts the caller keeps alive while the Values is in use.
  void add(std::string_view key, std::string_view value);
  // Keeps text made from a value as long as the Values lives.
  std::string_view keep(std::string text) const;

 private:
  friend void parseValuesInto(std::string_view rawQuery, Values& values);
  static constexpr std::uint8_t kFarAway = 255;
  // Room for the decoded pairs of the usual query, in place.
  static constexpr std::size_t kInlineRoom = 192;
  // Notes the pair just added, by its key or its key's place in
  // kQueryKeys (-1 for none).
  void note(std::string_view key);
  void noteId(int id) {
    if (id < 0) return;
    const std::uint64_t bit = std::uint64_t{1} << id;
    if ((present_ & bit) != 0) return;
    present_ |= bit;
    const std::size_t at = pairs.size() - 1;
    first_[static_cast<std::size_t>(id)] = at < kFarAway ? static_cast<std::uint8_t>(at) : kFarAway;
  }
  const Pair* findFar(QueryKey key) const;
  // The known keys that occur, by their place in kQueryKeys.
  std::uint64_t present_ = 0;
  // Where each present one of kQueryKeys first occurs: its pair's index,
  // kFarAway when too far down the list to note (then searched).
  std::array<std::uint8_t, kQueryKeyCount> first_;
  // Where decoded pairs are written: inlineRoom_ or decoded_.
  char inlineRoom_[kInlineRoom];
  std::unique_ptr<char[]> decoded_;
  mutable std::vector<std::unique_ptr<const std::string>> made_;
};

// Form-decodes a raw query ("+" is a space). Unlike a strict web query
// reader, a raw ";" stays part of the value: plugin options of ss links are
// written as "plugin=name;opt=v". Pairs that fail to decode are skipped and
// the first failure is kept in error. The pairs point into rawQuery, which
// must outlive the Values.
Values parseValues(std::string_view rawQuery);
// The same into values, as default-constructed: a reader that holds its
// Values in place fills it without a move.
void parseValuesInto(std::string_view rawQuery, Values& values);

// Trims, removes CR, LF and spaces, then decodes with the standard padded,
// standard unpadded, URL-safe padded and URL-safe unpadded alphabets in
// that order; the first that takes the whole text wins.
[[nodiscard]] common::Result<std::string> decodeBase64(std::string_view text);

// Removes "%20", spaces and tabs from the host part of the authority (the
// part behind its last "@"); the rest of the link stays as it is.
std::string cleanHost(std::string_view link);
// Whether cleanHost would change the link.
bool hostNeedsCleaning(std::string_view link);
// The same for a link whose first "://" is at sep (npos when none).
bool hostNeedsCleaning(std::string_view link, std::size_t sep);

struct ServerAddr;

// A link's URL as the readers use it: views into the link or, when the
// link needed the generic parser or cleaning, into the parts it keeps.
// Built in place and never copied or moved, so the views stay valid.
class LinkUrl {
 public:
  LinkUrl() = default;
  LinkUrl(const LinkUrl&) = delete;
  LinkUrl& operator=(const LinkUrl&) = delete;

  std::string scheme;  // lower-cased
  bool hasUser = false;
  bool hasPassword = false;
  std::string_view username;  // decoded
  std::string_view password;  // decoded
  std::string_view host;      // host or host:port, brackets kept for IPv6
  std::string_view path;      // decoded
  std::string_view rawQuery;
  std::string_view name;  // the fragment, percent-decoded and trimmed

  // Host without port and brackets, and the port ("" when absent).
  std::pair<std::string_view, std::string_view> hostAndPort() const {
    return plain_ ? std::pair(plainHostname_, plainPort_) : common::splitUrlHostPort(host);
  }
  std::string_view hostname() const { return hostAndPort().first; }
  std::string_view port() const { return hostAndPort().second; }

 private:
  friend common::Status parseURL(std::string_view link, LinkUrl& out, bool hostClean);
  friend common::Status parseRawURL(std::string_view raw, LinkUrl& out);
  friend bool parsePlainUrl(std::string_view raw, LinkUrl& out, bool anyQuery);
  // Takes the generic parser's result, which the views then point into.
  void adopt(common::Url url);
  // The split of host, when parsePlainUrl read the link: it has found it
  // already.
  bool plain_ = false;
  std::string_view plainHostname_;
  std::string_view plainPort_;
  // The port's value when parsePlainUrl read it as a valid one (1 to
  // 65535), else 0: hostPort then takes it without reading it again.
  int plainPortValue_ = 0;
  friend common::Result<ServerAddr> hostPort(const LinkUrl& url);
  friend common::Result<ServerAddr> hostPortFromText(const LinkUrl& url);
  std::string name_;
  std::string cleaned_;
  // Only links of another shape have one: most never make its texts.
  std::optional<common::Url> parsed_;
};
// The link cut at its first "#" (the name) and the rest parsed as a URL;
// when that fails, the part before the first "?" is parsed and the rest
// taken as the raw query. out is as default-constructed; the link must
// outlive it. hostClean: the caller found nothing for cleanHost to remove
// in the link (then a part of it has nothing either).
[[nodiscard]] common::Status parseURL(std::string_view link, LinkUrl& out, bool hostClean = false);
// A URL read as common::parseUrl reads it (with its error), without a name,
// cleaning or a second try.
[[nodiscard]] common::Status parseRawURL(std::string_view raw, LinkUrl& out);
// Whether the link has the plain shape of nearly every share link, which
// is read here as common::parseUrl would read it:
// "scheme://[user[:password]@]host[:port]", then "/" or nothing, then a
// query; no escape in the user info, a host name of letters, digits, dots
// and dashes, no fragment. Then out (as default-constructed) holds its
// parts; any other link is left to the generic parser. anyQuery: the
// caller takes a query the generic parser refuses (for a control byte) as
// written after the rest, as parseURL does: then it is not looked at.
bool parsePlainUrl(std::string_view raw, LinkUrl& out, bool anyQuery = false);

// A text lower-cased as common::toLower does it, on the stack when it is
// short ASCII, as nearly every scheme, network or security name is.
class Lowered {
 public:
  explicit Lowered(std::string_view text) {
    if (text.size() <= sizeof small_ && common::isAscii(text)) {
      for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        small_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      view_ = std::string_view(small_, text.size());
    } else {
      spill_ = common::toLower(text);
      view_ = spill_;
    }
  }
  Lowered(const Lowered&) = delete;
  Lowered& operator=(const Lowered&) = delete;
  std::string_view view() const { return view_; }

 private:
  char small_[16];
  std::string spill_;
  std::string_view view_;
};

// The first non-empty trimmed first value among the alias keys; a value
// written as a Markdown link gives the bracketed text.
std::string_view queryPresent(const Values& values, const QueryKeys& keys);
inline std::string_view query(const Values& values, const QueryKeys& keys) {
  // Most alias lists have none of their keys in a link.
  return values.hasAny(keys) ? queryPresent(values, keys) : std::string_view();
}

// s percent-decoded into out as common::pathUnescape decodes it, without a
// result to move; false (out emptied) for a malformed escape.
bool pathUnescapeInto(std::string_view s, std::string& out);

// A decimal port from 1 to 65535.
[[nodiscard]] common::Result<int> parsePort(std::string_view text);

struct ServerAddr {
  std::string_view host;  // without brackets
  int port = 0;
};
// The slow path of hostPort, for any port text.
[[nodiscard]] common::Result<ServerAddr> hostPortFromText(const LinkUrl& url);
[[nodiscard]] inline common::Result<ServerAddr> hostPort(const LinkUrl& url) {
  // A plain link's valid port was read with its digits.
  if (url.plain_ && url.plainPortValue_ != 0) return ServerAddr{url.plainHostname_, url.plainPortValue_};
  return hostPortFromText(url);
}

// "1", "true" or "yes", trimmed and without regard to case.
bool truthy(std::string_view text);
// Split at ",", items trimmed, empty items dropped.
std::vector<std::string> splitList(std::string_view text);
// The items of splitList in turn, as views into text, while f(item) says
// to go on.
template <class F>
void forEachListItem(std::string_view text, F f) {
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = common::trimSpace(text.substr(0, comma));
    if (!item.empty() && !f(item)) return;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}
// splitList's first item; "" when there is none.
std::string_view firstListItem(std::string_view text);
// Sets key of map to splitList(text) as a text list, unless that has no
// item; without a vector of strings, as a reader sets one per link.
void putList(MapRef map, const MapKey& key, std::string_view text);
// The same with each item as make(item) gives it (a view that lasts until
// the list is set).
template <class Make>
void putListOf(MapRef map, const MapKey& key, std::string_view text, Make make) {
  // Room for the items of nearly every list.
  constexpr std::size_t kInline = 8;
  std::array<std::string_view, kInline> inlineItems;
  std::vector<std::string_view> moreItems;
  std::size_t n = 0;
  forEachListItem(text, [&](std::string_view item) {
    const std::string_view made = make(item);
    if (n < kInline) {
      inlineItems[n] = made;
    } else {
      if (moreItems.empty()) moreItems.assign(inlineItems.begin(), inlineItems.end());
      moreItems.push_back(made);
    }
    ++n;
    return true;
  });
  if (n == 0) return;
  map.set(key, n <= kInline ? std::span<const std::string_view>(inlineItems.data(), n)
                            : std::span<const std::string_view>(moreItems));
}
// A SHA-256 certificate fingerprint in hexadecimal, colons allowed.
bool isCertHash(std::string_view text);

// A value as query() gives it: trimmed, a Markdown link's text taken out
// (kept by keeper).
std::string_view queryValue(std::string_view value, const Values& keeper);

// What a link says of TLS, each text as query() gives it.
struct TlsQuery {
  std::string_view serverName;  // "": the host, unless it is an address
  std::string_view alpn;        // a list, as written
  std::string_view fingerprint;
  std::string_view publicKey;  // Reality
  std::string_view shortId;
  bool insecure = false;
  bool pinned = false;  // a certificate hash is given, as the fingerprint or apart
};
// The "tls" map of outbound, replacing one there.
MapRef putTLS(OutMap& outbound, const TlsQuery& q, std::string_view host);
// The same from the TLS query keys of a link.
MapRef putTLS(OutMap& outbound, const Values& values, std::string_view host);

// Sets the "transport" map of outbound (none for plain TCP), or gives an
// error for transports the core lacks and leaves outbound as it was.
[[nodiscard]] common::Status putTransport(OutMap& outbound, std::string_view network, std::string_view host,
                                          std::string_view path, std::string_view serviceName,
                                          std::string_view headerType);
// The same map as a tree; nothing for plain TCP.
[[nodiscard]] common::Result<std::optional<common::json>> buildTransport(std::string_view network,
                                                                         std::string_view host, std::string_view path,
                                                                         std::string_view serviceName,
                                                                         std::string_view headerType);

struct EarlyData {
  std::string path;
  std::int64_t size = 0;  // 0 when the path asks for no early data
};
// Takes the "ed" parameter out of a WebSocket path.
EarlyData splitEarlyData(std::string_view path);

// Sets "transport" and, when the query asks for TLS (or tlsByDefault and
// the query does not refuse it), "tls" of the outbound.
[[nodiscard]] common::Status applyStreamQuery(OutMap& outbound, const Values& values, std::string_view host,
                                              bool tlsByDefault);

}  // namespace corvane::link
