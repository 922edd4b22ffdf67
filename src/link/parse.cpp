#include "link/parse.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>

#include "common/format.h"
#include "common/text.h"
#include "common/utf8.h"
#include "i18n/i18n.h"
#include "link/bytes16.h"
#include "link/gost.h"
#include "link/outbound.h"
#include "link/steps.h"
#include "link/vmess_fields.h"

namespace corvane::link {

using common::json;
using common::Result;
using i18n::T;

namespace {

// What a protocol reader makes; Parse finishes it into a Node.
struct Draft {
  std::string name;
  OutMap outbound;
};

OutMap startOutbound(std::string_view type, const ServerAddr& addr) {
  return OutMap::outbound(type, addr.host, addr.port);
}

// The first non-empty first value among the keys, not trimmed.
std::string_view firstValue(const Values& values, const QueryKeys& keys) {
  if (!values.hasAny(keys)) return {};
  for (std::size_t i = 0; i < keys.count; ++i) {
    if (const Values::Pair* p = values.find(QueryKey{keys.ids[i]}); p && !p->second.empty()) return p->second;
  }
  return {};
}

// "443,20000-30000" -> ["443:443", "20000:30000"] as server_ports, unless
// the text lists no port.
void putPortRanges(OutMap& outbound, std::string_view text) {
  // Each "from:to" is at most twice its item and a byte: all fit in room
  // made once, on the stack for the usual short lists.
  char small[128];
  std::unique_ptr<char[]> large;
  char* room = small;
  if (3 * text.size() + 1 > sizeof small) {
    large = std::make_unique_for_overwrite<char[]>(3 * text.size() + 1);
    room = large.get();
  }
  putListOf(outbound.root(), "server_ports", text, [&](std::string_view item) {
    const auto dash = item.find('-');
    const std::string_view from = item.substr(0, dash);
    const std::string_view to = dash == std::string_view::npos ? item : item.substr(dash + 1);
    char* const start = room;
    room = std::copy(from.begin(), from.end(), room);
    *room++ = ':';
    room = std::copy(to.begin(), to.end(), room);
    return std::string_view(start, static_cast<std::size_t>(room - start));
  });
}

std::pair<std::string_view, std::string_view> cutFirst(std::string_view s, char sep) {
  auto i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), s.substr(i + 1)};
}

