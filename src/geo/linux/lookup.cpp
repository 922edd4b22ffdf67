#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "geo/lookup.h"

namespace corvane::geo {

common::Result<std::vector<common::IpAddr>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return common::fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<common::IpAddr> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      out.push_back(addrFromBytes(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4));
    } else if (a->ai_family == AF_INET6) {
      out.push_back(addrFromBytes(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16));
    }
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace corvane::geo
