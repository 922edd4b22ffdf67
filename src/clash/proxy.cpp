/*
 * Converts one Clash proxy mapping into a node holding a sing-box outbound, and locates the proxy,
 * provider and group sections of a Clash document. clashProxy drives the conversion: convertType
 * writes the type and its own keys, and that type then decides whether the transport, TLS and UDP
 * over TCP steps run. The steps fill one shared json object in place, which becomes the node's
 * outbound at the end. A refusal travels up as an error whose text is the reason, and no node is
 * built. Document reading is separate: UnmarshalYAML checks shapes and keeps pointers, while
 * looksClash scans raw text without parsing it.
 */
#include "clash/proxy.h"

#include <memory>
#include <utility>

#include "common/format.h"
#include "common/text.h"
#include "i18n/i18n.h"
#include "link/gost.h"
#include "link/outbound.h"
#include "link/steps.h"

namespace corvane::clash {

using common::json;
using i18n::T;

namespace {

// RFC 9110 token characters: a header name that is anything else would
// let a provider smuggle text into the relay's request.
bool isHeaderToken(std::string_view name) {
  // The loop below would accept an empty name, since it has no character to reject.
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Rejects line breaks and NUL, which could end a header line early. The explicit length 3 keeps
// the NUL in the set; a view built from the bare literal would stop before it.
bool safeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string joinList(const std::vector<std::string>& items) { return common::join(items, ","); }

// Shadowsocks plugin keys from "plugin" and "plugin-opts".
[[nodiscard]] common::Status ssPlugin(const CMap& proxy, const std::string& server, json& out) {
  const std::string plugin = proxy.s("plugin");
  const CMap opts = proxy.m("plugin-opts");
  // No plugin is the plain Shadowsocks case: out is left as it is and the conversion succeeds.
  if (plugin.empty()) return common::ok();
  if (plugin == "obfs") {
    // Builds the option text in "key=value;key=value" form: mode http with host a.com gives
    // "obfs=http;obfs-host=a.com".
    std::string o = "obfs=" + opts.s("mode");
    if (std::string host = opts.s("host"); !host.empty()) o += ";obfs-host=" + host;
    out["plugin"] = "obfs-local";
    out["plugin_opts"] = std::move(o);
    return common::ok();
  }
  if (plugin == "v2ray-plugin") {
    std::string mode = opts.s("mode");
    // An absent mode becomes websocket. With tls true, host a.com and path /x the text is
    // "mode=websocket;tls;host=a.com;path=/x"; tls is a bare flag, without a value.
    std::string o = "mode=" + (mode.empty() ? std::string("websocket") : mode);
    if (opts.b("tls")) o += ";tls";
    if (std::string host = opts.s("host"); !host.empty()) o += ";host=" + host;
    if (std::string path = opts.s("path"); !path.empty()) o += ";path=" + path;
    out["plugin"] = "v2ray-plugin";
    out["plugin_opts"] = std::move(o);
    return common::ok();
  }
  if (plugin == "shadow-tls") {
    json st = json::object();
    std::int64_t version = opts.i("version");
    // An absent version reads as 0 and is written as 2.
    st["version"] = version == 0 ? 2 : version;
    std::string host = opts.s("host");
    // Without a host of its own the handshake name falls back to the proxy's server address.
    st["server_name"] = host.empty() ? server : host;
    if (std::string password = opts.s("password"); !password.empty()) st["password"] = std::move(password);
    // The fingerprint comes from the proxy mapping itself, not from plugin-opts like the other
    // values here.
    if (std::string fp = proxy.s("client-fingerprint"); !fp.empty()) st["fingerprint"] = std::move(fp);
    out["shadowtls"] = std::move(st);
    return common::ok();
  }
  if (plugin == "gost-plugin") {
    std::string mode = opts.s("mode");
    if (mode.empty()) mode = "websocket";
    // Other modes refuse the proxy, and the error names plugin and mode together, as in
    // "gost-plugin quic".
    if (mode != "websocket") {
      return common::fail(common::sprintf(T("不支持的 ss 插件 %s"), "gost-plugin " + mode));
    }
    json g = json::object();
    std::string host = opts.s("host");
    g["host"] = host.empty() ? std::string(link::kGostDefaultHost) : host;
    std::string path = opts.s("path");
    g["path"] = path.empty() ? std::string("/") : path;
    const yaml::Node* mux = opts.get("mux");
    // Mux is on unless the document holds a real boolean false. An absent key or a quoted 'false'
    // is not of kind Bool, so both leave it on; opts.b would not tell absent from false.
    const bool muxOff = mux && mux->kind() == yaml::Kind::Bool && !mux->boolValue();
    if (!muxOff) g["mux"] = true;
    if (opts.b("tls")) {
      g["tls"] = true;
      // Skipping certificate checks has a meaning only with TLS, so the key is read inside this
      // branch.
      if (opts.b("skip-cert-verify")) g["insecure"] = true;
    }
    const CMap headers = opts.m("headers");
    if (!headers.empty()) {
      json h = json::object();
      for (const yaml::Entry& e : headers.node()->entries()) {
        std::string name(e.key->keyText());
        std::string value = scalarText(e.value);
        // A bad header is dropped by itself; the other headers and the proxy are kept.
        if (!isHeaderToken(name) || !safeHeaderValue(value)) continue;
        h[std::move(name)] = std::move(value);
      }
      // When no header passed the check, the key is left out rather than written as an empty
      // object.
      if (!h.empty()) g["headers"] = std::move(h);
    }
    out[link::kGostKey] = std::move(g);
    return common::ok();
  }
  return common::fail(common::sprintf(T("不支持的 ss 插件 %s"), plugin));
}

// Credentials go in as a pair keyed on the user name: without one, a password is not written; with
// one, the password is written even when empty.
void userPass(const CMap& proxy, json& out) {
  if (std::string user = proxy.s("username"); !user.empty()) {
    out["username"] = std::move(user);
    out["password"] = proxy.s("password");
  }
}

// The outbound type and its own keys for a Clash type; the error refuses
// the proxy.
[[nodiscard]] common::Status convertType(const CMap& proxy, const std::string& clashType, const std::string& server,
                                         json& out) {
  if (clashType == "ss") {
    const std::string cipher = proxy.s("cipher");
    const std::string method = link::SSMethod(cipher);
    // The check runs on the name SSMethod returns, while the error quotes the cipher as the
    // document spells it.
    if (!link::isShadowsocksMethod(method)) {
      return common::fail(common::sprintf(T("sing-box 不支持 Shadowsocks 加密方式 %s"), cipher));
    }
    out["type"] = "shadowsocks";
    out["method"] = method;
    out["password"] = proxy.s("password");
    // The plugin is converted last, and its refusal refuses the whole proxy.
    return ssPlugin(proxy, server, out);
  }
  if (clashType == "http") {
    out["type"] = "http";
    userPass(proxy, out);
    return common::ok();
  }
  if (clashType == "socks5") {
    out["type"] = "socks";
    out["version"] = "5";
    userPass(proxy, out);
    return common::ok();
  }
  if (clashType == "vmess") {
    out["type"] = "vmess";
    out["uuid"] = proxy.s("uuid");
    std::string cipher = proxy.s("cipher");
    out["security"] = cipher.empty() ? std::string("auto") : cipher;
    // Absent, zero and negative values leave the key out.
    if (std::int64_t alterId = proxy.i("alterId"); alterId >= 1) out["alter_id"] = alterId;
    return common::ok();
  }
  if (clashType == "vless") {
    out["type"] = "vless";
    out["uuid"] = proxy.s("uuid");
    if (std::string flow = proxy.s("flow"); !flow.empty()) out["flow"] = std::move(flow);
    // Set for VLESS whatever the proxy says; no Clash key is read for it.
    out["packet_encoding"] = "xudp";
    return common::ok();
  }
  if (clashType == "trojan" || clashType == "anytls") {
    // Both types have the same name on the two sides, so the Clash type is written unchanged.
    out["type"] = clashType;
    out["password"] = proxy.s("password");
    return common::ok();
  }
  if (clashType == "tuic") {
    const std::string uuid = proxy.s("uuid");
    // A token without a uuid is the mark of a v4 node. When a uuid is present the node is taken as
    // v5, and a token beside it is ignored.
    if (uuid.empty() && !proxy.s("token").empty()) {
      return common::fail(T("sing-box 只支持 TUIC v5，这是 TUIC v4 节点"));
    }
    out["type"] = "tuic";
    out["uuid"] = uuid;
    out["password"] = proxy.s("password");
    std::string cc = proxy.s("congestion-controller");
    out["congestion_control"] = cc.empty() ? std::string("bbr") : cc;
    std::string relay = proxy.s("udp-relay-mode");
    out["udp_relay_mode"] = relay.empty() ? std::string("native") : relay;
    if (proxy.b("reduce-rtt")) out["zero_rtt_handshake"] = true;
    return common::ok();
  }
  if (clashType == "hysteria") {
    const std::string protocol = common::toLower(proxy.s("protocol"));
    // The protocol is compared in lower case, so "UDP" passes; an absent one counts as UDP.
    if (!protocol.empty() && protocol != "udp") {
      return common::fail(common::sprintf(T("sing-box 的 Hysteria 只支持 UDP，不支持 %s"), protocol));
    }
    out["type"] = "hysteria";
    // auth-str wins over auth, so at most one of the two keys is written.
    if (std::string authStr = proxy.s("auth-str"); !authStr.empty()) {
      out["auth_str"] = std::move(authStr);
    } else if (std::string auth = proxy.s("auth"); !auth.empty()) {
      out["auth"] = std::move(auth);
    }
    if (std::string obfs = proxy.s("obfs"); !obfs.empty()) out["obfs"] = std::move(obfs);
    clashPorts(proxy, out);
    std::int64_t up = proxy.i("up");
    std::int64_t down = proxy.i("down");
    // Both rates get a value here: absent or below 1 gives 10 up and 50 down. CMap::i reads a
    // leading number, so "30 Mbps" gives 30.
    out["up_mbps"] = up < 1 ? 10 : up;
    out["down_mbps"] = down < 1 ? 50 : down;
    return common::ok();
  }
  if (clashType == "hysteria2") {
    out["type"] = "hysteria2";
    std::string password = proxy.s("password");
    // password is preferred, and auth is read when it is empty.
    out["password"] = password.empty() ? proxy.s("auth") : password;
    if (std::string obfs = proxy.s("obfs"); !obfs.empty()) {
      // Here obfs is an object with a type and its own password, unlike hysteria above, where it
      // is a plain string.
      out["obfs"] = json{{"type", obfs}, {"password", proxy.s("obfs-password")}};
    }
    clashPorts(proxy, out);
    // Unlike hysteria, no default rate is filled in: a value below 1 leaves the key out.
    if (std::int64_t up = proxy.i("up"); up >= 1) out["up_mbps"] = up;
    if (std::int64_t down = proxy.i("down"); down >= 1) out["down_mbps"] = down;
    return common::ok();
  }
  if (clashType == "snell") return clashSnell(proxy, out);
  return common::fail(common::sprintf(T("不支持的协议 %s"), clashType));
}

// Takes the converted type, not the Clash one. These types get a tls block even if the proxy does
// not ask for TLS.
bool forcesTLS(std::string_view type) {
  return type == "trojan" || type == "hysteria" || type == "hysteria2" || type == "tuic" || type == "anytls";
}
// For these types the proxy itself decides, through "tls" or "reality-opts". A type in neither
// list, such as shadowsocks, gets no tls block.
bool allowsTLS(std::string_view type) { return type == "vmess" || type == "vless" || type == "http"; }

// The options of the upgrade transport: http-upgrade-opts when that is a
// mapping, else ws-opts.
CMap upgradeOpts(const CMap& proxy) {
  CMap opts = proxy.m("http-upgrade-opts");
  return opts.isMapping() ? opts : proxy.m("ws-opts");
}

}  // namespace

common::Status UnmarshalYAML(std::string_view text, ClashDoc& doc) {
  auto root = yaml::parse(text);
  if (!root) return common::fail(root.error());
  return UnmarshalYAML(*root, doc);
}

// Collects into a local ClashDoc and assigns it at the end, so after a failure doc still holds
// what it held before.
common::Status UnmarshalYAML(const yaml::NodePtr& root, ClashDoc& doc) {
  if (!root) return common::fail(common::Error("yaml: no document"));
  if (auto s = yaml::expectRecord(*root); !s) return s;
  ClashDoc out;
  // Holding the root keeps the tree alive for the raw pointers stored next to it.
  out.root = root;
  const yaml::Node& r = *root;
  // The sections are checked in a fixed order, so with several wrong ones the error reported is
  // the first in this order, not the first in the text.
  auto proxies = yaml::sequenceAt(r, "proxies");
  if (!proxies) return common::fail(proxies.error());
  auto old = yaml::sequenceAt(r, "Proxy");
  if (!old) return common::fail(old.error());
  auto providers = yaml::mappingAt(r, "proxy-providers");
  if (!providers) return common::fail(providers.error());
  auto groups = yaml::sequenceAt(r, "proxy-groups");
  if (!groups) return common::fail(groups.error());
  out.proxies = *proxies;
  out.old = *old;
  out.providers = *providers;
  out.groups = *groups;
  doc = std::move(out);
  return common::ok();
}

// A line (the text's first, or one after a "\n") that starts with a
// top-level Clash key, then optional white space (line breaks included),
// then ":". Read by hand: the text may be a large body of share links.
bool looksClash(std::string_view text) {
  static constexpr std::string_view kKeys[] = {
      "proxies", "Proxy",      "proxy-providers", "proxy-groups",        "Proxy Group", "mixed-port", "socks-port",
      "port",    "redir-port", "allow-lan",       "external-controller", "rules",       "Rule",
  };
  // The vertical tab is not in this set, so "socks-port \v:" does not match.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  for (std::size_t start = 0;;) {
    // The view runs to the end of the text, not of the line, so that white space after a key may
    // cross line breaks: "proxies\n:" matches.
    const std::string_view line = text.substr(start);
    for (std::string_view key : kKeys) {
      if (!line.starts_with(key)) continue;
      std::size_t i = key.size();
      while (i < line.size() && space(line[i])) ++i;
      // Without a colon the search goes on with the next key, because one key can begin another:
      // for "Proxy Group:" the key "Proxy" stops at the "G", and "Proxy Group" then matches.
      if (i < line.size() && line[i] == ':') return true;
    }
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return false;
    // After a final "\n" start equals the text size; substr allows that and gives an empty line,
    // and the next pass returns false.
    start = nl + 1;
  }
}

common::Result<int> snellVersion(std::int64_t version) {
  // 0 is what an absent version reads as, so it takes the default, 4.
  if (version == 0 || version == 4 || version == 5) return 4;
  if (version == 6) return 6;
  return common::fail(common::sprintf(T("不支持 Snell v%d（支持 v4、v5、v6）"), version));
}

common::Status clashSnell(const CMap& proxy, json& out) {
  auto version = snellVersion(proxy.i("version"));
  // The version is checked before the first write, so a refusal leaves out untouched.
  if (!version) return common::fail(version.error());
  out["type"] = "snell";
  out["version"] = *version;
  out["psk"] = proxy.s("psk");
  // Version 5 arrives here as 4 and so gets its obfs options too; for 6 they are not read.
  if (*version == 4) {
    const CMap obfs = proxy.m("obfs-opts");
    std::string mode = obfs.s("mode");
    // "none" is treated like an absent mode, and the host is written only together with a mode.
    if (!mode.empty() && mode != "none") {
      out["obfs_mode"] = std::move(mode);
      if (std::string host = obfs.s("host"); !host.empty()) out["obfs_host"] = std::move(host);
    }
  }
  if (proxy.b("reuse")) out["reuse"] = true;
  return common::ok();
}

void clashPorts(const CMap& proxy, json& outbound) {
  const std::string ports = proxy.s("ports");
  if (ports.empty()) return;
  json ranges = json::array();
  // Slash and comma both separate entries; turning the first into the second lets one split handle
  // "5-7/9,11".
  for (const std::string& part : link::splitList(common::replaceAll(ports, "/", ","))) {
    // Splits at the first dash, so "5-7" becomes "5:7". The two sides are not checked to be
    // numbers.
    if (auto dash = part.find('-'); dash != std::string::npos) {
      ranges.push_back(part.substr(0, dash) + ":" + part.substr(dash + 1));
    } else {
      // A single port is written as a range of one: 9 becomes "9:9".
      ranges.push_back(part + ":" + part);
    }
  }
  outbound["server_ports"] = std::move(ranges);
}

// Supplies clashTLS with a server name when the proxy gives none. Networks other than h2, ws and
// httpupgrade give "".
std::string clashHost(const CMap& proxy) {
  const std::string network = proxy.s("network");
  if (network == "h2") {
    auto hosts = proxy.m("h2-opts").list("host");
    // A TLS name is a single host, so the first of the list is taken, while clashTransport passes
    // on all of them.
    return hosts.empty() ? std::string() : hosts.front();
  }
  if (network == "ws") return proxy.m("ws-opts").m("headers").s("Host");
  if (network == "httpupgrade") return upgradeOpts(proxy).m("headers").s("Host");
  return {};
}

common::Result<std::optional<json>> clashTransport(const CMap& proxy) {
  const std::string network = proxy.s("network");
  if (network == "h2") {
    const CMap opts = proxy.m("h2-opts");
    // Clash's "h2" is built as the "http" transport; its "http" network below is instead "tcp"
    // with an "http" header type.
    return link::buildTransport("http", joinList(opts.list("host")), opts.s("path"), "", "");
  }
  if (network == "ws") {
    const CMap opts = proxy.m("ws-opts");
    const std::string host = opts.m("headers").s("Host");
    const std::string path = opts.s("path");
    // This flag turns a ws proxy into an httpupgrade one, and the early data options below are not
    // read for it.
    if (opts.b("v2ray-http-upgrade")) return link::buildTransport("httpupgrade", host, path, "", "");
    auto t = link::buildTransport("ws", host, path, "", "");
    // Two cases leave here: an error, and a success that holds no transport. Past this line **t is
    // valid.
    if (!t || !*t) return t;
    if (std::int64_t early = opts.i("max-early-data"); early > 0) {
      json& map = **t;
      map["max_early_data"] = early;
      std::string header = opts.s("early-data-header-name");
      map["early_data_header_name"] = header.empty() ? std::string("Sec-WebSocket-Protocol") : header;
    }
    return t;
  }
  if (network == "grpc") {
    return link::buildTransport("grpc", "", "", proxy.m("grpc-opts").s("grpc-service-name"), "");
  }
  if (network == "http") {
    const CMap opts = proxy.m("http-opts");
    auto paths = opts.list("path");
    // All hosts are joined with commas, but of the paths the first is used.
    return link::buildTransport("tcp", joinList(opts.m("headers").list("Host")), paths.empty() ? "" : paths.front(), "",
                                "http");
  }
  if (network == "httpupgrade") {
    const CMap opts = upgradeOpts(proxy);
    return link::buildTransport("httpupgrade", opts.m("headers").s("Host"), opts.s("path"), "", "");
  }
  // Other networks, the empty one included, go to the builder under their own name, and its answer
  // or refusal is returned.
  return link::buildTransport(network, "", "", "", "");
}

std::optional<json> clashTLS(const CMap& proxy, std::string_view server, bool forced) {
  const CMap reality = proxy.m("reality-opts");
  // Reality options ask for TLS by themselves, even without "tls: true".
  if (!forced && !proxy.b("tls") && reality.empty()) return std::nullopt;
  json tls = json::object();
  tls["enabled"] = true;
  // The name is the first non-empty of servername, sni, the transport's Host and the server
  // address. With neither servername nor sni, a ws Host of cdn.test wins over the server
  // 192.0.2.1.
  std::string name = proxy.s("servername");
  if (name.empty()) name = proxy.s("sni");
  if (name.empty()) name = clashHost(proxy);
  if (name.empty()) name = std::string(server);
  if (!name.empty()) tls["server_name"] = std::move(name);
  if (proxy.b("skip-cert-verify") || link::isCertHash(proxy.s("fingerprint"))) tls["insecure"] = true;
  if (auto alpn = proxy.list("alpn"); !alpn.empty()) tls["alpn"] = std::move(alpn);
  std::string fingerprint = proxy.s("client-fingerprint");
  if (!reality.empty()) {
    json r = json::object();
    r["enabled"] = true;
    r["public_key"] = reality.s("public-key");
    if (std::string sid = reality.s("short-id"); !sid.empty()) r["short_id"] = std::move(sid);
    tls["reality"] = std::move(r);
    // Reality needs a uTLS fingerprint in sing-box, so chrome is filled in when the proxy names
    // none. This must come before the utls block is written below.
    if (fingerprint.empty()) fingerprint = "chrome";
  }
  if (!fingerprint.empty()) tls["utls"] = json{{"enabled", true}, {"fingerprint", fingerprint}};
  return tls;
}

common::Result<link::Node> clashProxy(const CMap& proxy) {
  const std::string server = proxy.s("server");
  const std::int64_t port = proxy.i("port");
  // An absent or unreadable port reads as 0 and is refused here along with negative ones.
  if (server.empty() || port <= 0) return common::fail(T("缺少服务器信息"));
  // The outbound contract allows ports up to 65535 only.
  if (port > 65535) return common::fail(common::sprintf(T("无效端口: %s"), proxy.s("port")));

  json out = json::object();
  out["server"] = server;
  out["server_port"] = port;
  const std::string clashType = proxy.s("type");
  if (auto s = convertType(proxy, clashType, server, out); !s) return common::fail(s.error());
  // convertType sets "type" on each path that succeeds, so the read cannot miss. From here on the
  // names are the converted ones: "ss" is "shadowsocks" and "socks5" is "socks".
  const std::string type = out["type"].get<std::string>();

  if (type == "vless" || type == "vmess" || type == "trojan") {
    auto transport = clashTransport(proxy);
    if (!transport) return common::fail(transport.error());
    // The outer optional being empty means plain TCP, and no key is written.
    if (*transport) out["transport"] = std::move(**transport);
  }

  const bool forced = forcesTLS(type);
  if (forced || allowsTLS(type)) {
    if (auto tls = clashTLS(proxy, server, forced)) {
      if (type == "tuic") {
        // TUIC runs over QUIC and needs an ALPN; h3 is the default, and a list given by the proxy
        // is kept.
        if (!tls->contains("alpn")) (*tls)["alpn"] = json::array({"h3"});
        if (proxy.b("disable-sni")) (*tls)["disable_sni"] = true;
      }
      out["tls"] = std::move(*tls);
    }
  }

  if (type == "shadowsocks" && proxy.b("udp-over-tcp") && !out.contains("udp_over_tcp")) {
    std::int64_t version = proxy.i("udp-over-tcp-version");
    // An absent version reads as 0 and becomes 1.
    out["udp_over_tcp"] = json{{"enabled", true}, {"version", version < 1 ? 1 : version}};
  }

  link::Node node;
  node.name = proxy.s("name");
  // out is moved into a shared const tree, so all keys have to be set before this line.
  node.outbound = link::ForCore(std::make_shared<const json>(std::move(out)));
  return node;
}

}  // namespace corvane::clash
