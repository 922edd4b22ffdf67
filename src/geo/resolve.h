#pragma once
// A node's server name to one address, cancellable: the system resolver
// cannot be interrupted, so look-ups run on a small fixed set of threads
// and a caller whose context ends stops waiting for its answer.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "core/context.h"

namespace corvane::geo {

using LookupFunc = std::function<common::Result<std::vector<common::IpAddr>>(const std::string& host)>;

// At most this many look-ups run at once; more wait their turn.
inline constexpr int kLookupThreads = 4;

// A literal address as it is; otherwise the first IPv4 address of the
// system resolver's answer (a mapped IPv6 address counts, as IPv4), else
// its first address; "no address for %s" for an empty answer; resolver
// errors as they are; the context's error when it ends first.
[[nodiscard]] common::Result<common::IpAddr> Resolve(const core::Context& ctx, std::string_view host);
// The same with another resolver (tests).
[[nodiscard]] common::Result<common::IpAddr> ResolveWith(const core::Context& ctx, std::string_view host,
                                                         LookupFunc lookup);

}  // namespace corvane::geo
