#include "link/parse.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <tuple>
#include <utility>

#include "common/format.h"
#include "common/text.h"
#include "common/utf8.h"
#include "i18n/i18n.h"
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
  OutMap o;
  o.set("type", std::string(type));
  o.set("server", addr.host);
  o.set("server_port", addr.port);
  return o;
}

// The first non-empty first value among the keys, not trimmed.
std::string firstValue(const Values& values, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    for (const auto& [k, v] : values.pairs) {
      if (k != key) continue;
      if (!v.empty()) return v;
      break;
    }
  }
  return {};
}

// "443,20000-30000" -> ["443:443", "20000:30000"].
std::vector<std::string> portRanges(std::string_view text) {
  std::vector<std::string> list;
  for (const std::string& item : splitList(text)) {
    if (auto dash = item.find('-'); dash != std::string::npos) {
      list.push_back(item.substr(0, dash) + ":" + item.substr(dash + 1));
    } else {
      list.push_back(item + ":" + item);
    }
  }
  return list;
}

std::pair<std::string, std::string> cutFirst(std::string_view s, char sep) {
  auto i = s.find(sep);
  if (i == std::string_view::npos) return {std::string(s), std::string()};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

// The user info as one password: "user" or "user:password". Takes the
// text out of url, whose user info the reader has no further use for.
std::string takeJoinedUserInfo(common::Url& url) {
  if (!url.user) return {};
  if (url.user->hasPassword) return url.user->username + ":" + url.user->password;
  return std::move(url.user->username);
}

// The user name, taken out of url as above.
std::string takeUserName(common::Url& url) { return url.user ? std::move(url.user->username) : std::string(); }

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

[[nodiscard]] Result<Draft> parseShadowsocks(std::string_view line) {
  std::string_view rest = afterScheme(line);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  Draft d;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto name = common::pathUnescape(rest.substr(hash + 1));
    if (name) d.name = std::move(*name);
    rest = rest.substr(0, hash);
  }
  std::string body(rest);
  if (body.find('@') == std::string::npos) {
    // Whole-base64 form; whatever query follows it is not part of the node.
    auto decoded = decodeBase64(std::string_view(body).substr(0, body.find('?')));
    if (!decoded) return common::fail(decoded.error());
    body = std::move(*decoded);
  }
  const std::string full = "ss://" + body;
  auto plain = parsePlainUrl(full);
  auto url = plain ? Result<common::Url>(std::move(*plain)) : common::parseUrl(full);
  if (!url) return common::fail(url.error());
  auto addr = hostPort(*url);
  if (!addr) return common::fail(addr.error());

  std::string method;
  std::string password;
  if (url->user) {
    if (url->user->hasPassword) {
      method = url->user->username;
      password = url->user->password;
    } else if (auto decoded = decodeBase64(url->user->username)) {
      std::tie(method, password) = cutFirst(*decoded, ':');
    } else {
      std::tie(method, password) = cutFirst(url->user->username, ':');
    }
  }
  if (method.empty()) return common::fail(T("ss 链接缺少加密方式"));
  std::string norm = SSMethod(method);
  if (!isShadowsocksMethod(norm)) {
    return common::fail(common::sprintf(T("sing-box 不支持 Shadowsocks 加密方式 %s"), shown(method)));
  }

  d.outbound = startOutbound("shadowsocks", *addr);
  d.outbound.set("method", std::move(norm));
  d.outbound.set("password", std::move(password));

  const Values values = parseValues(url->rawQuery);
  auto [plugin, opts] = cutFirst(values.get("plugin"), ';');
  if (plugin.empty()) return d;
  if (plugin == "gost-plugin") {
    auto gost = gostFromPluginOpts(opts);
    if (!gost) return common::fail(gost.error());
    d.outbound.setJson(kGostKey, *gost);
    if (auto uot = common::atoi(values.get("uot")); uot.ok() && uot.value > 0) {
      MapRef u = d.outbound.map("udp_over_tcp");
      u.set("enabled", true);
      u.set("version", uot.value);
    }
    return d;
  }
  d.outbound.set("plugin", plugin == "simple-obfs" ? std::string("obfs-local") : plugin);
  if (!opts.empty()) d.outbound.set("plugin_opts", std::move(opts));
  return d;
}

