#include "link/steps.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/format.h"
#include "common/ip.h"
#include "common/text.h"
#include "common/utf8.h"
#include "i18n/i18n.h"
#include "link/outbound.h"

namespace corvane::link {

using common::json;
using i18n::T;

Values parseValues(std::string_view raw) {
  Values values;
  if (!raw.empty()) values.pairs.reserve(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1);
  while (!raw.empty()) {
    std::string_view part = raw;
    if (auto amp = raw.find('&'); amp != std::string_view::npos) {
      part = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      raw = {};
    }
    if (part.empty()) continue;
    std::string_view k = part;
    std::string_view v;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    // Most pairs have nothing to decode.
    if (std::none_of(part.begin(), part.end(), [](char c) { return c == '%' || c == '+'; })) {
      values.pairs.emplace_back(k, v);
      continue;
    }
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
    values.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

namespace {

// One table per place in a quantum: the character's six bits already
// shifted into place, with flags above them. Characters of one alphabet
// only are marked, so that a text mixing the two is refused; '=' and
// anything outside both alphabets is invalid; CR, LF and space send the
// text to the slow path that removes them.
constexpr std::uint32_t kStdOnly = 1u << 24;
constexpr std::uint32_t kUrlOnly = 1u << 25;
constexpr std::uint32_t kInvalid64 = 1u << 26;
constexpr std::uint32_t kBlank = 1u << 27;
using Base64Table = std::array<std::uint32_t, 256>;

constexpr Base64Table makeBase64Table(int shift) {
  Base64Table t{};
  for (auto& v : t) v = kInvalid64;
  constexpr std::string_view kShared = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < kShared.size(); ++i) {
    t[static_cast<unsigned char>(kShared[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  t['+'] = 62u << shift | kStdOnly;
  t['/'] = 63u << shift | kStdOnly;
  t['-'] = 62u << shift | kUrlOnly;
  t['_'] = 63u << shift | kUrlOnly;
  t['\r'] = t['\n'] = t[' '] = kBlank;
  return t;
}

constexpr Base64Table kB64At0 = makeBase64Table(18);
constexpr Base64Table kB64At1 = makeBase64Table(12);
constexpr Base64Table kB64At2 = makeBase64Table(6);
constexpr Base64Table kB64At3 = makeBase64Table(0);

std::uint32_t base64Quantum(const char* p) {
  return kB64At0[static_cast<unsigned char>(p[0])] | kB64At1[static_cast<unsigned char>(p[1])] |
         kB64At2[static_cast<unsigned char>(p[2])] | kB64At3[static_cast<unsigned char>(p[3])];
}

// The three bytes of a quantum at out, and one more past them that the next
// quantum overwrites or the final length leaves out.
void putQuantum(char* out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t bytes = std::byteswap(v << 8);
    std::memcpy(out, &bytes, sizeof bytes);
  } else {
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>(v >> 8);
    out[2] = static_cast<char>(v);
    out[3] = 0;
  }
}

enum class Base64Outcome { Decoded, Refused, HasBlank };

// Decodes text without CR, LF or space as the first of the four encodings
// that takes it would. They decode every text they share to the same bytes,
// so one pass decides: the padded ones take a length divisible by four
// ending in at most two '=' after two or three characters of the last
// quantum, the unpadded ones a length not one more than a multiple of four
// and no '=', and all of them only one alphabet's two extra characters.
Base64Outcome decodeCompactBase64(std::string_view text, std::string& out) {
  std::string_view body = text;
  // A blank may be what puts the length wrong.
  auto refused = [&] {
    const bool blank = text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos ||
                       text.find(' ') != std::string_view::npos;
    return blank ? Base64Outcome::HasBlank : Base64Outcome::Refused;
  };
  if (body.ends_with('=')) {
    if (text.size() % 4 != 0) return refused();
    body.remove_suffix(body.ends_with("==") ? 2 : 1);
  } else if (text.size() % 4 == 1) {
    return refused();
  }
  const std::size_t full = body.size() / 4;
  const std::size_t rest = body.size() % 4;  // 0, 2 or 3 by now
  Base64Outcome outcome = Base64Outcome::Decoded;
  // Written in place: filling the room first would cost a pass.
  out.resize_and_overwrite(full * 3 + 4, [&](char* const begin, std::size_t) -> std::size_t {
    char* o = begin;
    const char* p = body.data();
    std::uint32_t seen = 0;
    std::size_t q = 0;
    // Four quanta a step, then one at a time; a bad character stops at the
    // end of its step.
    constexpr std::uint32_t kStop = kInvalid64 | kBlank;
    for (; q + 4 <= full; q += 4, p += 16, o += 12) {
      const std::uint32_t a = base64Quantum(p);
      const std::uint32_t b = base64Quantum(p + 4);
      const std::uint32_t c = base64Quantum(p + 8);
      const std::uint32_t d = base64Quantum(p + 12);
      seen |= a | b | c | d;
      if ((seen & kStop) != 0) break;
      putQuantum(o, a);
      putQuantum(o + 3, b);
      putQuantum(o + 6, c);
      putQuantum(o + 9, d);
    }
    for (; q < full && (seen & kStop) == 0; ++q, p += 4, o += 3) {
      const std::uint32_t a = base64Quantum(p);
      seen |= a;
      putQuantum(o, a);
    }
    std::size_t len = static_cast<std::size_t>(o - begin);
    if ((seen & kStop) == 0 && rest != 0) {
      // The last quantum's leftover bits are ignored.
      std::uint32_t v = kB64At0[static_cast<unsigned char>(p[0])] | kB64At1[static_cast<unsigned char>(p[1])];
      if (rest == 3) v |= kB64At2[static_cast<unsigned char>(p[2])];
      seen |= v;
      putQuantum(o, v);
      len += rest - 1;
    }
    if ((seen & kBlank) != 0) {
      outcome = Base64Outcome::HasBlank;
      return 0;
    }
    if ((seen & kInvalid64) != 0 || (seen & (kStdOnly | kUrlOnly)) == (kStdOnly | kUrlOnly)) {
      outcome = Base64Outcome::Refused;
      return 0;
    }
    return len;
  });
  return outcome;
}

}  // namespace

common::Result<std::string> decodeBase64(std::string_view text) {
  const std::string_view trimmed = common::trimSpace(text);
  std::string out;
  Base64Outcome outcome = decodeCompactBase64(trimmed, out);
  if (outcome == Base64Outcome::HasBlank) {
    std::string kept;
    kept.reserve(trimmed.size());
    for (char c : trimmed) {
      if (c != '\r' && c != '\n' && c != ' ') kept.push_back(c);
    }
    outcome = decodeCompactBase64(kept, out);
  }
  if (outcome != Base64Outcome::Decoded) return common::fail(T("base64 解码失败"));
  return out;
}

namespace {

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

// Whether s holds a control byte (below 0x20 or 0x7f) or a "#". Eight
// bytes at a time: a whole link is looked at for every share link read.
bool hasControlByteOrHash(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Marks the bytes of w that are zero (and maybe some above a zero one,
  // which only matters when there is a zero one anyway).
  auto zeroBytes = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    // Bytes below 0x20 of the ASCII ones; the others are never control
    // bytes and are masked out.
    const std::uint64_t below = (w - 0x20 * kOnes) & ~w & kHigh;
    if ((below | zeroBytes(w ^ (0x7f * kOnes)) | zeroBytes(w ^ ('#' * kOnes))) != 0) break;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f || c == '#') return true;
  }
  return false;
}

// parsePlainUrl into url, a Url as default-constructed; url is written
// only when the link has the plain shape.
bool readPlainUrl(std::string_view raw, common::Url& url) {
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
    common::UserInfo& user = url.user.emplace();
    const auto userColon = userInfo->find(':');
    user.username = std::string(userInfo->substr(0, userColon));
    if (userColon != std::string_view::npos) {
      user.password = std::string(userInfo->substr(userColon + 1));
      user.hasPassword = true;
    }
  }
  url.scheme = common::asciiLower(raw.substr(0, sep));
  url.host = std::string(host);
  url.path = std::string(path);
  url.rawQuery = std::string(rawQuery);
  return true;
}

}  // namespace

std::optional<common::Url> parsePlainUrl(std::string_view raw) {
  common::Url url;
  if (!readPlainUrl(raw, url)) return std::nullopt;
  return url;
}

common::Result<LinkUrl> parseURL(std::string_view link) {
  LinkUrl out;
  if (auto st = parseURL(link, out); !st) return common::fail(st.error());
  return out;
}

common::Status parseURL(std::string_view link, LinkUrl& out) {
  std::string_view s = common::trimSpace(link);
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    std::string_view frag = s.substr(hash + 1);
    s = s.substr(0, hash);
    auto decoded = common::pathUnescape(frag);
    out.name = std::string(common::trimSpace(decoded ? std::string_view(*decoded) : frag));
  }
  std::string cleanedCopy;
  std::string_view cleaned = s;
  if (hostNeedsCleaning(s)) {
    cleanedCopy = cleanHost(s);
    cleaned = cleanedCopy;
  }
  if (readPlainUrl(cleaned, out.url)) return common::ok();
  auto parsed = common::parseUrl(cleaned);
  if (!parsed) {
    if (auto q = cleaned.find('?'); q != std::string_view::npos) {
      if (auto head = common::parseUrl(cleaned.substr(0, q))) {
        head->rawQuery = std::string(cleaned.substr(q + 1));
        out.url = std::move(*head);
        return common::ok();
      }
    }
    return common::fail(common::errorf(T("链接格式错误: %w"), parsed.error()));
  }
  out.url = std::move(*parsed);
  return common::ok();
}

namespace {

// A value written as a Markdown link gives the bracketed text.
std::string markdownText(std::string value) {
  // Cheap test first: most values are no Markdown link.
  if (value.size() > 3 && value.front() == '[' && value.back() == ')') {
    // RE2 lets no character class take a byte of invalid UTF-8; read such a
    // byte as U+FFFD, as the node boundary does anyway.
    if (!common::validUtf8(value)) value = common::sanitizeUtf8(value);
    if (auto m = markdownLinkPattern().findSubmatch(value); m && m->size() > 1) return (*m)[1];
  }
  return value;
}

}  // namespace

std::string query(const Values& values, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    for (const auto& [k, v] : values.pairs) {
      if (k != key) continue;
      if (std::string_view t = common::trimSpace(v); !t.empty()) return markdownText(std::string(t));
      break;
    }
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

common::Result<ServerAddr> hostPort(const common::Url& url) {
  ServerAddr addr;
  addr.host = url.hostname();
  if (addr.host.empty()) return common::fail(T("缺少服务器地址"));
  auto port = parsePort(url.port());
  if (!port) return common::fail(port.error());
  addr.port = *port;
  return addr;
}

bool truthy(std::string_view text) {
  std::string t = common::toLower(common::trimSpace(text));
  return t == "1" || t == "true" || t == "yes";
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = common::trimSpace(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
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

std::string sniQuery(const Values& values) {
  return query(values, {"sni", "peer", "servername", "serverName", "server_name"});
}

// putTLS with the server name already read. Written in place: moving a
// finished map into the outbound would copy it.
MapRef putTlsMap(OutMap& outbound, const Values& values, std::string_view host, std::string sni) {
  outbound.erase("tls");
  MapRef tls = outbound.map("tls");
  tls.set("enabled", true);
  if (!sni.empty()) {
    tls.set("server_name", std::move(sni));
  } else if (!host.empty() && !isAddress(host)) {
    tls.set("server_name", std::string(host));
  }
  bool insecure = truthy(query(values, {"allowInsecure", "insecure", "allow_insecure", "skip-cert-verify"}));
  if (auto alpn = splitList(values.get("alpn")); !alpn.empty()) tls.set("alpn", std::move(alpn));

  std::string fp = query(values, {"fp", "fingerprint", "client-fingerprint"});
  const bool fpIsPin = isCertHash(fp);
  if (fpIsPin || isCertHash(query(values, {"pinSHA256", "pinsha256", "pin-sha256", "pinnedPeerCertSha256", "pcs"}))) {
    // A pinned certificate is checked by hash, not by the usual chain.
    insecure = true;
    if (fpIsPin) fp.clear();
  }
  if (insecure) tls.set("insecure", true);

  if (std::string pbk = query(values, {"pbk", "publicKey", "public-key", "public_key"}); !pbk.empty()) {
    MapRef reality = tls.map("reality");
    reality.set("enabled", true);
    reality.set("public_key", std::move(pbk));
    if (std::string sid = query(values, {"sid", "shortId", "short-id", "short_id"}); !sid.empty()) {
      reality.set("short_id", std::move(sid));
    }
    if (fp.empty()) fp = "chrome";
  }
  if (!fp.empty() && fp != "none") {
    MapRef utls = tls.map("utls");
    utls.set("enabled", true);
    utls.set("fingerprint", std::move(fp));
  }
  return tls;
}

}  // namespace

MapRef putTLS(OutMap& outbound, const Values& values, std::string_view host) {
  return putTlsMap(outbound, values, host, sniQuery(values));
}

common::Result<std::optional<OutMap>> buildTransportMap(std::string_view network, std::string_view host,
                                                        std::string_view path, std::string_view serviceName,
                                                        std::string_view headerType) {
  // Lower-cased on the stack when ASCII, as nearly every network name is.
  char small[16];
  std::string lowered;
  std::string_view net;
  if (network.size() <= sizeof small &&
      std::all_of(network.begin(), network.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::transform(network.begin(), network.end(), small,
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    net = std::string_view(small, network.size());
  } else {
    lowered = common::toLower(network);
    net = lowered;
  }
  const bool plainTcp = net.empty() || net == "raw" || net == "tcp";
  // Plain TCP without an HTTP header, the most common, needs no map at all.
  if (plainTcp && headerType != "http") return std::optional<OutMap>();
  OutMap t;
  auto putHostList = [&] {
    if (auto hosts = splitList(host); !hosts.empty()) t.set("host", std::move(hosts));
  };
  auto putPath = [&] {
    if (!path.empty()) t.set("path", std::string(path));
  };
  if (plainTcp) {
    t.set("type", "http");
    t.set("method", "GET");
    putHostList();
    putPath();
  } else if (net == "http" || net == "h2") {
    t.set("type", "http");
    putHostList();
    putPath();
  } else if (net == "ws" || net == "websocket") {
    t.set("type", "ws");
    if (!path.empty()) {
      EarlyData ed = splitEarlyData(path);
      t.set("path", std::move(ed.path));
      if (ed.size > 0) {
        t.set("max_early_data", ed.size);
        t.set("early_data_header_name", "Sec-WebSocket-Protocol");
      }
    }
    if (!host.empty()) t.map("headers").set("Host", std::string(host));
  } else if (net == "grpc") {
    t.set("type", "grpc");
    if (!serviceName.empty()) {
      t.set("service_name", std::string(serviceName));
    } else if (!path.empty()) {
      t.set("service_name", std::string(path));
    }
  } else if (net == "quic") {
    t.set("type", "quic");
  } else if (net == "httpupgrade") {
    t.set("type", "httpupgrade");
    if (!host.empty()) t.set("host", std::string(host));
    putPath();
  } else if (net == "kcp" || net == "mkcp") {
    return common::fail(T("mKCP 是 Xray 专有的传输方式，sing-box 内核不支持"));
  } else if (net == "xhttp" || net == "splithttp") {
    return common::fail(
        T("XHTTP 是 Xray 专有的传输方式，sing-box 内核不支持，请在服务端改用 TCP / WS / gRPC / HTTPUpgrade"));
  } else {
    // The network comes from the link as written: show it as valid UTF-8.
    return common::fail(common::sprintf(T("sing-box 不支持传输方式 %s"), common::sanitizeUtf8(network)));
  }
  return std::optional<OutMap>(std::move(t));
}

common::Result<std::optional<json>> buildTransport(std::string_view network, std::string_view host,
                                                   std::string_view path, std::string_view serviceName,
                                                   std::string_view headerType) {
  auto t = buildTransportMap(network, host, path, serviceName, headerType);
  if (!t) return common::fail(t.error());
  if (!*t) return std::optional<json>();
  return std::optional<json>((*t)->toJson());
}

namespace {

// One pair of a raw query as form decoding reads it.
struct QueryPair {
  std::string_view key;
  std::string_view value;
};

// Form encoding with the keys in byte order, values of a key in the order
// written.
std::string encodeValues(std::vector<QueryPair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const QueryPair& a, const QueryPair& b) { return a.key < b.key; });
  std::string out;
  for (const QueryPair& p : pairs) {
    if (!out.empty()) out.push_back('&');
    out += common::queryEscape(p.key);
    out.push_back('=');
    out += common::queryEscape(p.value);
  }
  return out;
}

// Networks whose host parameter names the site, so it can serve as SNI.
bool hostNamesSite(std::string_view network) {
  const std::string n = common::toLower(network);
  return n == "h2" || n == "ws" || n == "http" || n == "websocket" || n == "httpupgrade";
}

}  // namespace

EarlyData splitEarlyData(std::string_view path) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return {std::string(path), 0};
  // The query is read as parseValues reads one, straight from the path: a
  // pair that fails to decode leaves the path as written. Decoded texts go
  // into one buffer with room for all of them, so views into it stay valid.
  const std::string_view raw = path.substr(q + 1);
  std::string decoded;
  std::vector<QueryPair> kept;  // the pairs other than "ed"
  std::optional<std::string_view> ed;
  for (std::string_view rest = raw; !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    QueryPair pair{part.substr(0, eq), eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1)};
    if (part.find('%') != std::string_view::npos || part.find('+') != std::string_view::npos) {
      if (decoded.capacity() < raw.size()) decoded.reserve(raw.size());
      for (std::string_view* text : {&pair.key, &pair.value}) {
        auto unescaped = common::queryUnescape(*text);
        if (!unescaped) return {std::string(path), 0};
        const std::size_t at = decoded.size();
        decoded += *unescaped;
        *text = std::string_view(decoded).substr(at);
      }
    }
    if (pair.key != "ed") {
      kept.push_back(pair);
    } else if (!ed) {
      ed = pair.value;
    }
  }
  const auto size = common::atoi(ed.value_or(std::string_view()));
  if (!size.ok() || size.value <= 0) return {std::string(path), 0};
  std::string out(path.substr(0, q));
  if (!kept.empty()) {
    out.push_back('?');
    out += encodeValues(kept);
  }
  return {std::move(out), size.value};
}

common::Status applyStreamQuery(OutMap& outbound, const Values& values, std::string_view host, bool tlsByDefault) {
  const std::string network = query(values, {"type", "network", "net"});
  const std::string hostParam = values.get("host");
  auto transport =
      buildTransportMap(network, hostParam, values.get("path"),
                        query(values, {"serviceName", "service_name", "service-name"}), values.get("headerType"));
  if (!transport) return common::fail(transport.error());
  if (*transport) outbound.set("transport", std::move(**transport));

  std::string security = common::toLower(values.get("security"));
  if (security.empty() && (tlsByDefault || !query(values, {"pbk", "publicKey", "public-key"}).empty())) {
    security = "tls";
  }
  if (security != "tls" && security != "reality" && security != "xtls") return common::ok();

  std::string sni = sniQuery(values);
  if (sni.empty() && hostNamesSite(network)) {
    // The first host parameter stands in as the server name.
    if (auto hosts = splitList(hostParam); !hosts.empty()) sni = markdownText(std::move(hosts.front()));
  }
  putTlsMap(outbound, values, host, std::move(sni));
  return common::ok();
}

}  // namespace corvane::link
