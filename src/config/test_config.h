#pragma once
// Configurations that serve measurements: the test configuration, where one
// local proxy listener sends each request to the node named by its proxy
// user name, and the timed-test groups of a run's configuration.

#include <string>
#include <string_view>
#include <vector>

#include "autotest/group.h"
#include "common/error.h"
#include "common/json.h"
#include "config/input.h"
#include "config/node_dns.h"
#include "config/rules.h"
#include "gost/relay.h"
#include "store/profiles.h"
#include "store/settings.h"

namespace corvane::config {

inline constexpr std::string_view kTestInbound = "test-in";

// "node-<id>": the tag of the profile's outbound in the test configuration.
std::string TestTag(const store::Profile& p);
// "n<id>": the proxy user name that selects the profile.
std::string TestUser(const store::Profile& p);

// The test configuration for the profiles: each gets its outbounds, a user
// of "test-in" on 127.0.0.1:port with the secret as password, and a route
// rule by that user. The first failing DNS reading, expansion, node DNS or
// plugin relay start fails the whole configuration with its error. A profile
// listed twice is built once. relay starts the plugin relay (the program's
// relay when empty).
[[nodiscard]] common::Result<common::json> BuildTest(const std::vector<store::Profile>& profiles,
                                                     const MemberLookup& member, const GroupDNSMap& groupDNS,
                                                     std::string_view clashAPI, std::string_view secret,
                                                     const store::Settings& settings, int port,
                                                     const gost::RelayStarter& relay = {});

// The policy groups of a built run configuration that are tested on a
// timer, in the order of in.Policies: auto, speed and fallback groups that
// got an outbound; speed and fallback groups with their loaded members
// (outbounds and endpoints both count, so WireGuard members stay in).
std::vector<autotest::Group> AutoTestGroups(const common::json& doc, const Input& in);

}  // namespace corvane::config
