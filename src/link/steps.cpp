#include "link/steps.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/format.h"
#include "common/ip.h"
#include "common/text.h"
#include "common/utf8.h"
#include "i18n/i18n.h"
#include "link/outbound.h"

namespace corvane::link {

using common::json;
using i18n::T;

namespace {

// kQueryKeys by a hash of their text, with no two in one slot: a key read
// from a link is hashed and compared with at most one name. The multiplier
// is searched for when the table is made.
constexpr std::size_t kKeySlots = 512;
constexpr std::size_t keySlot(std::string_view key, std::uint32_t mul) {
  std::uint32_t h = 0;
  for (char c : key) h = h * mul + static_cast<unsigned char>(c);
  return (h + (h >> 11)) & (kKeySlots - 1);
}
struct KeyTable {
  std::uint32_t mul = 0;
  std::array<std::uint8_t, kKeySlots> slots{};  // a key's place in kQueryKeys + 1; 0 for none
};
constexpr KeyTable kKeyTable = [] {
  for (std::uint32_t mul = 3; mul < 100000; mul += 2) {
    KeyTable t;
    t.mul = mul;
    bool apart = true;
    for (std::size_t i = 0; i < kQueryKeyCount && apart; ++i) {
      std::uint8_t& slot = t.slots[keySlot(kQueryKeys[i], mul)];
      apart = slot == 0;
      slot = static_cast<std::uint8_t>(i + 1);
    }
    if (apart) return t;
  }
  return KeyTable{};
}();
static_assert(kKeyTable.mul != 0, "no multiplier keeps the query keys apart");
static_assert(kQueryKeyCount < 255);
constexpr std::size_t kLongestQueryKey = [] {
  std::size_t n = 0;
  for (std::string_view k : kQueryKeys) n = std::max(n, k.size());
  return n;
}();

// The key's place in kQueryKeys, or -1.
int queryKeyId(std::string_view key) {
  if (key.size() > kLongestQueryKey) return -1;
  const std::uint8_t slot = kKeyTable.slots[keySlot(key, kKeyTable.mul)];
  if (slot == 0 || kQueryKeys[slot - 1] != key) return -1;
  return slot - 1;
}

}  // namespace

void Values::note(std::string_view key) {
  const int id = queryKeyId(key);
  if (id < 0 || first_[static_cast<std::size_t>(id)] != 0) return;
  first_[static_cast<std::size_t>(id)] = pairs.size() < kFarAway ? static_cast<std::uint8_t>(pairs.size()) : kFarAway;
}

const Values::Pair* Values::findFar(QueryKey key) const {
  const std::string_view name = kQueryKeys[key.id];
  for (const Pair& p : pairs) {
    if (p.first == name) return &p;
  }
  return nullptr;
}

void Values::add(std::string_view key, std::string_view value) {
  pairs.push_back({key, value});
  note(key);
}

Values parseValues(std::string_view raw) {
  Values values;
  if (raw.empty()) return values;
  // Room for the pairs of nearly every link.
  values.pairs.reserve(16);
  // Decoding never lengthens a text: room for the whole query holds every
  // decoded pair, so views into it stay put.
  char* room = nullptr;
  auto decoded = [&](std::string text) {
    if (!room) {
      values.decoded_ = std::make_unique_for_overwrite<char[]>(raw.size());
      room = values.decoded_.get();
    }
    std::memcpy(room, text.data(), text.size());
    std::string_view view(room, text.size());
    room += text.size();
    return view;
  };
  // Where the next "%" or "+" lies: most pairs have nothing to decode, and
  // the search runs over the text at once rather than a byte at a time.
  auto nextEscape = [&](std::size_t from) { return std::min(raw.find('%', from), raw.find('+', from)); };
  std::size_t escape = nextEscape(0);
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = std::min(raw.find('&', start), raw.size());
    const std::string_view part = raw.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    std::string_view k = part;
    std::string_view v;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    if (escape >= end) {
      values.add(k, v);
      continue;
    }
    escape = nextEscape(end);
    auto key = common::queryUnescape(k);
    if (!key) {
      if (!values.error) values.error = key.error();
      continue;
    }
    auto value = common::queryUnescape(v);
    if (!value) {
      if (!values.error) values.error = value.error();
      continue;
    }
    const std::string_view keyView = decoded(std::move(*key));
    values.add(keyView, decoded(std::move(*value)));
  }
  return values;
}

