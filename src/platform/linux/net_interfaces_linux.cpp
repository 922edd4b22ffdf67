// Network interfaces on Linux: getifaddrs lists one entry per address;
// they are gathered per interface in the order of first appearance.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/sockaddr.h"
#include "platform/net_interfaces.h"

namespace corvane::platform {

namespace {

// The number of leading one bits of a mask; -1 when the ones are not
// contiguous.
int maskLength(const common::IpAddr& mask) {
  const auto& b = mask.bytes16();
  const std::size_t from = mask.is4() ? 12 : 0;
  int ones = 0;
  bool zero = false;
  for (std::size_t i = from; i < 16; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (b[i] >> bit) & 1;
      if (one && zero) return -1;
      if (one)
        ++ones;
      else
        zero = true;
    }
  }
  return ones;
}

}  // namespace

common::Result<std::vector<NetInterface>> NetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return common::fail(std::string("getifaddrs: ") + std::strerror(errno));
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  std::vector<NetInterface> out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    NetInterface* iface = nullptr;
    for (auto& known : out) {
      if (known.name == it->ifa_name) iface = &known;
    }
    if (!iface) {
      out.push_back(NetInterface{it->ifa_name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      iface = &out.back();
    }
    const common::IpAddr ip = common::ipOfSockaddr(it->ifa_addr);
    if (!ip.valid()) continue;
    const common::IpAddr mask = common::ipOfSockaddr(it->ifa_netmask);
    iface->addrs.push_back({ip, mask.valid() && mask.bitLen() == ip.bitLen() ? maskLength(mask) : -1});
  }
  return out;
}

}  // namespace corvane::platform