// The user info as one password: "user" or "user:password".
std::string joinedUserInfo(const LinkUrl& url) {
  std::string joined(url.username);
  if (url.hasPassword) joined.append(":").append(url.password);
  return joined;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Link text in error messages is shown, not trusted.
std::string shown(std::string_view s) { return common::sanitizeUtf8(s); }

// The link after its scheme and "://"; parseLine has matched the scheme
// against the reader table, so every reader's link has one.
std::string_view afterScheme(std::string_view link) { return link.substr(link.find("://") + 3); }

[[nodiscard]] Result<Draft> parseShadowsocks(std::string_view line, bool /*hostClean*/) {
  std::string_view rest = afterScheme(line);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  Draft d;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // A malformed escape leaves the name empty.
    if (!pathUnescapeInto(rest.substr(hash + 1), d.name)) d.name.clear();
    rest = rest.substr(0, hash);
  }
  // The link itself when it is "ss://" and the part read; a text of its own
  // when the body was base64 or written after a second "//".
  std::string_view full = line.substr(0, static_cast<std::size_t>(rest.data() - line.data()) + rest.size());
  std::string built;
  if (rest.find('@') == std::string_view::npos) {
    // Whole-base64 form; whatever query follows it is not part of the node.
    auto decoded = decodeBase64(rest.substr(0, rest.find('?')));
    if (!decoded) return common::fail(decoded.error());
    built = "ss://" + *decoded;
    full = built;
  } else if (full.size() != rest.size() + 5) {
    built = "ss://" + std::string(rest);
    full = built;
  }
  LinkUrl url;
  if (auto st = parseRawURL(full, url); !st) return common::fail(st.error());
  auto addr = hostPort(url);
  if (!addr) return common::fail(addr.error());

  std::string_view method;
  std::string_view password;
  std::string decodedUser;
  if (url.hasUser) {
    if (url.hasPassword) {
      method = url.username;
      password = url.password;
    } else if (auto decoded = decodeBase64(url.username)) {
      decodedUser = std::move(*decoded);
      std::tie(method, password) = cutFirst(decodedUser, ':');
    } else {
      std::tie(method, password) = cutFirst(url.username, ':');
    }
  }
  if (method.empty()) return common::fail(T("ss 链接缺少加密方式"));
  std::string norm = SSMethod(method);
  if (!isShadowsocksMethod(norm)) {
    return common::fail(common::sprintf(T("sing-box 不支持 Shadowsocks 加密方式 %s"), shown(method)));
  }

  d.outbound = startOutbound("shadowsocks", *addr);
  d.outbound.set("method", std::move(norm));
  d.outbound.set("password", password);

  const Values values = parseValues(url.rawQuery);
  auto [plugin, opts] = cutFirst(values.get("plugin"_key), ';');
  if (plugin.empty()) return d;
  if (plugin == "gost-plugin") {
    auto gost = gostFromPluginOpts(opts);
    if (!gost) return common::fail(gost.error());
    d.outbound.setJson(kGostKey, *gost);
    if (auto uot = common::atoi(values.get("uot"_key)); uot.ok() && uot.value > 0) {
      MapRef u = d.outbound.map("udp_over_tcp");
      u.set("enabled", true);
      u.set("version", uot.value);
    }
    return d;
  }
  d.outbound.set("plugin", plugin == "simple-obfs" ? std::string_view("obfs-local") : plugin);
  if (!opts.empty()) d.outbound.set("plugin_opts", opts);
  return d;
}

[[nodiscard]] Result<Draft> parseVMess(std::string_view line, bool /*hostClean*/) {
  auto decoded = decodeBase64(afterScheme(line));
  if (!decoded) return common::fail(decoded.error());
  // Views into decoded, which outlives them.
  auto fields = readVMessFields(*decoded);
  if (!fields) return common::fail(T("vmess 链接内容不是有效 JSON"));
  const VMessFields& f = *fields;

  auto port = parsePort(f.port);
  if (!port) return common::fail(port.error());
  if (f.add.empty()) return common::fail(T("vmess 链接缺少服务器地址"));

  Draft d;
  d.name = std::string(f.ps);
  d.outbound = startOutbound("vmess", ServerAddr{f.add, *port});
  d.outbound.set("uuid", f.id);
  d.outbound.set("security", f.scy.empty() ? std::string_view("auto") : f.scy);
  if (auto aid = common::atoi(f.aid); aid.ok() && aid.value > 0) d.outbound.set("alter_id", aid.value);

  if (auto st = putTransport(d.outbound, f.net, f.host, f.path, f.path, f.type); !st) return common::fail(st.error());

  if (f.tls == "tls" || f.tls == "reality") {
    // Read as a query's values would be: a value left empty counts as absent.
    Values keeper;
    auto set = [](std::string_view flag) { return !flag.empty() && truthy(flag); };
    TlsQuery q;
    q.serverName = queryValue(f.sni.empty() ? f.host : f.sni, keeper);
    q.alpn = f.alpn;
    q.fingerprint = queryValue(f.fp, keeper);
    q.pinned = isCertHash(q.fingerprint);
    q.insecure = set(f.allowInsecure) || set(f.skipCertVerify);
    putTLS(d.outbound, q, f.add);
  }
  return d;
}

// parseURL, hostPort and the query values: the start of most readers,
// into parts the reader holds (views into the link and each other).
struct UrlParts {
  LinkUrl link;
  ServerAddr addr;
  Values values;
};
[[nodiscard]] common::Status readUrl(std::string_view line, bool hostClean, UrlParts& parts) {
  if (auto st = parseURL(line, parts.link, hostClean); !st) return st;
  auto addr = hostPort(parts.link);
  if (!addr) return common::fail(addr.error());
  parts.addr = *addr;
  parseValuesInto(parts.link.rawQuery, parts.values);
  return common::ok();
}

