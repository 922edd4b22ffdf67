#pragma once
// DNS server addresses as the user writes them, the cleaning of domain
// lists, the fake-IP exclusion list and the user's DNS overrides, turned into
// the core's DNS servers and rules.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/dns_trace.h"
#include "store/routing.h"

namespace corvane::config {

// DNS server tags of a run configuration.
inline constexpr std::string_view kDnsDirect = "dns-direct";
inline constexpr std::string_view kDnsRemote = "dns-remote";
inline constexpr std::string_view kDnsRemoteGlobal = "dns-remote-global";
inline constexpr std::string_view kDnsFakeIP = "dns-fakeip";
inline constexpr std::string_view kDnsHosts = "dns-hosts";
inline constexpr std::string_view kDnsOverridePrefix = "dns-override-";

// The core's type for DNS over HTTP/3, named by the "h3" scheme.
inline constexpr std::string_view kHttp3DnsType = "h3";

// A DNS server object (type, tag and, for a URL, server, server_port, path)
// from an address text: empty or "local", "dhcp" or "dhcp://auto", or a URL
// with scheme udp, tcp, tls, quic, https or h3; a text without "://" is a
// udp address. Host and port split as in a URL authority: an IPv6 address
// stands in brackets, otherwise the text after the last colon is the port.
[[nodiscard]] common::Result<common::json> parseDNS(std::string_view address, std::string_view tag);

// parseDNS, dialled through "proxy" unless local, with a host name resolved
// by "dns-direct".
[[nodiscard]] common::Result<common::json> remoteServer(std::string_view address, std::string_view tag);

// Trimmed, lower-cased, a leading "*." and the dots at both ends removed;
// empty results and repeats dropped, order kept.
std::vector<std::string> cleanDomains(const std::vector<std::string>& domains);

// The fake-IP exclusion text: one suffix per line, one leading "." removed,
// empty lines and "#" lines skipped, lower-cased; repeats kept.
std::vector<std::string> fakeIPExclusions(std::string_view text);

// The user's DNS overrides compiled for one configuration.
struct Overrides {
  std::vector<common::json> servers{};     // dns-override-<n> in order, then dns-hosts
  std::vector<common::json> dnsRules{};    // the dns-hosts rule first, then one per server override
  std::vector<common::json> routeRules{};  // "resolve" rules in the same order
  std::vector<std::string> suffixes{};     // domains of the server overrides
  std::vector<std::string> hostDomains{};  // domains of the fixed-address overrides
  std::vector<DNSStep> steps{};            // trace: "hosts" first, then one "override" each

  // The resolve rule r narrowed to names no override covers, with the
  // server when one is given.
  common::json withoutOverridden(common::json r, std::string_view server) const;
};

// Overrides are counted from 1 in list order, disabled and skipped ones
// included, so a server's tag stays put while others are switched off.
// Fixed addresses match only the exact names and win over a server; a
// server override matches a name and its subdomains and is dialled through
// the proxy only when viaProxy is set and the run uses the proxy.
[[nodiscard]] common::Result<Overrides> dnsOverrides(const std::vector<store::DNSOverride>& list, bool viaProxy);

}  // namespace corvane::config
