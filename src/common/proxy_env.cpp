/*
 * Takes a snapshot of the proxy variables, then decides for each URL between a proxy and a direct
 * connection. proxyFor picks the value by the request's scheme, turns it into a full URL, and only
 * then looks at local targets and the exception list, which is parsed anew on each call. Hosts are
 * compared in lower case and addresses with IPv4-mapped forms unmapped, on both sides.
 */
#include "common/proxy_env.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "common/ip.h"
#include "common/text.h"
#include "common/url.h"

namespace corvane::common::http {
namespace {

// A variable that is set but empty counts as unset, so an empty HTTPS_PROXY still lets https_proxy
// through.
std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The proxy URL of a variable's value, or none when it does not parse.
std::optional<std::string> parseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto url = parseUrl(value);
  if (url && supportedProxyScheme(url->scheme)) return url->toString();
  // "host:port" (which may even parse, as a scheme "host") means an http
  // proxy.
  if (auto http = parseUrl("http://" + value)) return http->toString();
  return std::nullopt;
}

IpAddr plain(const IpAddr& ip) { return ip.unmap(); }

// One entry of NO_PROXY.
struct Exception {
  enum class Kind { kAll, kPrefix, kAddress, kDomain } kind = Kind::kAll;
  Prefix prefix;
  IpAddr ip;
  std::string host;        // kDomain: with a leading "."
  bool matchHost = false;  // kDomain: the name without the dot matches too
  std::string port;        // "" for any

  bool matches(const std::string& reqHost, const std::string& reqPort, const std::optional<IpAddr>& reqIp) const {
    switch (kind) {
      case Kind::kAll: return true;
      case Kind::kPrefix: return reqIp && prefix.contains(*reqIp);
      case Kind::kAddress: return reqIp && *reqIp == ip && (port.empty() || port == reqPort);
      case Kind::kDomain:
        // With host ".example.com", "a.example.com" matches by suffix but "notexample.com" does
        // not, as the dot is part of the comparison.
        if (hasSuffix(reqHost, host) || (matchHost && reqHost == std::string_view(host).substr(1))) {
          return port.empty() || port == reqPort;
        }
        return false;
    }
    return false;
  }
};

std::vector<Exception> parseNoProxy(std::string_view list) {
  std::vector<Exception> out;
  for (std::string_view raw : split(list, ",")) {
    const std::string p = asciiLower(trimSpace(raw));
    if (p.empty()) continue;
    // A star outweighs the whole list: entries gathered so far are dropped and the rest is not
    // read.
    if (p == "*") return {Exception{}};
    if (auto prefix = parsePrefix(p)) {
      Exception e;
      e.kind = Exception::Kind::kPrefix;
      e.prefix = prefix->masked();
      out.push_back(std::move(e));
      continue;
    }
    std::string host = p;
    std::string port;
    // "[2001:db8::1]:80" gives host 2001:db8::1 and port 80; an entry that does not split stays
    // whole, with no port.
    if (auto hp = splitHostPort(p)) {
      // A port with no host is malformed.
      if (hp->host.empty()) continue;
      host = hp->host;
      port = hp->port;
    }
    if (auto ip = parseAddr(host); ip && ip->zone().empty()) {
      Exception e;
      e.kind = Exception::Kind::kAddress;
      e.ip = plain(*ip);
      e.port = port;
      out.push_back(std::move(e));
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" and ".example.com" match below the name;
    // "example.com" matches the name itself too.
    if (host.starts_with("*.")) host.erase(0, 1);
    Exception e;
    e.kind = Exception::Kind::kDomain;
    // "example.com" is stored as ".example.com" with matchHost set; "*.example.com" has lost its
    // star by now and is stored the same way with matchHost unset.
    e.matchHost = host.front() != '.';
    e.host = e.matchHost ? "." + host : host;
    e.port = port;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

EnvironmentProxy EnvironmentProxy::fromEnvironment() {
  EnvironmentProxy env;
  env.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
  env.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
  env.noProxy = firstSet("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  env.cgi = method != nullptr && *method != '\0';
  return env;
}

Result<std::string> EnvironmentProxy::proxyFor(std::string_view url) const {
  auto req = parseUrl(trimSpace(url));
  if (!req) return std::unexpected(req.error());
  std::optional<std::string> proxy;
  if (req->scheme == "https") {
    proxy = parseProxy(httpsProxy);
  } else if (req->scheme == "http") {
    proxy = parseProxy(httpProxy);
    // This comes before the localhost and NO_PROXY checks, so in a CGI environment even a request
    // they would send direct fails here.
    if (proxy && cgi) {
      return fail("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (!proxy) return std::string();

  const std::string name = req->hostname();
  std::string port = req->port();
  if (port.empty()) port = req->scheme == "https" ? "443" : "80";
  if (name == "localhost") return std::string();
  std::optional<IpAddr> ip;
  if (auto parsed = parseAddr(name); parsed && parsed->zone().empty()) {
    ip = plain(*parsed);
    if (ip->isLoopback()) return std::string();
  }
  const std::string host = asciiLower(trimSpace(name));
  for (const Exception& e : parseNoProxy(noProxy)) {
    // Address entries only ever match addresses; names match either.
    if (e.kind != Exception::Kind::kDomain && e.kind != Exception::Kind::kAll && !ip) continue;
    if (e.matches(host, port, ip)) return std::string();
  }
  return *proxy;
}

}  // namespace corvane::common::http