[[nodiscard]] Result<Draft> parseVLESS(std::string_view line, bool hostClean) {
  UrlParts u;
  if (auto st = readUrl(line, hostClean, u); !st) return common::fail(st.error());
  if (std::string_view enc = u.values.get("encryption"_key); !enc.empty() && enc != "none") {
    return common::fail(T("VLESS 加密（encryption=") + shown(enc) + T("）是 Xray 专有功能，sing-box 内核不支持"));
  }
  if (u.link.username.empty()) return common::fail(T("vless 链接缺少 UUID"));

  Draft d{std::string(u.link.name), startOutbound("vless", u.addr)};
  d.outbound.set("uuid", u.link.username);
  std::string_view flow = u.values.get("flow"_key);
  if (flow.ends_with("-udp443")) flow.remove_suffix(7);
  if (!flow.empty()) d.outbound.set("flow", flow);
  std::string_view enc = query(u.values, {"packetEncoding"_key, "packet_encoding"_key});
  d.outbound.set("packet_encoding", enc.empty() ? std::string_view("xudp") : enc);
  if (auto s = applyStreamQuery(d.outbound, u.values, u.addr.host, false); !s) return common::fail(s.error());
  return d;
}

[[nodiscard]] Result<Draft> parseTrojan(std::string_view line, bool hostClean) {
  UrlParts u;
  if (auto st = readUrl(line, hostClean, u); !st) return common::fail(st.error());
  Draft d{std::string(u.link.name), startOutbound("trojan", u.addr)};
  d.outbound.set("password", joinedUserInfo(u.link));
  if (auto s = applyStreamQuery(d.outbound, u.values, u.addr.host, true); !s) return common::fail(s.error());
  return d;
}

// Where the authority at the start of s ends: its first "/", "?" or "#"
// (the size when there is none), sixteen bytes at a time.
std::size_t authorityEnd(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + sizeof(Bytes16) <= n; i += sizeof(Bytes16)) {
    const Bytes16 v = load16(p + i);
    const auto ends = (v == '/') | (v == '?') | (v == '#');
    if (anyLane(ends)) return i + firstLane(ends);
  }
  while (i < n && p[i] != '/' && p[i] != '?' && p[i] != '#') ++i;
  return i;
}