[[nodiscard]] Result<Draft> parseVMess(std::string_view line) {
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
  d.outbound = startOutbound("vmess", ServerAddr{std::string(f.add), *port});
  d.outbound.set("uuid", std::string(f.id));
  d.outbound.set("security", std::string(f.scy.empty() ? std::string_view("auto") : f.scy));
  if (auto aid = common::atoi(f.aid); aid.ok() && aid.value > 0) d.outbound.set("alter_id", aid.value);

  auto transport = buildTransportMap(f.net, f.host, f.path, f.path, f.type);
  if (!transport) return common::fail(transport.error());
  if (*transport) d.outbound.set("transport", std::move(**transport));

  if (f.tls == "tls" || f.tls == "reality") {
    // An empty value reads as an absent one: only the others are passed.
    Values v;
    v.pairs.reserve(4);
    const std::pair<std::string_view, std::string_view> tlsValues[] = {
        {"sni", f.sni.empty() ? f.host : f.sni}, {"alpn", f.alpn}, {"fp", f.fp}};
    for (const auto& [key, value] : tlsValues) {
      if (!value.empty()) v.pairs.emplace_back(key, value);
    }
    auto set = [](std::string_view flag) { return !flag.empty() && truthy(flag); };
    if (set(f.allowInsecure) || set(f.skipCertVerify)) v.pairs.emplace_back("insecure", "1");
    putTLS(d.outbound, v, f.add);
  }
  return d;
}

// parseURL, hostPort and the query values: the start of most readers.
struct UrlParts {
  LinkUrl link;
  ServerAddr addr;
  Values values;
};
[[nodiscard]] Result<UrlParts> readUrl(std::string_view line) {
  // Built in place: the parsed URL is never moved.
  Result<UrlParts> parts(std::in_place);
  if (auto st = parseURL(line, parts->link); !st) return common::fail(st.error());
  auto addr = hostPort(parts->link.url);
  if (!addr) return common::fail(addr.error());
  parts->addr = std::move(*addr);
  parts->values = parseValues(parts->link.url.rawQuery);
  return parts;
}

[[nodiscard]] Result<Draft> parseVLESS(std::string_view line) {
  auto u = readUrl(line);
  if (!u) return common::fail(u.error());
  if (std::string enc = u->values.get("encryption"); !enc.empty() && enc != "none") {
    return common::fail(T("VLESS 加密（encryption=") + shown(enc) + T("）是 Xray 专有功能，sing-box 内核不支持"));
  }
  std::string uuid = takeUserName(u->link.url);
  if (uuid.empty()) return common::fail(T("vless 链接缺少 UUID"));

  Draft d{std::move(u->link.name), startOutbound("vless", u->addr)};
  d.outbound.set("uuid", std::move(uuid));
  std::string flow = u->values.get("flow");
  if (flow.ends_with("-udp443")) flow.resize(flow.size() - 7);
  if (!flow.empty()) d.outbound.set("flow", std::move(flow));
  std::string enc = query(u->values, {"packetEncoding", "packet_encoding"});
  d.outbound.set("packet_encoding", enc.empty() ? std::string("xudp") : std::move(enc));
  if (auto s = applyStreamQuery(d.outbound, u->values, u->addr.host, false); !s) return common::fail(s.error());
  return d;
}

[[nodiscard]] Result<Draft> parseTrojan(std::string_view line) {
  auto u = readUrl(line);
  if (!u) return common::fail(u.error());
  Draft d{std::move(u->link.name), startOutbound("trojan", u->addr)};
  d.outbound.set("password", takeJoinedUserInfo(u->link.url));
  if (auto s = applyStreamQuery(d.outbound, u->values, u->addr.host, true); !s) return common::fail(s.error());
  return d;
}

[[nodiscard]] Result<Draft> parseHysteria2(std::string_view line) {
  // The port part may list ports and ranges ("443,20000-30000"), which no
  // URL parser takes: split the authority by hand and connect to the first.
  std::string_view after = afterScheme(line);
  const std::size_t authEnd = std::min(after.find_first_of("/?#"), after.size());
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
  std::string_view firstPort = portPart.substr(0, portPart.find_first_of(",-"));

  std::string rebuilt = "hysteria2://";
  rebuilt.append(userInfo).append("@").append(host).append(":").append(firstPort).append(tail);
  auto u = readUrl(rebuilt);
  if (!u) return common::fail(u.error());

  Draft d{std::move(u->link.name), startOutbound("hysteria2", u->addr)};
  d.outbound.set("password", takeJoinedUserInfo(u->link.url));
  putTLS(d.outbound, u->values, u->addr.host);
  std::string ports = firstValue(u->values, {"mport", "ports"});
  if (ports.empty() && portPart.find_first_of(",-") != std::string_view::npos) ports = portPart;
  if (auto list = portRanges(ports); !list.empty()) d.outbound.set("server_ports", std::move(list));
  if (std::string obfs = u->values.get("obfs"); !obfs.empty() && obfs != "none") {
    MapRef o = d.outbound.map("obfs");
    o.set("type", std::move(obfs));
    o.set("password", u->values.get("obfs-password"));
  }
  if (auto up = common::atoi(u->values.get("upmbps")); up.ok() && up.value > 0) d.outbound.set("up_mbps", up.value);
  if (auto down = common::atoi(u->values.get("downmbps")); down.ok() && down.value > 0) {
    d.outbound.set("down_mbps", down.value);
  }
  return d;
}

