// Network interfaces on Windows: GetAdaptersAddresses, with each unicast
// address's on-link prefix length as its mask.
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/win/win_text.h"
#include "platform/net_interfaces.h"

namespace corvane::platform {

namespace {

common::IpAddr addressOf(const SOCKADDR* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return common::IpAddr::v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return common::IpAddr::v6(b);
  }
  return {};
}

}  // namespace

common::Result<std::vector<NetInterface>> NetInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the call.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != NO_ERROR) return common::fail("GetAdaptersAddresses: " + common::win::errorText(rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface iface;
    iface.name = a->FriendlyName ? common::win::narrow(a->FriendlyName) : std::string();
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const common::IpAddr ip = addressOf(u->Address.lpSockaddr);
      if (ip.valid()) iface.addrs.push_back({ip, static_cast<int>(u->OnLinkPrefixLength)});
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace corvane::platform