std::string_view Values::get(std::string_view key) const {
  for (const Pair& p : pairs) {
    if (p.first == key) return p.second;
  }
  return {};
}

bool Values::has(std::string_view key) const {
  return std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.first == key; });
}

std::string_view Values::keep(std::string text) const {
  made_.push_back(std::make_unique<const std::string>(std::move(text)));
  return *made_.back();
}

common::Result<std::string> decodeBase64(std::string_view text) {
  auto decoded = common::base64::decodeAnyEncoding(common::trimSpace(text));
  if (!decoded) return common::fail(T("base64 解码失败"));
  return std::move(*decoded);
}

namespace {

// Sixteen bytes compared at once: GCC and Clang vector code, which every
// x86-64 runs. A whole link is looked at this way for every link read.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Whether any lane of a comparison's result is set.
template <class Lanes>
bool anyLane(const Lanes& lanes) {
  std::uint64_t halves[2];
  static_assert(sizeof lanes == sizeof halves);
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Whether the authority starting at start holds a blank, a tab or a "%":
// without one it has nothing to clean, as nearly every link.
bool authorityMayNeedCleaning(std::string_view link, std::size_t start) {
  const char* p = link.data();
  std::size_t i = start;
  for (; i + sizeof(Bytes16) <= link.size(); i += sizeof(Bytes16)) {
    const Bytes16 v = load16(p + i);
    // A block where the authority ends is finished a byte at a time.
    if (anyLane((v == '/') | (v == '?') | (v == '#'))) break;
    if (anyLane((v == ' ') | (v == '\t') | (v == '%'))) return true;
  }
  for (; i < link.size(); ++i) {
    const char c = p[i];
    if (c == '/' || c == '?' || c == '#') return false;
    if (c == ' ' || c == '\t' || c == '%') return true;
  }
  return false;
}

// Where the host part of the authority begins and ends; nothing when the
// link has no "://".
struct HostSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<HostSpan> hostSpan(std::string_view link) {
  auto sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t start = sep + 3;
  // find_first_of("/?#") would look every byte up in the set.
  const std::size_t end = std::min({link.find('/', start), link.find('?', start), link.find('#', start), link.size()});
  std::string_view authority = link.substr(start, end - start);
  std::size_t hostStart = start;
  // The last "@", found forwards: rfind would step back a byte at a time
  // over a whole vmess payload, which has none.
  for (auto at = authority.find('@'); at != std::string_view::npos; at = authority.find('@', at + 1)) {
    hostStart = start + at + 1;
  }
  return HostSpan{hostStart, end};
}

}  // namespace

bool hostNeedsCleaning(std::string_view link) {
  // What counts is a blank or "%20" after the authority's last "@". Each
  // search runs over the text at once; nearly every link has neither.
  if (auto sep = link.find("://"); sep == std::string_view::npos || !authorityMayNeedCleaning(link, sep + 3)) {
    return false;
  }
  auto span = hostSpan(link);
  if (!span) return false;
  const std::string_view host = link.substr(span->start, span->end - span->start);
  return host.find(' ') != std::string_view::npos || host.find('\t') != std::string_view::npos ||
         host.find("%20") != std::string_view::npos;
}

std::string cleanHost(std::string_view link) {
  auto span = hostSpan(link);
  // Nearly every link has nothing to remove.
  if (!span || !hostNeedsCleaning(link)) return std::string(link);
  const std::size_t hostStart = span->start;
  const std::size_t end = span->end;

  std::string out(link.substr(0, hostStart));
  out.reserve(link.size());
  for (std::size_t i = hostStart; i < end;) {
    if (link[i] == ' ' || link[i] == '\t') {
      ++i;
    } else if (link.substr(i, 3) == "%20" && i + 3 <= end) {
      i += 3;
    } else {
      out.push_back(link[i++]);
    }
  }
  out.append(link.substr(end));
  return out;
}

namespace {

constexpr bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes the generic parser keeps as they are in user info (no escape, no
// ':' or '@', which the reading below treats on its own).
constexpr std::array<bool, 256> kPlainUserBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = asciiAlnum(static_cast<char>(c));
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=")) t[c] = true;
  return t;
}();

bool plainScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return asciiAlnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Whether s holds a control byte (below 0x20 or 0x7f) or a "#".
bool hasControlByteOrHash(std::string_view s) {
  const char* p = s.data();
  std::size_t i = 0;
  for (; i + sizeof(Bytes16) <= s.size(); i += sizeof(Bytes16)) {
    const Bytes16 v = load16(p + i);
    if (anyLane((v < 0x20) | (v == 0x7f) | (v == '#'))) return true;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f || c == '#') return true;
  }
  return false;
}

}  // namespace