[[nodiscard]] Result<Draft> parseHysteria(std::string_view line) {
  auto u = readUrl(line);
  if (!u) return common::fail(u.error());
  if (std::string proto = common::toLower(u->values.get("protocol")); !proto.empty() && proto != "udp") {
    return common::fail(common::sprintf(T("sing-box 的 Hysteria 只支持 UDP，不支持 %s"), shown(proto)));
  }
  Draft d{std::move(u->link.name), startOutbound("hysteria", u->addr)};
  putTLS(d.outbound, u->values, u->addr.host);
  std::string auth = firstValue(u->values, {"auth", "auth_str", "auth-str"});
  if (auth.empty()) auth = takeUserName(u->link.url);
  if (!auth.empty()) d.outbound.set("auth_str", std::move(auth));
  if (std::string obfs = firstValue(u->values, {"obfsParam", "obfs-password", "obfs_password"}); !obfs.empty()) {
    d.outbound.set("obfs", std::move(obfs));
  }
  auto rate = [&](std::initializer_list<std::string_view> keys, std::int64_t fallback) {
    auto n = common::atoi(firstValue(u->values, keys));
    return n.ok() && n.value > 0 ? n.value : fallback;
  };
  d.outbound.set("up_mbps", rate({"upmbps", "up"}, 10));
  d.outbound.set("down_mbps", rate({"downmbps", "down"}, 50));
  if (auto list = portRanges(firstValue(u->values, {"mport", "ports"})); !list.empty()) {
    d.outbound.set("server_ports", std::move(list));
  }
  return d;
}

[[nodiscard]] Result<Draft> parseTUIC(std::string_view line) {
  auto u = readUrl(line);
  if (!u) return common::fail(u.error());
  auto& user = u->link.url.user;
  Draft d{std::move(u->link.name), startOutbound("tuic", u->addr)};
  d.outbound.set("uuid", user ? std::move(user->username) : std::string());
  d.outbound.set("password", user ? std::move(user->password) : std::string());
  MapRef tls = putTLS(d.outbound, u->values, u->addr.host);
  if (!tls.contains("alpn")) tls.set("alpn", std::vector<std::string>{"h3"});
  if (truthy(u->values.get("disable_sni"))) tls.set("disable_sni", true);
  std::string cc = firstValue(u->values, {"congestion_control", "congestion-control"});
  d.outbound.set("congestion_control", cc.empty() ? std::string("bbr") : std::move(cc));
  std::string relay = firstValue(u->values, {"udp_relay_mode", "udp-relay-mode"});
  d.outbound.set("udp_relay_mode", relay.empty() ? std::string("native") : std::move(relay));
  return d;
}

[[nodiscard]] Result<Draft> parseAnyTLS(std::string_view line) {
  auto u = readUrl(line);
  if (!u) return common::fail(u.error());
  Draft d{std::move(u->link.name), startOutbound("anytls", u->addr)};
  d.outbound.set("password", takeUserName(u->link.url));
  putTLS(d.outbound, u->values, u->addr.host);
  return d;
}

[[nodiscard]] Result<Draft> parseSocks(std::string_view line) {
  auto u = readUrl(line);
  if (!u) return common::fail(u.error());
  const common::Url& url = u->link.url;
  Draft d{std::move(u->link.name), startOutbound("socks", u->addr)};
  d.outbound.set("version", url.scheme == "socks4" ? "4" : url.scheme == "socks4a" ? "4a" : "5");
  std::string username;
  std::string password;
  if (url.user) {
    username = url.user->username;
    password = url.user->password;
    if (!url.user->hasPassword) {
      // Some links carry "user:password" in base64 as the user name.
      if (auto decoded = decodeBase64(username); decoded && decoded->find(':') != std::string::npos) {
        std::tie(username, password) = cutFirst(*decoded, ':');
      }
    }
  }
  if (!username.empty()) {
    d.outbound.set("username", std::move(username));
    d.outbound.set("password", std::move(password));
  }
  return d;
}

