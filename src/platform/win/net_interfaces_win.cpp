// Network interfaces on Windows: GetAdaptersAddresses, with each unicast
// address's on-link prefix length as its mask.
// Winsock 2 comes before the headers that would pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/sockaddr.h"
#include "common/win/win_text.h"
#include "platform/net_interfaces.h"

namespace corvane::platform {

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
      const common::IpAddr ip = common::ipOfSockaddr(u->Address.lpSockaddr);
      if (ip.valid()) iface.addrs.push_back({ip, static_cast<int>(u->OnLinkPrefixLength)});
    }
    out.push_back(std::move(iface));
  }
  return out;
}

}  // namespace corvane::platform
