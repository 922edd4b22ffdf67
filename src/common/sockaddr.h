#pragma once
// The address of a socket address structure (IPv4 or IPv6), for the few
// places that read the system's own lists of addresses.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstring>

#include "common/ip.h"

namespace corvane::common {

// The zero address for a null pointer or another family.
inline IpAddr ipOfSockaddr(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IpAddr::v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IpAddr::v6(b);
  }
  return {};
}

}  // namespace corvane::common