[[nodiscard]] Result<Draft> parseHysteria2(std::string_view line, bool hostClean) {
  // The port part may list ports and ranges ("443,20000-30000"), which no
  // URL parser takes: split the authority by hand and connect to the first.
  std::string_view after = afterScheme(line);
  const std::size_t authEnd = authorityEnd(after);
  std::string_view authority = after.substr(0, authEnd);
  std::string_view tail = after.substr(authEnd);
  std::string_view userInfo;
  std::string_view hostPart = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userInfo = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
  }
  std::string_view host = hostPart;
  std::string_view portPart;
  if (hostPart.starts_with('[')) {
    if (auto close = hostPart.find("]:"); close != std::string_view::npos) {
      host = hostPart.substr(0, close + 1);
      portPart = hostPart.substr(close + 2);
    }
  } else if (auto colon = hostPart.find(':'); colon != std::string_view::npos) {
    host = hostPart.substr(0, colon);
    portPart = hostPart.substr(colon + 1);
  }
  if (portPart.empty()) portPart = "443";
  std::size_t firstPortEnd = 0;
  while (firstPortEnd < portPart.size() && portPart[firstPortEnd] != ',' && portPart[firstPortEnd] != '-') {
    ++firstPortEnd;
  }
  const std::string_view firstPort = portPart.substr(0, firstPortEnd);
  const bool portList = firstPortEnd < portPart.size();

  // Rebuilt on the stack when it fits, as nearly every link does; what
  // readUrl reads points into it, so it lives as long as u.
  constexpr std::string_view kScheme = "hysteria2://";
  const std::string_view parts[] = {kScheme, userInfo, "@", host, ":", firstPort, tail};
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::array<char, 512> stackRoom;
  std::unique_ptr<char[]> heapRoom;
  char* room = stackRoom.data();
  if (size > stackRoom.size()) {
    heapRoom = std::make_unique_for_overwrite<char[]>(size);
    room = heapRoom.get();
  }
  char* o = room;
  for (std::string_view part : parts) {
    if (!part.empty()) std::memcpy(o, part.data(), part.size());
    o += part.size();
  }
  const std::string_view rebuilt(room, size);
  UrlParts u;
  if (auto st = readUrl(rebuilt, hostClean, u); !st) return common::fail(st.error());

  Draft d{std::string(u.link.name), startOutbound("hysteria2", u.addr)};
  d.outbound.set("password", joinedUserInfo(u.link));
  putTLS(d.outbound, u.values, u.addr.host);
  std::string_view ports = firstValue(u.values, {"mport"_key, "ports"_key});
  if (ports.empty() && portList) ports = portPart;
  putPortRanges(d.outbound, ports);
  if (std::string_view obfs = u.values.get("obfs"_key); !obfs.empty() && obfs != "none") {
    MapRef o = d.outbound.map("obfs");
    o.set("type", obfs);
    o.set("password", u.values.get("obfs-password"_key));
  }
  if (auto up = common::atoi(u.values.get("upmbps"_key)); up.ok() && up.value > 0) d.outbound.set("up_mbps", up.value);
  if (auto down = common::atoi(u.values.get("downmbps"_key)); down.ok() && down.value > 0) {
    d.outbound.set("down_mbps", down.value);
  }
  return d;
}

[[nodiscard]] Result<Draft> parseHysteria(std::string_view line, bool hostClean) {
  UrlParts u;
  if (auto st = readUrl(line, hostClean, u); !st) return common::fail(st.error());
  if (std::string proto = common::toLower(u.values.get("protocol"_key)); !proto.empty() && proto != "udp") {
    return common::fail(common::sprintf(T("sing-box 的 Hysteria 只支持 UDP，不支持 %s"), shown(proto)));
  }
  Draft d{std::string(u.link.name), startOutbound("hysteria", u.addr)};
  putTLS(d.outbound, u.values, u.addr.host);
  std::string_view auth = firstValue(u.values, {"auth"_key, "auth_str"_key, "auth-str"_key});
  if (auth.empty()) auth = u.link.username;
  if (!auth.empty()) d.outbound.set("auth_str", auth);
  if (std::string_view obfs = firstValue(u.values, {"obfsParam"_key, "obfs-password"_key, "obfs_password"_key});
      !obfs.empty()) {
    d.outbound.set("obfs", obfs);
  }
  auto rate = [&](const QueryKeys& keys, std::int64_t fallback) {
    auto n = common::atoi(firstValue(u.values, keys));
    return n.ok() && n.value > 0 ? n.value : fallback;
  };
  d.outbound.set("up_mbps", rate({"upmbps"_key, "up"_key}, 10));
  d.outbound.set("down_mbps", rate({"downmbps"_key, "down"_key}, 50));
  putPortRanges(d.outbound, firstValue(u.values, {"mport"_key, "ports"_key}));
  return d;
}

[[nodiscard]] Result<Draft> parseTUIC(std::string_view line, bool hostClean) {
  UrlParts u;
  if (auto st = readUrl(line, hostClean, u); !st) return common::fail(st.error());
  Draft d{std::string(u.link.name), startOutbound("tuic", u.addr)};
  d.outbound.set("uuid", u.link.username);
  d.outbound.set("password", u.link.password);
  MapRef tls = putTLS(d.outbound, u.values, u.addr.host);
  if (!tls.contains("alpn")) tls.set("alpn", std::vector<std::string>{"h3"});
  if (truthy(u.values.get("disable_sni"_key))) tls.set("disable_sni", true);
  std::string_view cc = firstValue(u.values, {"congestion_control"_key, "congestion-control"_key});
  d.outbound.set("congestion_control", cc.empty() ? std::string_view("bbr") : cc);
  std::string_view relay = firstValue(u.values, {"udp_relay_mode"_key, "udp-relay-mode"_key});
  d.outbound.set("udp_relay_mode", relay.empty() ? std::string_view("native") : relay);
  return d;
}

