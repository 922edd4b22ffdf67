#pragma once
// The route: rules in order, the first decisive one wins, else `final`.
// Actions: route (the default), reject and hijack-dns end the walk; sniff,
// resolve and route-options act on the connection's data and go on.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "outbound.h"
#include "rule.h"
#include "ruleset.h"

namespace standin {

struct Decision {
  enum class Kind { Route, Reject, HijackDns };
  Kind kind = Kind::Route;
  std::string outbound;  // for Route
  std::string rule;      // "ip_is_private=true => route(direct)", or "final"
};

// Reads the first bytes of a connection and fills in protocol and name.
using Sniff = std::function<awaitable<void>(Metadata&)>;

class Router {
 public:
  // Loads the rule sets (relative paths are taken from the working folder)
  // and compiles the rules; tags must name existing outbounds and rule sets.
  static std::expected<std::unique_ptr<Router>, std::string> build(const Config& config, const Outbounds& outbounds);

  awaitable<Decision> decide(Metadata& metadata, const Sniff& sniff) const;

  const std::string& finalTag() const { return final_; }

 private:
  struct Rule {
    std::unique_ptr<Condition> condition;
    std::string action;
    std::string outbound;
    std::string text;
  };
  std::map<std::string, std::unique_ptr<RuleSet>> ruleSets_;
  std::vector<Rule> rules_;
  std::string final_;
};

}  // namespace standin
