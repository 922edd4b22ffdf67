#pragma once
// The computer's network interfaces with their addresses, for the offer of
// local networks to exclude from TUN mode.

#include <string>
#include <vector>

#include "common/error.h"
#include "common/ip.h"

namespace corvane::platform {

struct InterfaceAddress {
  common::IpAddr ip;
  int prefixLen = -1;  // the mask's length; -1 when the address has none
};

struct NetInterface {
  std::string name;  // as the system names it (the friendly name on Windows)
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addrs;
};

// The interfaces in the system's order (getifaddrs on Linux,
// GetAdaptersAddresses on Windows).
[[nodiscard]] common::Result<std::vector<NetInterface>> NetInterfaces();

}  // namespace corvane::platform
