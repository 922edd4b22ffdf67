/*
 * Turns one stored outbound map into a share link. Export refuses what has no link form, builds
 * the address once, checks that it survives being parsed, and hands map and address to the writer
 * for the type. The writers read values through the lenient readers at the top and gather query
 * keys in a sorted map, so equal nodes give equal links. That map is passed along by reference,
 * and a later step may overwrite or erase a key set earlier. Which escaper is used depends on the
 * place in the link, since a ":" or "@" means something different in each.
 */
#include "link/export.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "common/base64.h"
#include "common/format.h"
#include "common/text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "i18n/i18n.h"
#include "link/gost.h"

namespace corvane::link {

using common::json;
using i18n::T;

namespace {

// ---- Reading stored values ---------------------------------------------
// After the node file has been written and read again, ports may be 443.0
// and lists may hold generic values; these readers accept every such form.

const json* member(const json& map, std::string_view key) {
  // Anything but an object has no members, so every reader built on this one also copes with a
  // list or a bare value. A key that holds null still gives a pointer, which is how Export tells a
  // present key from a missing one. The pointer leads into map and must not outlive it.
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

std::string textOf(const json* v) {
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  // The unsigned test has to come first: is_number_integer is true for unsigned values too, and
  // reading a very large one as signed would turn it negative.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) return common::formatFloatPlain(v->get<double>());
  // Booleans, null, lists and maps have no text form here and count as missing.
  return {};
}

std::string str(const json& map, std::string_view key) { return textOf(member(map, key)); }

// Reads a count or port from a number or from text: 8443.0, 8443.9 and "8443" all give 8443. A
// missing key and text that is no number give 0, so a caller can't tell those from a stored 0.
std::int64_t num(const json& map, std::string_view key) {
  const json* v = member(map, key);
  if (!v) return 0;
  std::int64_t n = 0;
  if (v->is_number() && common::numberAsInt(*v, n)) return n;
  if (v->is_string()) {
    auto parsed = common::atoi(v->get_ref<const std::string&>());
    return parsed.ok() ? parsed.value : 0;
  }
  return 0;
}

// A single non-empty text counts as a list of one, so "h3" and ["h3"] read alike. List items that
// are not texts are skipped: ["20000:30000", 5] gives one item.
std::vector<std::string> strList(const json* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_array()) {
    for (const json& item : *v) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  } else if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    out.push_back(v->get<std::string>());
  }
  return out;
}

// A key holding null or a plain value is treated like a missing one, so callers need only a null
// check before reading from the map.
const json* obj(const json& map, std::string_view key) {
  const json* v = member(map, key);
  return v && v->is_object() ? v : nullptr;
}

// Strict on purpose of type: the text "true" or the number 1 is not true here, unlike the numbers
// and texts above, which are converted.
bool boolean(const json& map, std::string_view key) {
  const json* v = member(map, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A map whose "enabled" is the boolean true.
const json* enabledObj(const json& map, std::string_view key) {
  const json* v = obj(map, key);
  return v && boolean(*v, "enabled") ? v : nullptr;
}

// ---- Escaping ----------------------------------------------------------

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The fragment, and the single credential written before "@".
std::string escapeFragment(std::string_view s) {
  // The test is made per byte, so each byte of a multi-byte character is escaped: 家 becomes
  // %E5%AE%B6.
  return common::escapeBytes(s, [](unsigned char c) {
    return alnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The anytls and vless readers take only the user name of the user info, so
// a ":" written bare there would cut the credential short.
std::string escapeUserName(std::string_view s) {
  return common::escapeBytes(s, [](unsigned char c) {
    return alnum(c) || std::string_view("-_.~$&+=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// User name and password of "user:password@".
std::string escapeUserInfo(std::string_view s) {
  // Both ":" and "@" are missing from the kept set, so the user "u:1" becomes u%3A1 and the one
  // bare ":" left is the separator that userInfo adds.
  return common::escapeBytes(s, [](unsigned char c) {
    return alnum(c) || std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A space is written as "+", so a real "+" has to be escaped: "/a b+c,d" becomes %2Fa+b%2Bc%2Cd.
std::string escapeQuery(std::string_view s) {
  return common::escapeBytes(
      s, [](unsigned char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; },
      /*spaceAsPlus=*/true);
}

std::string userInfo(std::string_view user, std::string_view password) {
  return escapeUserInfo(user) + ":" + escapeUserInfo(password);
}

// One value per key, written in byte order of the keys.
using LinkQuery = std::map<std::string, std::string, std::less<>>;

// An empty value still writes its key and "=", as in "pbk=". A key that should be absent must
// therefore never be put in the map.
std::string encodeQuery(const LinkQuery& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += escapeQuery(key);
    out.push_back('=');
    out += escapeQuery(value);
  }
  return out;
}

// The comma is bare here. In a URL query escapeQuery later makes it %2C; in the vmess JSON it
// stays as it is.
std::string joinList(const std::vector<std::string>& items) { return common::join(items, ","); }

// ---- Transport and TLS -------------------------------------------------

struct TransportParts {
  // An unknown or missing transport type keeps this default and leaves the other fields empty.
  std::string network = "tcp";
  std::string host;
  std::string path;
  // Set for grpc alone, with the same text as path. The vmess writer uses path and has no field
  // for this one.
  std::string serviceName;
};

// Maps a stored transport to the names used in links, for both the query writer and the vmess
// JSON. The special case of http without TLS is left to those two callers, because the TLS map is
// not visible from here.
TransportParts exportTransport(const json& transport) {
  TransportParts t;
  const std::string type = str(transport, "type");
  if (type == "ws") {
    t.network = "ws";
    if (const json* headers = obj(transport, "headers")) t.host = str(*headers, "Host");
    t.path = str(transport, "path");
    if (std::int64_t ed = num(transport, "max_early_data"); ed > 0) {
      // Early data travels as a query inside the path: "/ws" with 2048 becomes "/ws?ed=2048", and
      // "/ws?x=1" becomes "/ws?x=1&ed=2048". Zero or less adds nothing.
      t.path += t.path.find('?') == std::string::npos ? "?" : "&";
      t.path += "ed=" + std::to_string(ed);
    }
  } else if (type == "grpc") {
    t.network = "grpc";
    t.path = str(transport, "service_name");
    t.serviceName = t.path;
  } else if (type == "http") {
    t.network = "http";
    // Here the host may be a list and is joined to "a.com,b.com"; httpupgrade below takes a single
    // text.
    t.host = joinList(strList(member(transport, "host")));
    t.path = str(transport, "path");
  } else if (type == "quic") {
    t.network = "quic";
  } else if (type == "httpupgrade") {
    t.network = "httpupgrade";
    t.host = str(transport, "host");
    t.path = str(transport, "path");
  }
  return t;
}

// Adds the TLS keys to query, and nothing at all when tls is null or not enabled.
void exportTLS(const json* tls, LinkQuery& query) {
  if (!tls || !boolean(*tls, "enabled")) return;
  query["security"] = "tls";
  if (std::string sni = str(*tls, "server_name"); !sni.empty()) query["sni"] = std::move(sni);
  if (boolean(*tls, "insecure")) {
    query["allowInsecure"] = "1";
    query["insecure"] = "1";
  }
  if (std::string alpn = joinList(strList(member(*tls, "alpn"))); !alpn.empty()) query["alpn"] = std::move(alpn);
  // An enabled utls map writes fp even when the fingerprint is empty; a disabled one writes
  // nothing.
  if (const json* utls = enabledObj(*tls, "utls")) query["fp"] = str(*utls, "fingerprint");
  if (const json* reality = enabledObj(*tls, "reality")) {
    // Replaces the "tls" set above, so this must stay after it. The public key is written even
    // when empty, the short id only when there is one.
    query["security"] = "reality";
    query["pbk"] = str(*reality, "public_key");
    if (std::string sid = str(*reality, "short_id"); !sid.empty()) query["sid"] = std::move(sid);
  }
}

// The TLS keys of links whose TLS is implied by the scheme.
void exportTLSWithoutSecurity(const json& outbound, LinkQuery& query) {
  // obj may give null here; exportTLS then leaves query alone and the erase finds nothing to
  // remove.
  exportTLS(obj(outbound, "tls"), query);
  query.erase("security");
}

void exportStream(const json& outbound, LinkQuery& query) {
  query["type"] = "tcp";
  if (const json* transport = obj(outbound, "transport")) {
    TransportParts t = exportTransport(*transport);
    query["type"] = t.network;
    if (!t.host.empty()) query["host"] = t.host;
    if (!t.path.empty()) query["path"] = t.path;
    if (!t.serviceName.empty()) query["serviceName"] = t.serviceName;
    // The test is for a missing tls map, not a disabled one. With no map, http becomes type tcp
    // with headerType http; with {"enabled":false} it stays http.
    if (str(*transport, "type") == "http" && !obj(outbound, "tls")) {
      query["type"] = "tcp";
      query["headerType"] = "http";
    }
  }
  if (const json* tls = enabledObj(outbound, "tls")) {
    exportTLS(tls, query);
  } else {
    // Every link made through here carries a security key: none, tls or reality.
    query["security"] = "none";
  }
}

// ---- Naive extra headers -----------------------------------------------

// Go's %v of a float64: the shortest digits, in exponent form when the
// decimal exponent is below -4 or at least 6 (1e+06, 1.5e-05).
std::string goFloat(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr);
  const auto e = text.find('e');
  int exp = 0;
  // from_chars reads a "-" but stops at a "+", so the plus sign is stepped over. 1e6 prints as
  // "1e+06", giving 6 and the exponent form; 123456 prints as "1.23456e+05", giving 5 and the
  // plain form.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  return common::formatFloatPlain(d);
}

// A header value in Go's default printed form.
std::string printed(const json& v) {
  // Lists and maps recurse: [1,"x"] gives "[1 x]" and {"a":1} gives "map[a:1]". Texts are written
  // without quotes at every depth.
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::null: return "<nil>";
    case json::value_t::number_float: return goFloat(v.get<double>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return textOf(&v);
    case json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(' ');
        out += printed(v[i]);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
        if (!first) out.push_back(' ');
        first = false;
        out += it.key() + ":" + printed(it.value());
      }
      return out + "]";
    }
    default: return {};
  }
}

// Writes one "name: value" line per header, with CRLF between lines and none after the last:
// {"X-B":"b c","X-A":1} gives "X-A: 1", CRLF, "X-B: b c".
std::string extraHeaders(const json& headers) {
  std::vector<std::string> names;
  for (auto it = headers.begin(); it != headers.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += "\r\n";
    out += name + ": " + printed(headers.at(name));
  }
  return out;
}

// ---- Links -------------------------------------------------------------

struct Common {
  std::string type;
  // The server as stored, with no brackets or escapes. The naive writer compares it with the
  // server name and vmess writes it as it is; the other writers use address.
  std::string server;
  std::int64_t port = 0;
  std::string address;   // host:port, IPv6 in brackets
  std::string fragment;  // "#" and the escaped name
};

std::string withQuery(const LinkQuery& query) { return "?" + encodeQuery(query); }

// A password without a user name is dropped. No query is written, so the TLS map decides the
// scheme and nothing more.
std::string exportHTTP(const json& o, const Common& c) {
  std::string link = enabledObj(o, "tls") ? "https://" : "http://";
  if (std::string user = str(o, "username"); !user.empty()) link += userInfo(user, str(o, "password")) + "@";
  return link + c.address + c.fragment;
}

std::string exportSocks(const json& o, const Common& c) {
  const std::string version = str(o, "version");
  // Since str also reads numbers, a version of 4 and one of "4" both match. Anything else, a
  // missing version included, is socks5.
  std::string link = version == "4" ? "socks4://" : version == "4a" ? "socks4a://" : "socks5://";
  if (std::string user = str(o, "username"); !user.empty()) link += userInfo(user, str(o, "password")) + "@";
  return link + c.address + c.fragment;
}

std::string exportNaive(const json& o, const Common& c) {
  std::string link = boolean(o, "quic") ? "naive+quic://" : "naive+https://";
  if (std::string user = str(o, "username"); !user.empty()) link += userInfo(user, str(o, "password")) + "@";
  link += c.address;
  LinkQuery query;
  if (const json* tls = obj(o, "tls")) {
    // The server name is left out when it equals the server. The tls map need not be enabled for
    // it to be written.
    if (std::string sni = str(*tls, "server_name"); !sni.empty() && sni != c.server) query["sni"] = std::move(sni);
  }
  if (const json* headers = obj(o, "extra_headers"); headers && !headers->empty()) {
    query["extra-headers"] = extraHeaders(*headers);
  }
  if (!query.empty()) link += withQuery(query);
  return link + c.fragment;
}

std::string exportTUIC(const json& o, const Common& c) {
  LinkQuery query;
  exportTLSWithoutSecurity(o, query);
  // This key and the next are written even when empty.
  query["congestion_control"] = str(o, "congestion_control");
  query["udp_relay_mode"] = str(o, "udp_relay_mode");
  return "tuic://" + userInfo(str(o, "uuid"), str(o, "password")) + "@" + c.address + withQuery(query) + c.fragment;
}

std::string exportVLESS(const json& o, const Common& c) {
  LinkQuery query;
  query["encryption"] = "none";
  if (std::string flow = str(o, "flow"); !flow.empty()) query["flow"] = std::move(flow);
  exportStream(o, query);
  return "vless://" + escapeUserName(str(o, "uuid")) + "@" + c.address + withQuery(query) + c.fragment;
}

std::string exportTrojan(const json& o, const Common& c) {
  LinkQuery query;
  exportStream(o, query);
  // ":" and "@" stay bare in this password; compare escapeUserName, which escapes the ":".
  return "trojan://" + escapeFragment(str(o, "password")) + "@" + c.address + withQuery(query) + c.fragment;
}

std::string exportAnyTLS(const json& o, const Common& c) {
  LinkQuery query;
  exportTLSWithoutSecurity(o, query);
  return "anytls://" + escapeUserName(str(o, "password")) + "@" + c.address + withQuery(query) + c.fragment;
}

std::string exportHysteria2(const json& o, const Common& c) {
  LinkQuery query;
  exportTLSWithoutSecurity(o, query);
  // The presence of the map is enough: an empty one writes both keys with empty values.
  if (const json* obfs = obj(o, "obfs")) {
    query["obfs"] = str(*obfs, "type");
    query["obfs-password"] = str(*obfs, "password");
  }
  std::vector<std::string> ranges = strList(member(o, "server_ports"));
  if (!ranges.empty()) {
    for (std::string& range : ranges) {
      // Stored ranges use ":" and the link uses "-", so "20000:30000" becomes "20000-30000". The
      // change is made on copies, not on the outbound.
      if (auto colon = range.find(':'); colon != std::string::npos) range[colon] = '-';
    }
    query["mport"] = joinList(ranges);
  }
  return "hysteria2://" + escapeFragment(str(o, "password")) + "@" + c.address + withQuery(query) + c.fragment;
}

// The whole node goes into a JSON object in base64, so the name sits in "ps" and no fragment is
// added. Port and alter id are written as texts. Turning the object into text can fail, hence the
// Result that the other writers don't need.
[[nodiscard]] common::Result<std::string> exportVMess(std::string_view name, const json& o, const Common& c) {
  json v = json::object();
  v["v"] = "2";
  v["ps"] = std::string(name);
  v["add"] = c.server;
  v["port"] = std::to_string(c.port);
  v["id"] = str(o, "uuid");
  v["aid"] = std::to_string(num(o, "alter_id"));
  std::string security = str(o, "security");
  v["scy"] = security.empty() ? std::string("auto") : std::move(security);
  v["net"] = "tcp";
  v["type"] = "none";
  if (const json* transport = obj(o, "transport")) {
    TransportParts t = exportTransport(*transport);
    v["net"] = t.network;
    // Same rule as in exportStream, written to the JSON fields instead of query keys.
    if (str(*transport, "type") == "http" && !obj(o, "tls")) {
      v["net"] = "tcp";
      v["type"] = "http";
    }
    // With a transport map both fields are written even when empty; without one neither is.
    v["host"] = t.host;
    v["path"] = t.path;
  }
  if (const json* tls = enabledObj(o, "tls")) {
    v["tls"] = "tls";
    v["sni"] = str(*tls, "server_name");
    if (std::string alpn = joinList(strList(member(*tls, "alpn"))); !alpn.empty()) v["alpn"] = std::move(alpn);
    // obj and not enabledObj: a disabled utls map still gives its fingerprint, unlike in
    // exportTLS.
    if (const json* utls = obj(*tls, "utls")) v["fp"] = str(*utls, "fingerprint");
  }
  auto text = common::toJson(v);
  if (!text) return common::fail(text.error());
  return "vmess://" + common::base64::encode(*text, common::base64::Encoding::Std);
}

std::string exportShadowsocks(const json& o, const Common& c) {
  const std::string credentials = str(o, "method") + ":" + str(o, "password");
  // "aes-256-gcm:pw" becomes YWVzLTI1Ni1nY206cHc. The URL alphabet without padding holds no
  // character that would need escaping before the "@".
  std::string link = "ss://" + common::base64::encode(credentials, common::base64::Encoding::RawURL) + "@" + c.address;
  LinkQuery query;
  // A gost map wins over a stored plugin, which is then ignored.
  if (const json* gost = obj(o, kGostKey)) {
    query["plugin"] = gostPluginString(*gost);
    // The reader takes "uot" only beside the gost plugin.
    if (const json* uot = enabledObj(o, "udp_over_tcp")) {
      // A missing or zero version is raised to 1.
      query["uot"] = std::to_string(std::max<std::int64_t>(num(*uot, "version"), 1));
    }
  } else if (std::string plugin = str(o, "plugin"); !plugin.empty()) {
    if (std::string opts = str(o, "plugin_opts"); !opts.empty()) plugin += ";" + opts;
    query["plugin"] = std::move(plugin);
  }
  if (!query.empty()) link += "/" + withQuery(query);
  return link + c.fragment;
}

}  // namespace

common::Result<std::string> Export(std::string_view name, const json& outbound) {
  // The key alone is enough, even with the value null, and it is tested before the type and the
  // address.
  if (member(outbound, "shadowtls")) return common::fail(T("带 ShadowTLS 的节点没有通用的分享链接格式"));

  Common c;
  c.type = str(outbound, "type");
  c.server = str(outbound, "server");
  c.port = num(outbound, "server_port");
  const std::string host = c.server.find(':') == std::string::npos ? c.server : "[" + c.server + "]";
  // The brackets are added before escaping, so "fe80::1%eth0" with port 1 becomes
  // [fe80::1%25eth0]:1.
  c.address = common::hostEscape(host + ":" + std::to_string(c.port));
  // A server no URL can carry (a name with ':' is taken for an IPv6 address,
  // whose zone may not hold every byte) would give a link that never reads.
  if (auto back = common::parseUrl("x://" + c.address); !back || back->hostname() != c.server) {
    return common::fail(T("服务器地址无效"));
  }
  c.fragment = "#" + escapeFragment(name);

  // Types are compared exactly, so "Trojan" is not trojan and ends in the refusal below.
  const std::string& t = c.type;
  if (t == "http") return exportHTTP(outbound, c);
  if (t == "socks") return exportSocks(outbound, c);
  if (t == "naive") return exportNaive(outbound, c);
  if (t == "tuic") return exportTUIC(outbound, c);
  if (t == "vless") return exportVLESS(outbound, c);
  if (t == "trojan") return exportTrojan(outbound, c);
  if (t == "anytls") return exportAnyTLS(outbound, c);
  if (t == "hysteria2") return exportHysteria2(outbound, c);
  if (t == "vmess") return exportVMess(name, outbound, c);
  if (t == "shadowsocks") return exportShadowsocks(outbound, c);
  return common::fail(common::sprintf(T("暂不支持导出 %s 类型的链接"), common::sanitizeUtf8(t)));
}

}  // namespace corvane::link