bool parsePlainUrl(std::string_view raw, LinkUrl& url) {
  const auto sep = raw.find("://");
  if (sep == std::string_view::npos || !plainScheme(raw.substr(0, sep))) return false;
  if (hasControlByteOrHash(raw)) return false;
  std::string_view rest = raw.substr(sep + 3);
  std::string_view rawQuery;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    // A bare "?" at the end sets forceQuery: left to the generic parser.
    if (rawQuery.empty()) return false;
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
    // Any other path may need its escaped form kept.
    if (path != "/") return false;
  }

  std::string_view host = authority;
  std::optional<std::string_view> userInfo;
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    userInfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    // A second ':' is part of the password; a second '@' or an escape is
    // left to the generic parser.
    if (!std::all_of(userInfo->begin(), userInfo->end(),
                     [](char c) { return c == ':' || kPlainUserBytes[static_cast<unsigned char>(c)]; })) {
      return false;
    }
  }
  // A host name of letters, digits, dots and dashes, and an optional port.
  const auto colon = host.rfind(':');
  const std::string_view name = host.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return asciiAlnum(c) || c == '.' || c == '-'; }) ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }

  if (userInfo) {
    url.hasUser = true;
    const auto userColon = userInfo->find(':');
    url.username = userInfo->substr(0, userColon);
    if (userColon != std::string_view::npos) {
      url.password = userInfo->substr(userColon + 1);
      url.hasPassword = true;
    }
  }
  url.scheme.resize(sep);
  std::transform(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(sep), url.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
  url.host = host;
  url.path = path;
  url.rawQuery = rawQuery;
  return true;
}

common::Status parseURL(std::string_view link, LinkUrl& out, bool hostClean) {
  std::string_view s = common::trimSpace(link);
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    std::string_view frag = s.substr(hash + 1);
    s = s.substr(0, hash);
    // Without an escape the name is the fragment as written.
    if (frag.find('%') != std::string_view::npos) {
      if (auto decoded = common::pathUnescape(frag)) {
        out.name_ = std::move(*decoded);
        frag = out.name_;
      }
    }
    out.name = common::trimSpace(frag);
  }
  std::string_view cleaned = s;
  if (!hostClean && hostNeedsCleaning(s)) {
    out.cleaned_ = cleanHost(s);
    cleaned = out.cleaned_;
  }
  if (parsePlainUrl(cleaned, out)) return common::ok();
  auto parsed = common::parseUrl(cleaned);
  if (!parsed) {
    auto q = cleaned.find('?');
    auto head = q == std::string_view::npos ? parsed : common::parseUrl(cleaned.substr(0, q));
    if (!head) return common::fail(common::errorf(T("链接格式错误: %w"), parsed.error()));
    head->rawQuery = std::string(cleaned.substr(q + 1));
    parsed = std::move(head);
  }
  out.adopt(std::move(*parsed));
  return common::ok();
}

common::Status parseRawURL(std::string_view raw, LinkUrl& out) {
  if (parsePlainUrl(raw, out)) return common::ok();
  auto parsed = common::parseUrl(raw);
  if (!parsed) return common::fail(parsed.error());
  out.adopt(std::move(*parsed));
  return common::ok();
}

void LinkUrl::adopt(common::Url url) {
  parsed_ = std::move(url);
  scheme = parsed_.scheme;
  if (parsed_.user) {
    hasUser = true;
    hasPassword = parsed_.user->hasPassword;
    username = parsed_.user->username;
    password = parsed_.user->password;
  }
  host = parsed_.host;
  path = parsed_.path;
  rawQuery = parsed_.rawQuery;
}

