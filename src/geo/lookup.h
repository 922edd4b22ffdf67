#pragma once
// The system resolver, one blocking call per name (linux/ and win/).

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip.h"

namespace corvane::geo {

// Every address of the answer for host, in answer order; an error names
// the host ("lookup <host>: <why>").
[[nodiscard]] common::Result<std::vector<common::IpAddr>> SystemLookup(const std::string& host);

// An address of a resolver answer from its bytes: 4 for IPv4, 16 for IPv6.
inline common::IpAddr addrFromBytes(const void* bytes, std::size_t n) {
  if (n == 4) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), bytes, 4);
    return common::IpAddr::v4(b);
  }
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), bytes, 16);
  return common::IpAddr::v6(b);
}

}  // namespace corvane::geo
