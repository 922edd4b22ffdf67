/*
 * Turns DNS addresses and override entries typed by the user into JSON server and rule objects.
 * parseDNS does the parsing and knows nothing of routing; remoteServer and dnsOverrides call it
 * and then add the proxy detour and the resolver for a host name. dnsOverrides ties each server to
 * its DNS rule and route rule by a shared tag, and holds fixed addresses back until the whole list
 * is read. The domain lists it leaves in Overrides are what withoutOverridden later excludes from
 * a general resolve rule.
 */
#include "config/dns.h"
#include "config/lists.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "common/format.h"
#include "common/ip.h"
#include "common/text.h"
#include "common/url.h"
#include "i18n/i18n.h"

namespace corvane::config {

namespace {

using common::json;

// Matched against a lower-cased scheme, so entries must be lower case. Apart from h3, the scheme
// is also written out as the server type, so a new entry here becomes a type name in the
// configuration.
constexpr std::array<std::string_view, 6> kDnsSchemes = {"udp", "tcp", "tls", "quic", "https", "h3"};

json server(std::string_view type, std::string_view tag) {
  json s = json::object();
  s["type"] = type;
  s["tag"] = tag;
  return s;
}

bool isIP(std::string_view host) { return common::parseAddr(host).has_value(); }

// The server's host name, when it has one that must itself be resolved.
bool needsResolver(const json& s) {
  // Local and dhcp servers carry no "server" field and end here with false.
  auto it = s.find("server");
  if (it == s.end() || !it->is_string()) return false;
  const auto& host = it->get_ref<const std::string&>();
  return !host.empty() && !isIP(host);
}

// "local" is not an accepted scheme, so this type comes only from an empty address or the bare
// word.
bool isLocal(const json& s) {
  auto it = s.find("type");
  return it != s.end() && it->is_string() && it->get_ref<const std::string&>() == "local";
}

// The address as written, but with a password in its user information
// masked the way Go's URL.Redacted does: error texts may reach the log.
std::string redacted(const common::Url& url, const std::string& raw) {
  // Without a password the text is returned untouched, since rebuilding it from the parsed URL
  // could change its spelling.
  if (!url.user || !url.user->hasPassword) return raw;
  common::Url masked = url;
  masked.user->password = "xxxxx";
  return masked.toString();
}

// Rejects signs and spaces as well as letters, so a port such as "+53" fails whatever atoi makes
// of it.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

common::Result<json> parseDNS(std::string_view address, std::string_view tag) {
  std::string_view text = common::trimSpace(address);
  std::string lower = common::toLower(text);
  if (lower.empty() || lower == "local") return server("local", tag);
  if (lower == "dhcp" || lower == "dhcp://auto") return server("dhcp", tag);

  std::string raw(text);
  if (raw.find("://") == std::string::npos) raw = "udp://" + raw;
  auto url = common::parseUrl(raw);
  if (!url) return common::fail(url.error());
  std::string host = url->hostname();
  if (host.empty()) return common::fail(common::errorf(i18n::T("无效 DNS 地址 %q"), redacted(*url, raw)));

  const std::string& scheme = url->scheme;  // already lower-cased
  if (std::find(kDnsSchemes.begin(), kDnsSchemes.end(), scheme) == kDnsSchemes.end()) {
    // The message shows the scheme as the user wrote it.
    std::string_view written = std::string_view(raw).substr(0, scheme.size());
    // The slice assumes that raw begins with the scheme. If it does not match, the parsed,
    // lower-cased scheme is shown instead.
    if (!common::equalFoldAscii(written, scheme)) written = scheme;
    return common::fail(common::errorf(i18n::T("不支持的 DNS 协议 %q"), written));
  }
  // This may be a view into url->scheme, so url must stay alive and unchanged until the last use
  // of type below.
  std::string_view type = scheme == "h3" ? kHttp3DnsType : std::string_view(scheme);

  json s = server(type, tag);
  s["server"] = host;
  std::string port = url->port();
  // Without a port, server_port is left out instead of being filled with a default here.
  if (!port.empty()) {
    auto n = common::atoi(port);
    if (!allDigits(port) || !n.ok()) return common::fail(common::errorf(i18n::T("无效 DNS 端口 %q"), port));
    s["server_port"] = n.value;
  }
  // A path matters only to the two HTTP types and is dropped for the others. "/dns-query" is left
  // out too, so a host with that path gives the same object as the host alone; a bare "/" is kept.
  if ((type == "https" || type == kHttp3DnsType) && !url->path.empty() && url->path != "/dns-query") {
    s["path"] = url->path;
  }
  return s;
}

common::Result<json> remoteServer(std::string_view address, std::string_view tag) {
  auto s = parseDNS(address, tag);
  if (!s) return s;
  // A dhcp server gets the detour as well, but no resolver, because it has no host name.
  if (!isLocal(*s)) {
    (*s)["detour"] = "proxy";
    // A server cannot look up its own host name, so another one has to do it.
    if (needsResolver(*s)) (*s)["domain_resolver"] = kDnsDirect;
  }
  return s;
}

std::vector<std::string> cleanDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : domains) {
    std::string s = common::toLower(common::trimSpace(d));
    std::string_view v = s;
    // "*." is taken off once, before the dots: "*.Example.com." becomes "example.com", while
    // "*.*.a.com" keeps one "*.". Repeats are judged on this cleaned form, so "*.a.com" and
    // "A.com" count as one.
    if (v.starts_with("*.")) v.remove_prefix(2);
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (v.empty()) continue;
    std::string name(v);
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> fakeIPExclusions(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : common::split(text, "\n")) {
    std::string_view v = common::trimSpace(line);
    // The dot goes before the two tests below, so a lone "." is skipped as empty and ".#x" as a
    // comment.
    if (v.starts_with('.')) v.remove_prefix(1);
    if (v.empty() || v.starts_with('#')) continue;
    out.push_back(common::toLower(v));
  }
  return out;
}

json Overrides::withoutOverridden(json r, std::string_view server) const {
  // With no overrides there is nothing to exclude, so r stays a plain rule and needs no logical
  // wrapper.
  if (suffixes.empty() && hostDomains.empty()) {
    r["action"] = "resolve";
    if (!server.empty()) r["server"] = server;
    return r;
  }
  json exclude = json::object();
  exclude["invert"] = true;
  if (!suffixes.empty()) exclude["domain_suffix"] = textList(suffixes);
  if (!hostDomains.empty()) exclude["domain"] = textList(hostDomains);
  json rule = json::object();
  rule["type"] = "logical";
  rule["mode"] = "and";
  // For suffix a.com and exact name b.com this reads: r matches, and the name is neither under
  // a.com nor equal to b.com. r becomes a mere condition here, so the action and server belong on
  // the outer rule.
  rule["rules"] = json::array({std::move(r), std::move(exclude)});
  rule["action"] = "resolve";
  if (!server.empty()) rule["server"] = server;
  return rule;
}

common::Result<Overrides> dnsOverrides(const std::vector<store::DNSOverride>& list, bool viaProxy) {
  Overrides out;
  // Keyed by domain, so when two fixed-address entries name the same domain, the later one's
  // addresses replace the earlier one's.
  std::map<std::string, std::vector<std::string>> hosts;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& o = list[i];
    std::vector<std::string> domains = cleanDomains(o.domains);
    if (o.disabled || domains.empty()) continue;

    if (!o.ips.empty()) {
      // Fixed answers: the server text is not looked at, even when no
      // address is valid.
      std::vector<std::string> ips;
      for (const auto& ip : o.ips) {
        auto a = common::parseAddr(common::trimSpace(ip));
        if (a) ips.push_back(a->toString());
      }
      // Invalid addresses were dropped one by one above; an entry left with none adds nothing at
      // all.
      if (!ips.empty()) {
        for (const auto& d : domains) hosts[d] = ips;
        out.hostDomains.insert(out.hostDomains.end(), domains.begin(), domains.end());
      }
      continue;
    }

    std::string_view text = common::trimSpace(o.server);
    if (text.empty()) continue;
    std::string tag = std::string(kDnsOverridePrefix) + std::to_string(i + 1);
    auto s = parseDNS(text, tag);
    // One unreadable address fails the whole list, but a disabled entry was skipped before parsing
    // and cannot cause this. domains is not empty here, so front() is valid.
    if (!s) return common::fail(common::errorf(i18n::T("DNS 复写（%s）: %w"), domains.front(), s.error()));
    bool proxied = false;
    if (!isLocal(*s)) {
      if (o.viaProxy && viaProxy) {
        (*s)["detour"] = "proxy";
        proxied = true;
      }
      // Needed with or without the proxy, since the server's own name must be resolved either way.
      if (needsResolver(*s)) (*s)["domain_resolver"] = kDnsDirect;
    }
    out.servers.push_back(std::move(*s));

    json dnsRule = json::object();
    dnsRule["domain_suffix"] = textList(domains);
    dnsRule["server"] = tag;
    out.dnsRules.push_back(std::move(dnsRule));

    // Names the same server as the DNS rule, so routing by address sees the answer that a DNS
    // query for the name would get.
    json routeRule = json::object();
    routeRule["domain_suffix"] = textList(domains);
    routeRule["action"] = "resolve";
    routeRule["server"] = tag;
    out.routeRules.push_back(std::move(routeRule));

    out.suffixes.insert(out.suffixes.end(), domains.begin(), domains.end());

    DNSStep step;
    step.kind = "override";
    step.values = domains;
    step.server = "override";
    step.addr = std::string(text);
    step.proxy = proxied;
    out.steps.push_back(std::move(step));
  }

  // Done after the loop because the single hosts server needs the complete map. Its rules go to
  // the front so that an exact name is matched before a suffix override covering it; the server
  // can go last because rules refer to it by tag.
  if (!hosts.empty()) {
    json predefined = json::object();
    for (const auto& [name, ips] : hosts) predefined[name] = textList(ips);
    json h = server("hosts", kDnsHosts);
    h["predefined"] = std::move(predefined);
    out.servers.push_back(std::move(h));

    json dnsRule = json::object();
    dnsRule["domain"] = textList(out.hostDomains);
    dnsRule["server"] = kDnsHosts;
    out.dnsRules.insert(out.dnsRules.begin(), std::move(dnsRule));

    json routeRule = json::object();
    routeRule["domain"] = textList(out.hostDomains);
    routeRule["action"] = "resolve";
    routeRule["server"] = kDnsHosts;
    out.routeRules.insert(out.routeRules.begin(), std::move(routeRule));

    DNSStep step;
    step.kind = "hosts";
    step.values = out.hostDomains;
    step.server = "hosts";
    out.steps.insert(out.steps.begin(), std::move(step));
  }
  return out;
}

}  // namespace corvane::config