namespace {

// A value written as a Markdown link gives the bracketed text; a text
// made anew is kept by values.
std::string_view markdownText(std::string_view value, const Values& values) {
  // Cheap test first: most values are no Markdown link.
  if (value.size() > 3 && value.front() == '[' && value.back() == ')') {
    // RE2 lets no character class take a byte of invalid UTF-8; read such a
    // byte as U+FFFD, as the node boundary does anyway.
    if (!common::validUtf8(value)) value = values.keep(common::sanitizeUtf8(value));
    if (auto m = markdownLinkPattern().findSubmatch(value); m && m->size() > 1) return values.keep((*m)[1]);
  }
  return value;
}

}  // namespace

std::string_view query(const Values& values, std::initializer_list<QueryKey> keys) {
  for (QueryKey key : keys) {
    const Values::Pair* p = values.find(key);
    if (!p) continue;
    if (std::string_view t = common::trimSpace(p->second); !t.empty()) return markdownText(t, values);
  }
  return {};
}

common::Result<int> parsePort(std::string_view text) {
  auto n = common::atoi(common::trimSpace(text));
  if (!n.ok() || n.value < 1 || n.value > 65535) {
    return common::fail(common::sprintf(T("无效端口: %s"), text));
  }
  return static_cast<int>(n.value);
}

common::Result<ServerAddr> hostPort(const LinkUrl& url) {
  ServerAddr addr;
  const auto [host, portText] = common::splitUrlHostPort(url.host);
  addr.host = host;
  if (addr.host.empty()) return common::fail(T("缺少服务器地址"));
  auto port = parsePort(portText);
  if (!port) return common::fail(port.error());
  addr.port = *port;
  return addr;
}

bool truthy(std::string_view text) {
  // No other letter lower-cases to one of these words' letters.
  const std::string_view t = common::trimSpace(text);
  return t == "1" || common::equalFoldAscii(t, "true") || common::equalFoldAscii(t, "yes");
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  forEachListItem(text, [&](std::string_view item) {
    items.emplace_back(item);
    return true;
  });
  return items;
}

void putList(MapRef map, const MapKey& key, std::string_view text) {
  putListOf(map, key, text, [](std::string_view item) { return item; });
}

std::string_view firstListItem(std::string_view text) {
  std::string_view first;
  forEachListItem(text, [&](std::string_view item) {
    first = item;
    return false;
  });
  return first;
}

bool isCertHash(std::string_view text) {
  std::size_t digits = 0;
  for (char c : common::trimSpace(text)) {
    if (c == ':') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    ++digits;
  }
  return digits == 64;
}

namespace {

// Whether the host is an IP address. IPv4 takes only digits and dots and
// IPv6 has a colon, so a host name is told apart without building the
// address parser's error.
bool isAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return static_cast<bool>(common::parseAddr(host));
  for (char c : host) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return static_cast<bool>(common::parseAddr(host));
}

}  // namespace

namespace {

std::string_view sniQuery(const Values& values) {
  return query(values, {"sni"_key, "peer"_key, "servername"_key, "serverName"_key, "server_name"_key});
}

// The TLS keys of a query, with the server name already read.
TlsQuery tlsQuery(const Values& values, std::string_view sni) {
  TlsQuery q;
  q.serverName = sni;
  q.alpn = values.get("alpn"_key);
  q.insecure =
      truthy(query(values, {"allowInsecure"_key, "insecure"_key, "allow_insecure"_key, "skip-cert-verify"_key}));
  q.fingerprint = query(values, {"fp"_key, "fingerprint"_key, "client-fingerprint"_key});
  q.pinned = isCertHash(q.fingerprint) || isCertHash(query(values, {"pinSHA256"_key, "pinsha256"_key, "pin-sha256"_key,
                                                                    "pinnedPeerCertSha256"_key, "pcs"_key}));
  q.publicKey = query(values, {"pbk"_key, "publicKey"_key, "public-key"_key, "public_key"_key});
  if (!q.publicKey.empty()) q.shortId = query(values, {"sid"_key, "shortId"_key, "short-id"_key, "short_id"_key});
  return q;
}

}  // namespace

std::string_view queryValue(std::string_view value, const Values& keeper) {
  const std::string_view t = common::trimSpace(value);
  return t.empty() ? t : markdownText(t, keeper);
}

