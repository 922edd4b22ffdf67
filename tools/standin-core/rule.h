#pragma once
// Rule conditions as the core reads them, shared by the route rules and the
// rules inside rule sets.
//
// A plain rule matches when each group of its conditions holds:
//   (domain | domain_suffix | domain_keyword | domain_regex | ip_cidr | ip_is_private)
//   & (port | port_range) & (source_ip_cidr | source_ip_is_private)
//   & (source_port | source_port_range) & every other condition;
// a logical rule combines its rules with "and" or "or"; `invert` negates.
// Conditions the stand-in cannot know (process, package, Wi-Fi...) never hold.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net.h"

namespace standin {

using json = nlohmann::json;

// What the router knows of one connection.
struct Metadata {
  std::string inbound;      // inbound tag
  std::string inboundType;  // "mixed", "socks"
  std::string user;         // authenticated user name, empty without one
  asio::ip::address source;
  std::uint16_t sourcePort = 0;
  Destination destination;  // as the client asked for it
  // The destination address when the client gave one, or the addresses a
  // resolve action found for the name.
  std::vector<asio::ip::address> addresses;
  std::string network = "tcp";
  std::string protocol;     // found by sniffing: "http", "tls", "dns"
  std::string sniffedHost;  // the name sniffing found

  // The destination name in lower case (the sniffed name when the client gave
  // an address); empty when there is none.
  std::string domain() const;
};

class RuleSet;
using RuleSetLookup = std::function<const RuleSet*(const std::string& tag)>;

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool match(const Metadata& metadata) const = 0;
};

enum class RuleScope {
  Headless,  // inside a rule set
  Route,     // a route rule (its action keys are accepted and skipped here)
};

// Compiles one rule object. Unknown keys and malformed values are errors, as
// the core's strict decoding makes them.
std::expected<std::unique_ptr<Condition>, std::string> compileCondition(const json& rule, RuleScope scope,
                                                                        const RuleSetLookup& ruleSets);

// The rule's conditions as text, e.g. "domain_suffix=[a.com b.com] invert=true";
// action keys are left out.
std::string describeCondition(const json& rule);

bool isPrivateAddress(const asio::ip::address& address);

}  // namespace standin
