#pragma once
// One line of the DNS decision trace that the DNS settings page shows: which
// server answers which names, in the order the core tries the rules.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::config {

struct DNSStep {
  std::string kind{};      // "hosts", "override", "entry", "fakeip-exclude", "smart", "fakeip", "final", "node"
  std::string source{};    // of an "entry": the routing step's source
  std::int64_t index = 0;  // of an "entry": the routing step's index
  std::string scene{};     // of an "entry": the routing step's scene
  std::vector<std::string> values{};
  std::string server{};     // "hosts", "override", "block", "direct", "remote", "fakeip", "smart"
  std::string addr{};       // the server's address text
  bool proxy = false;       // the server is reached through the proxy
  bool sub = false;         // the subscription's own DNS is in use
  bool otherTypes = false;  // of "final": queries other than A/AAAA under fake-IP

  friend bool operator==(const DNSStep&, const DNSStep&) = default;
};

// Keys in field order; index and server always written, other empty or
// false fields left out.
void writeJson(common::JsonWriter& w, const DNSStep& v);

}  // namespace corvane::config