MapRef putTLS(OutMap& outbound, const TlsQuery& q, std::string_view host) {
  // Written in place: moving a finished map into the outbound would copy it.
  outbound.erase("tls");
  MapRef tls = outbound.map("tls");
  tls.set("enabled", true);
  if (!q.serverName.empty()) {
    tls.set("server_name", q.serverName);
  } else if (!host.empty() && !isAddress(host)) {
    tls.set("server_name", host);
  }
  putList(tls, "alpn", q.alpn);

  std::string_view fp = q.fingerprint;
  bool insecure = q.insecure;
  if (q.pinned) {
    // A pinned certificate is checked by hash, not by the usual chain.
    insecure = true;
    if (isCertHash(fp)) fp = {};
  }
  if (insecure) tls.set("insecure", true);

  if (!q.publicKey.empty()) {
    MapRef reality = tls.map("reality");
    reality.set("enabled", true);
    reality.set("public_key", q.publicKey);
    if (!q.shortId.empty()) reality.set("short_id", q.shortId);
    if (fp.empty()) fp = "chrome";
  }
  if (!fp.empty() && fp != "none") {
    MapRef utls = tls.map("utls");
    utls.set("enabled", true);
    utls.set("fingerprint", fp);
  }
  return tls;
}

MapRef putTLS(OutMap& outbound, const Values& values, std::string_view host) {
  return putTLS(outbound, tlsQuery(values, sniQuery(values)), host);
}

