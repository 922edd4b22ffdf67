#pragma once
// The outbound section of a run configuration: the main selector "proxy",
// one selector or URL test per policy group, the node outbounds and
// "direct", in this order, with the maps of what was built.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/expand.h"
#include "config/input.h"
#include "config/tags.h"
#include "store/policy.h"
#include "store/profiles.h"

namespace corvane::config {

struct StartMembers {
  std::vector<store::Profile> members{};  // in selector order
  std::int64_t start = 0;                 // the member to start on; 0 for none
};

// speed: the stored pick while it is a member, else the fastest answering
// member; fallback: the first answering member; auto: members ordered by
// latency (untested, then failed ones last), no start; select: the stored
// pick.
StartMembers startMembers(const std::vector<store::Profile>& members, const store::Policy& policy);

// "direct" with keep-alive.
common::json directOutbound();

// Sets the resolvers of one expanded profile's outbounds (node DNS); the
// group ids run parallel to the outbounds.
using ApplyNodeDNS =
    std::function<common::Status(std::vector<common::json>& outbounds, const std::vector<std::int64_t>& groups)>;

struct OutboundSection {
  std::vector<common::json> outbounds{};  // proxy, policy groups, nodes, direct
  TagMap builtNodes{};                    // every profile whose expansion succeeded
  TagMap builtPolicies{};                 // every policy group that got an outbound
};

// Without Node only "direct". A Node that cannot be expanded fails the
// section with its ChainError; any other such profile is left out, and a
// policy group left without loaded members gets no outbound. apply (may be
// empty) runs on each expansion; its error fails the section.
[[nodiscard]] common::Result<OutboundSection> buildOutbounds(const Input& in, const ApplyNodeDNS& apply);

}  // namespace corvane::config