[[nodiscard]] Result<Draft> parseAnyTLS(std::string_view line, bool hostClean) {
  UrlParts u;
  if (auto st = readUrl(line, hostClean, u); !st) return common::fail(st.error());
  Draft d{std::string(u.link.name), startOutbound("anytls", u.addr)};
  d.outbound.set("password", u.link.username);
  putTLS(d.outbound, u.values, u.addr.host);
  return d;
}

[[nodiscard]] Result<Draft> parseSocks(std::string_view line, bool hostClean) {
  UrlParts u;
  if (auto st = readUrl(line, hostClean, u); !st) return common::fail(st.error());
  const LinkUrl& url = u.link;
  Draft d{std::string(url.name), startOutbound("socks", u.addr)};
  d.outbound.set("version", url.scheme == "socks4" ? "4" : url.scheme == "socks4a" ? "4a" : "5");
  std::string_view username = url.username;
  std::string_view password = url.password;
  std::string decoded;
  if (url.hasUser && !url.hasPassword) {
    // Some links carry "user:password" in base64 as the user name.
    if (auto d64 = decodeBase64(username); d64 && d64->find(':') != std::string::npos) {
      decoded = std::move(*d64);
      std::tie(username, password) = cutFirst(decoded, ':');
    }
  }
  if (!username.empty()) {
    d.outbound.set("username", username);
    d.outbound.set("password", password);
  }
  return d;
}

// http, https and naive: the port may be left out.
[[nodiscard]] common::Status readUrlDefaultPort(std::string_view line, bool hostClean, int defaultPort,
                                                UrlParts& parts) {
  if (auto st = parseURL(line, parts.link, hostClean); !st) return st;
  const LinkUrl& url = parts.link;
  ServerAddr& addr = parts.addr;
  addr.host = url.hostname();
  if (addr.host.empty()) return common::fail(T("缺少服务器地址"));
  addr.port = defaultPort;
  if (std::string_view given = url.port(); !given.empty()) {
    auto port = parsePort(given);
    if (!port) return common::fail(port.error());
    addr.port = *port;
  }
  parseValuesInto(url.rawQuery, parts.values);
  return common::ok();
}

void putCredentials(OutMap& outbound, const LinkUrl& url) {
  if (url.username.empty()) return;
  outbound.set("username", url.username);
  outbound.set("password", url.password);
}

[[nodiscard]] Result<Draft> parseHTTP(std::string_view line, bool hostClean) {
  const bool https = common::toLower(line.substr(0, line.find("://"))) == "https";
  UrlParts u;
  if (auto st = readUrlDefaultPort(line, hostClean, https ? 443 : 80, u); !st) return common::fail(st.error());
  Draft d{std::string(u.link.name), startOutbound("http", u.addr)};
  putCredentials(d.outbound, u.link);
  if (https) putTLS(d.outbound, u.values, u.addr.host);
  return d;
}

[[nodiscard]] Result<Draft> parseNaive(std::string_view line, bool hostClean) {
  UrlParts u;
  if (auto st = readUrlDefaultPort(line, hostClean, 443, u); !st) return common::fail(st.error());
  Draft d{std::string(u.link.name), startOutbound("naive", u.addr)};
  putTLS(d.outbound, u.values, u.addr.host);
  putCredentials(d.outbound, u.link);
  if (u.link.scheme == "naive+quic") d.outbound.set("quic", true);

  OutMap headers;
  const std::string_view raw = u.values.get("extra-headers"_key);
  std::string_view rest = raw;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
    std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    auto colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = common::trimSpace(entry.substr(0, colon));
    std::string_view value = common::trimSpace(entry.substr(colon + 1));
    // These become HTTP request headers in the core: no control characters.
    if (name.empty() || hasControl(name) || hasControl(value)) continue;
    headers.setOwnedKey(std::string(name), std::string(value));
  }
  if (!headers.empty()) d.outbound.set("extra_headers", std::move(headers));
  return d;
}

