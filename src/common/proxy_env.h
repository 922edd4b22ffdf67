#pragma once
// The proxy that the environment names for a request, by the rules of Go's
// net/http default transport (ProxyFromEnvironment): HTTP_PROXY or
// http_proxy for http, HTTPS_PROXY or https_proxy for https, NO_PROXY or
// no_proxy for the exceptions; requests to localhost and loopback addresses
// always go direct. The HTTP client itself never looks at the environment:
// callers that should honour it ask here and pass the answer as the
// request's proxy.

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::common::http {

// The proxy URL schemes a request's proxy may have (the HTTP client takes
// them all; socks5 lets the proxy resolve the target's name, as Go's SOCKS
// dialer does).
inline bool supportedProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

struct EnvironmentProxy {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  // REQUEST_METHOD is set: we run as a CGI program, where HTTP_PROXY may
  // come from a request's "Proxy:" header and is never used.
  bool cgi = false;

  // The variables of this process's environment (the upper-case name wins
  // when both are set and not empty).
  static EnvironmentProxy fromEnvironment();

  // The proxy URL for a request to url, "" for a direct connection. A proxy
  // without a scheme is an http one ("host:port"); http, https, socks5 and
  // socks5h proxies are given as they are. A proxy value that does not
  // parse is passed over (direct). The one error: an http request in a CGI
  // environment with HTTP_PROXY set.
  [[nodiscard]] Result<std::string> proxyFor(std::string_view url) const;
};

}  // namespace corvane::common::http
