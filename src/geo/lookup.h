#pragma once
// The system resolver, one blocking call per name (linux/ and win/).

#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip.h"

namespace corvane::geo {

// Every address of the answer for host, in answer order; an error names
// the host ("lookup <host>: <why>").
[[nodiscard]] common::Result<std::vector<common::IpAddr>> SystemLookup(const std::string& host);

}  // namespace corvane::geo