// Percent escapes and base64 may carry any bytes; a node holds valid UTF-8
// only. Returns whether anything was replaced.
bool sanitizeTree(json& v) {
  // The containers are walked directly: the tree's own iterators decide
  // the value's kind at every step.
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (common::validUtf8(s)) return false;
    s = common::sanitizeUtf8(s);
    return true;
  }
  bool changed = false;
  if (v.is_array()) {
    for (auto& item : v.get_ref<json::array_t&>()) {
      if (item.is_structured() || item.is_string()) changed |= sanitizeTree(item);
    }
  } else if (v.is_object()) {
    auto& members = v.get_ref<json::object_t&>();
    bool badKey = false;
    for (auto& [key, value] : members) {
      if (value.is_structured() || value.is_string()) changed |= sanitizeTree(value);
      badKey = badKey || !common::validUtf8(key);
    }
    if (badKey) {
      json fresh = json::object();
      for (auto& [key, value] : members) fresh[common::sanitizeUtf8(key)] = std::move(value);
      v = std::move(fresh);
      changed = true;
    }
  }
  return changed;
}

// Whether the link before its name is ASCII and none of its percent
// escapes makes a byte above 0x7f: then every text a reader takes from it,
// as written or unescaped, is ASCII. The name, after the first "#", is
// checked on its own.
bool asciiBeforeName(std::string_view link) {
  const char* p = link.data();
  const std::size_t n = link.size();
  // Whether the byte at i ends the check: false when it is nothing, else
  // the answer in answer.
  auto decides = [&](std::size_t i, bool& answer) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '#' || c >= 0x80) {
      answer = c == '#';
      return true;
    }
    if (c != '%' || i + 1 >= n) return false;
    // An escape of a byte above 0x7f; the byte after it may be the "#".
    const char next = p[i + 1];
    const char lower = static_cast<char>(next | 0x20);
    answer = false;
    return (next >= '8' && next <= '9') || (lower >= 'a' && lower <= 'f');
  };
  // Sixteen bytes at a time (vmess payloads, whole links up to the name);
  // in a block, only the bytes found are looked at.
  std::size_t block = 0;
  for (; block + sizeof(Bytes16) <= n; block += sizeof(Bytes16)) {
    const Bytes16 v = load16(p + block);
    const auto lanes = (v >= 0x80) | (v == '#') | (v == '%');
    if (!anyLane(lanes)) continue;
    for (std::size_t lane = firstLane(lanes); lane < sizeof(Bytes16);) {
      if (bool answer; decides(block + lane, answer)) return answer;
      if (++lane == sizeof(Bytes16)) break;
      lane = firstLaneFrom(lanes, lane);
    }
  }
  for (; block < n; ++block) {
    if (bool answer; decides(block, answer)) return answer;
  }
  return true;
}

// Whether ForCore could change a map the readers made (it leaves nearly
// every one as it is). May say yes where ForCore then changes nothing.
// A Shadowsocks method needs no look: the reader sets it through SSMethod
// already, which gives the same name when asked again.
bool forCoreMayChange(const OutMap& out) {
  const std::string_view type = out.text("type").value_or("");
  if (out.contains("domain_resolver")) return true;
  if (auto tls = out.mapAt("tls")) {
    if (type == "naive" || (isQuicType(type) && tls->contains("utls"))) return true;
    if (auto utls = tls->mapAt("utls")) {
      const auto fp = utls->text("fingerprint");
      if (fp && !fp->empty() &&
          std::find(kUtlsFingerprints.begin(), kUtlsFingerprints.end(), *fp) == kUtlsFingerprints.end()) {
        return true;
      }
    }
  } else if (out.contains("tls")) {
    return true;
  }
  if (type == "hysteria2") {
    if (auto obfs = out.mapAt("obfs")) {
      const auto pw = obfs->text("password");
      return !pw || pw->empty();
    }
  } else if (type == "vless") {
    const auto flow = out.text("flow");
    return flow && !flow->empty() && *flow != "xtls-rprx-vision";
  }
  return false;
}

