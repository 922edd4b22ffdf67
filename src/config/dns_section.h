#pragma once
// The DNS step of a run configuration: the "dns" section (servers, rules,
// final server, strategy), the compiled DNS overrides, and the values the
// route section needs to resolve names the same way, with the DNS trace.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/dns.h"
#include "config/entry.h"
#include "config/input.h"

namespace corvane::config {

// The outbound tag of a stored target: empty for "block".
using TargetTag = std::function<std::string(std::string_view target)>;

struct DNSSection {
  common::json dns{};                   // servers, rules, final, strategy
  Overrides overrides{};                // their route rules and domain lists feed the route section
  std::string finalTag{};               // dns-remote when a node is used outside direct mode, else dns-direct
  std::string unlisted{};               // the server for names in neither list set
  std::vector<std::string> listSets{};  // geosite-geolocation-!cn, then geosite-cn when the steps use it
  bool smart = false;                   // the smart rules were written
  bool fakeIP = false;                  // fake-IP is active
};

// The DNS step. entries are the final routing steps; resolve and
// finalDirect are the build's flags (some route rule matches by address;
// a node is used and the route final is "direct"); nodeServers are the
// DNS servers made for node server names, in order. Stores the trace into
// in.DNSTrace when it is set and the step succeeds.
[[nodiscard]] common::Result<DNSSection> buildDNS(const Input& in, const std::vector<Entry>& entries, bool resolve,
                                                  bool finalDirect, const TargetTag& targetTag,
                                                  const std::vector<common::json>& nodeServers);

}  // namespace corvane::config
