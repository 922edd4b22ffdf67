#pragma once
// The route tester: which routing step a domain, URL or address would take
// under the current settings, and how the domain's addresses would be found
// on the way. It answers from the compiled routing steps and the rule-set
// files, asking the core's own matcher whether a text is in a rule set.
// Also the small operations of the routing views: the registrable domain of
// a host, the running programs and the program picker.
//
// Operations: TestRoute, RootDomain, RunningPrograms, PickProgram.
//
// Takes no lock: it reads rule-set files that writers only ever replace
// whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/ip.h"
#include "common/json.h"
#include "config/entry.h"
#include "platform/programs.h"

namespace corvane::app {

struct RouteMatch {
  std::string input;
  std::string source;  // private, excluded, ads, rule, scene or final
  std::int64_t index = -1;
  std::string scene;
  std::string target;
  std::string note;      // left out when empty
  std::string resolved;  // left out when empty
};
void writeJson(common::JsonWriter& w, const RouteMatch& m);

inline constexpr common::Duration kRuleSetMatchLimit = std::chrono::seconds(10);
inline constexpr common::Duration kResolveLimit = std::chrono::seconds(5);

struct RouteHooks {
  // The IPv4 addresses of domain through a DNS server setting; unset: the
  // program's DNS client within kResolveLimit.
  std::function<std::vector<common::IpAddr>(std::string_view server, std::string_view domain)> resolve;
  // Unset: the system's list.
  std::function<common::Result<std::vector<platform::RunningProgram>>()> runningPrograms;
};

class RouteTester final : public Component {
 public:
  explicit RouteTester(App& app);

  RouteHooks& hooks() { return hooks_; }

  // ---- Exported --------------------------------------------------------------

  [[nodiscard]] common::Result<RouteMatch> TestRoute(std::string_view text);
  std::string RootDomain(std::string_view host) const;
  [[nodiscard]] common::Result<std::vector<platform::RunningProgram>> RunningPrograms();
  // The chosen executable's file name; "" when the user cancelled.
  [[nodiscard]] common::Result<std::string> PickProgram();

  // ---- Steps -------------------------------------------------------------------

  // Whether the text is in the rule set of tag (its file in the rule-set
  // folder), by the core's matcher; false when anything fails.
  bool ruleSetMatches(std::string_view tag, std::string_view text) const;
  bool entryMatches(std::string_view host, bool isDomain, const std::vector<common::IpAddr>& addrs,
                    const config::Entry& step) const;
  std::vector<common::IpAddr> resolveDirect(std::string_view server, std::string_view domain) const;

 private:
  App& app_;
  RouteHooks hooks_;
};

// The host of a route tester input: trimmed, lower-cased, without an
// http(s) scheme, path, query, fragment, port or brackets. Nothing when
// that leaves an empty text, one with other characters than a-z 0-9 . - _
// : [ ], or one starting with "-" (the core's command line would read it
// as an option).
std::optional<std::string> routeHost(std::string_view text);

// A private (10/8, 172.16/12, 192.168/16, fc00::/7), loopback or link-local
// unicast address.
bool isPrivateRoute(const common::IpAddr& ip);

}  // namespace corvane::app