// hostClean: the host part of the line has nothing cleanHost would remove.
using Reader = Result<Draft> (*)(std::string_view, bool hostClean);

struct ReaderEntry {
  std::string_view scheme;
  Reader reader;
  // Takes text from base64, which may hold any bytes. The vmess reader
  // does not count: its payload reader gives valid UTF-8 only.
  bool decodesBase64 = false;
};

const ReaderEntry* readerFor(std::string_view scheme) {
  static constexpr ReaderEntry kReaders[] = {
      {"ss", parseShadowsocks, true}, {"vmess", parseVMess},        {"vless", parseVLESS},
      {"trojan", parseTrojan},        {"hy2", parseHysteria2},      {"hysteria2", parseHysteria2},
      {"hysteria", parseHysteria},    {"tuic", parseTUIC},          {"anytls", parseAnyTLS},
      {"socks", parseSocks, true},    {"socks4", parseSocks, true}, {"socks4a", parseSocks, true},
      {"socks5", parseSocks, true},   {"http", parseHTTP},          {"https", parseHTTP},
      {"naive", parseNaive},          {"naive+https", parseNaive},  {"naive+quic", parseNaive},
  };
  for (const auto& e : kReaders) {
    if (e.scheme == scheme) return &e;
  }
  return nullptr;
}

[[nodiscard]] Result<Node> parseLine(std::string_view line) {
  const std::string_view trimmed = common::trimSpace(line);
  // Cleaning the host leaves the scheme and "://" where they are.
  const auto sep = trimmed.find("://");
  if (sep == std::string_view::npos) return common::fail(T("不支持的链接格式"));
  const std::string_view scheme = trimmed.substr(0, sep);
  const ReaderEntry* reader = readerFor(Lowered(scheme).view());
  if (!reader) return common::fail(T("不支持的链接格式") + ": " + shown(scheme));
  std::string cleanedCopy;
  std::string_view cleaned = trimmed;
  const bool hostClean = !hostNeedsCleaning(trimmed, sep);
  if (!hostClean) {
    cleanedCopy = cleanHost(trimmed);
    cleaned = cleanedCopy;
  }

  // Cleaning a host once more may remove what the first pass joined
  // ("%%2020"): a reader cleans again unless there was nothing to clean.
  auto draft = reader->reader(cleaned, hostClean);
  if (!draft) return common::fail(draft.error());
  OutMap& out = draft->outbound;
  if (draft->name.empty()) {
    draft->name = common::sprintf("%s %v:%v", out.text("type").value_or(""), out.text("server").value_or(""),
                                  out.integer("server_port", 0));
  }
  Node node;
  node.name = common::validUtf8(draft->name) ? std::move(draft->name) : common::sanitizeUtf8(draft->name);
  // Checking the link once costs less than checking every text of the map.
  const bool mayHoldInvalidText = reader->decodesBase64 || !asciiBeforeName(cleaned);
  if ((mayHoldInvalidText && !out.validUtf8()) || forCoreMayChange(out)) {
    // The rare maps that need mending go the long way, through a tree.
    json tree = out.toJson();
    if (mayHoldInvalidText) sanitizeTree(tree);
    node.outbound = ForCore(std::make_shared<const json>(std::move(tree)));
  } else {
    node.outbound = common::CompactJson::fromCanonical(out.compactText());
  }
  return node;
}

}  // namespace

Result<Node> Parse(std::string_view line) {
  try {
    return parseLine(line);
  } catch (const std::exception& e) {
    return common::fail(common::errorf(T("链接格式错误: %w"), common::Error(e.what())));
  }
}

}  // namespace corvane::link