namespace {

// A text lower-cased as common::toLower does it, on the stack when it is
// short ASCII, as nearly every network or security name is.
class Lowered {
 public:
  explicit Lowered(std::string_view text) {
    if (text.size() <= sizeof small_ && common::isAscii(text)) {
      std::transform(text.begin(), text.end(), small_,
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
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

enum class Network { PlainTcp, Http, Ws, Grpc, Quic, HttpUpgrade, Kcp, XHttp, Other };

// A lower-cased network name's kind.
Network networkOf(std::string_view net) {
  static constexpr std::pair<std::string_view, Network> kNames[] = {
      {"", Network::PlainTcp},   {"tcp", Network::PlainTcp},    {"raw", Network::PlainTcp},
      {"ws", Network::Ws},       {"websocket", Network::Ws},    {"grpc", Network::Grpc},
      {"http", Network::Http},   {"h2", Network::Http},         {"httpupgrade", Network::HttpUpgrade},
      {"quic", Network::Quic},   {"kcp", Network::Kcp},         {"mkcp", Network::Kcp},
      {"xhttp", Network::XHttp}, {"splithttp", Network::XHttp},
  };
  for (const auto& [name, kind] : kNames) {
    if (name.size() == net.size() && std::equal(name.begin(), name.end(), net.begin())) return kind;
  }
  return Network::Other;
}

}  // namespace

common::Status putTransport(OutMap& outbound, std::string_view network, std::string_view host, std::string_view path,
                            std::string_view serviceName, std::string_view headerType) {
  const Lowered lowered(network);
  const Network kind = networkOf(lowered.view());
  const bool plainTcp = kind == Network::PlainTcp;
  // Plain TCP without an HTTP header, the most common, needs no map at all.
  if (plainTcp && headerType != "http") return common::ok();
  if (kind == Network::Kcp) return common::fail(T("mKCP 是 Xray 专有的传输方式，sing-box 内核不支持"));
  if (kind == Network::XHttp) {
    return common::fail(
        T("XHTTP 是 Xray 专有的传输方式，sing-box 内核不支持，请在服务端改用 TCP / WS / gRPC / HTTPUpgrade"));
  }
  if (kind == Network::Other) {
    // The network comes from the link as written: show it as valid UTF-8.
    return common::fail(common::sprintf(T("sing-box 不支持传输方式 %s"), common::sanitizeUtf8(network)));
  }
  const bool http = plainTcp || kind == Network::Http;
  const bool ws = kind == Network::Ws;

  // Written in place: a map made apart would be copied into the outbound.
  outbound.erase("transport");
  MapRef t = outbound.map("transport");
  auto putPath = [&] {
    if (!path.empty()) t.set("path", path);
  };
  if (http) {
    t.set("type", "http");
    if (plainTcp) t.set("method", "GET");
    putList(t, "host", host);
    putPath();
  } else if (ws) {
    t.set("type", "ws");
    if (!path.empty()) {
      EarlyData ed = splitEarlyData(path);
      t.set("path", ed.path);
      if (ed.size > 0) {
        t.set("max_early_data", ed.size);
        t.set("early_data_header_name", "Sec-WebSocket-Protocol");
      }
    }
    if (!host.empty()) t.map("headers").set("Host", host);
  } else if (kind == Network::Grpc) {
    t.set("type", "grpc");
    if (!serviceName.empty()) {
      t.set("service_name", serviceName);
    } else if (!path.empty()) {
      t.set("service_name", path);
    }
  } else if (kind == Network::Quic) {
    t.set("type", "quic");
  } else {
    t.set("type", "httpupgrade");
    if (!host.empty()) t.set("host", host);
    putPath();
  }
  return common::ok();
}

common::Result<std::optional<json>> buildTransport(std::string_view network, std::string_view host,
                                                   std::string_view path, std::string_view serviceName,
                                                   std::string_view headerType) {
  OutMap outbound;
  if (auto st = putTransport(outbound, network, host, path, serviceName, headerType); !st) {
    return common::fail(st.error());
  }
  if (!outbound.contains("transport")) return std::optional<json>();
  return std::optional<json>(outbound.toJson()["transport"]);
}

namespace {

// Form encoding with the keys in byte order, values of a key in the order
// written.
std::string encodeValues(std::vector<Values::Pair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Values::Pair& a, const Values::Pair& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += common::queryEscape(key);
    out.push_back('=');
    out += common::queryEscape(value);
  }
  return out;
}

// Networks whose host parameter names the site, so it can serve as SNI.
bool hostNamesSite(std::string_view network) {
  const Network kind = networkOf(Lowered(network).view());
  return kind == Network::Http || kind == Network::Ws || kind == Network::HttpUpgrade;
}

// A lower-cased security value that asks for TLS.
bool isTlsSecurity(std::string_view security) {
  return security == "tls" || security == "reality" || security == "xtls";
}

}  // namespace

EarlyData splitEarlyData(std::string_view path) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return {std::string(path), 0};
  // Nearly every such path asks for early data alone ("/ws?ed=2048").
  if (const std::string_view rest = path.substr(q + 1);
      rest.size() > 3 && rest.size() <= 12 && rest.starts_with("ed=") && rest[3] != '0' &&
      std::all_of(rest.begin() + 3, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t size = 0;
    for (char c : rest.substr(3)) size = size * 10 + (c - '0');
    return {std::string(path.substr(0, q)), size};
  }
  const Values values = parseValues(path.substr(q + 1));
  // A pair that fails to decode leaves the path as written.
  if (values.error) return {std::string(path), 0};
  auto ed = common::atoi(values.get("ed"));
  if (!ed.ok() || ed.value <= 0) return {std::string(path), 0};
  std::vector<Values::Pair> kept;
  std::copy_if(values.pairs.begin(), values.pairs.end(), std::back_inserter(kept),
               [](const Values::Pair& p) { return p.first != "ed"; });
  std::string out(path.substr(0, q));
  if (!kept.empty()) {
    out.push_back('?');
    out += encodeValues(kept);
  }
  return {std::move(out), ed.value};
}

common::Status applyStreamQuery(OutMap& outbound, const Values& values, std::string_view host, bool tlsByDefault) {
  const std::string_view network = query(values, {"type"_key, "network"_key, "net"_key});
  const std::string_view hostParam = values.get("host"_key);
  if (auto st = putTransport(outbound, network, hostParam, values.get("path"_key),
                             query(values, {"serviceName"_key, "service_name"_key, "service-name"_key}),
                             values.get("headerType"_key));
      !st) {
    return st;
  }

  const std::string_view security = values.get("security"_key);
  const bool tls = security.empty()
                       ? tlsByDefault || !query(values, {"pbk"_key, "publicKey"_key, "public-key"_key}).empty()
                       : isTlsSecurity(Lowered(security).view());
  if (!tls) return common::ok();

  std::string_view sni = sniQuery(values);
  if (sni.empty() && hostNamesSite(network)) {
    // The first host parameter stands in as the server name.
    sni = markdownText(firstListItem(hostParam), values);
  }
  putTLS(outbound, tlsQuery(values, sni), host);
  return common::ok();
}

}  // namespace corvane::link