// http, https and naive: the port may be left out.
[[nodiscard]] Result<UrlParts> readUrlDefaultPort(std::string_view line, int defaultPort) {
  Result<UrlParts> parts(std::in_place);
  if (auto st = parseURL(line, parts->link); !st) return common::fail(st.error());
  const common::Url& url = parts->link.url;
  ServerAddr& addr = parts->addr;
  addr.host = url.hostname();
  if (addr.host.empty()) return common::fail(T("缺少服务器地址"));
  addr.port = defaultPort;
  if (std::string given = url.port(); !given.empty()) {
    auto port = parsePort(given);
    if (!port) return common::fail(port.error());
    addr.port = *port;
  }
  parts->values = parseValues(url.rawQuery);
  return parts;
}

void putCredentials(OutMap& outbound, const common::Url& url) {
  if (!url.user || url.user->username.empty()) return;
  outbound.set("username", url.user->username);
  outbound.set("password", url.user->password);
}

[[nodiscard]] Result<Draft> parseHTTP(std::string_view line) {
  const bool https = common::toLower(line.substr(0, line.find("://"))) == "https";
  auto u = readUrlDefaultPort(line, https ? 443 : 80);
  if (!u) return common::fail(u.error());
  Draft d{std::move(u->link.name), startOutbound("http", u->addr)};
  putCredentials(d.outbound, u->link.url);
  if (https) putTLS(d.outbound, u->values, u->addr.host);
  return d;
}

[[nodiscard]] Result<Draft> parseNaive(std::string_view line) {
  auto u = readUrlDefaultPort(line, 443);
  if (!u) return common::fail(u.error());
  Draft d{std::move(u->link.name), startOutbound("naive", u->addr)};
  putTLS(d.outbound, u->values, u->addr.host);
  putCredentials(d.outbound, u->link.url);
  if (u->link.url.scheme == "naive+quic") d.outbound.set("quic", true);

  OutMap headers;
  const std::string raw = u->values.get("extra-headers");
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
  link = link.substr(0, link.find('#'));
  if (!common::isAscii(link)) return false;
  const std::size_t n = link.size();
  for (auto pct = link.find('%'); pct != std::string_view::npos; pct = link.find('%', pct + 1)) {
    if (pct + 1 < n && std::string_view("89abcdefABCDEF").find(link[pct + 1]) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether ForCore could change a map the readers made (it leaves nearly
// every one as it is). May say yes where ForCore then changes nothing.
bool forCoreMayChange(const OutMap& out) {
  const std::string* typeText = out.text("type");
  const std::string_view type = typeText ? std::string_view(*typeText) : std::string_view();
  if (out.contains("domain_resolver")) return true;
  if (auto tls = out.mapAt("tls")) {
    if (type == "naive" || (isQuicType(type) && tls->contains("utls"))) return true;
    if (auto utls = tls->mapAt("utls")) {
      const std::string* fp = utls->text("fingerprint");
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
      const std::string* pw = obfs->text("password");
      return !pw || pw->empty();
    }
  } else if (type == "shadowsocks") {
    const std::string* method = out.text("method");
    return method && !method->empty() && SSMethod(*method) != *method;
  } else if (type == "vless") {
    const std::string* flow = out.text("flow");
    return flow && !flow->empty() && *flow != "xtls-rprx-vision";
  }
  return false;
}

using Reader = Result<Draft> (*)(std::string_view);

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
  std::string cleanedCopy;
  std::string_view cleaned = trimmed;
  if (hostNeedsCleaning(trimmed)) {
    cleanedCopy = cleanHost(trimmed);
    cleaned = cleanedCopy;
  }
  const auto sep = cleaned.find("://");
  if (sep == std::string_view::npos) return common::fail(T("不支持的链接格式"));
  const std::string_view scheme = cleaned.substr(0, sep);
  const ReaderEntry* reader = readerFor(common::toLower(scheme));
  if (!reader) return common::fail(T("不支持的链接格式") + ": " + shown(scheme));

  auto draft = reader->reader(cleaned);
  if (!draft) return common::fail(draft.error());
  OutMap& out = draft->outbound;
  if (draft->name.empty()) {
    const std::string* type = out.text("type");
    const std::string* server = out.text("server");
    draft->name = common::sprintf("%s %v:%v", type ? *type : std::string(), server ? *server : std::string(),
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
