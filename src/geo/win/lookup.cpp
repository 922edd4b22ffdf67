/*
 * Looks up a host name through GetAddrInfoW and returns its IPv4 and IPv6 addresses in the order
 * the system lists them. Winsock is started once, on the first call, and the result is kept, so a
 * failed start fails each later call too.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <mutex>

#include "common/win/win_text.h"
#include "geo/lookup.h"

namespace corvane::geo {

common::Result<std::vector<common::IpAddr>> SystemLookup(const std::string& host) {
  static std::once_flag started;
  static int startup = 0;
  // Look-ups come from several threads at once; those that arrive during the start wait until
  // startup is set.
  std::call_once(started, [] {
    WSADATA data{};
    startup = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startup != 0)
    return common::fail("lookup " + host + ": " + common::win::errorText(static_cast<unsigned long>(startup)));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the system may list one address several times, once for each type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const std::wstring name = common::win::widen(host);
  const int rc = GetAddrInfoW(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return common::fail("lookup " + host + ": " + common::win::errorText(static_cast<unsigned long>(rc)));
  std::vector<common::IpAddr> out;
  for (ADDRINFOW* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      out.push_back(addrFromBytes(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4));
    } else if (a->ai_family == AF_INET6) {
      out.push_back(addrFromBytes(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16));
    }
  }
  FreeAddrInfoW(list);
  return out;
}

}  // namespace corvane::geo
