// What the timed tests decide without a core: the time-out of the core's
// group re-test and the key that tells networks apart.
#include "app/timed_tests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::app {
namespace {

// The two branches meet without a jump: 2999 gives the fixed 8000, 3000 gives 3000 + 5000 = 8000,
// and 3001 is the first value to raise the result.
TEST(GroupTestTimeout, Table) {
  struct Case {
    std::int64_t testTimeout, want;
  } cases[] = {{0, 8000}, {2000, 8000}, {2999, 8000}, {3000, 8000}, {3001, 8001}, {10000, 15000}};
  for (const auto& c : cases) EXPECT_EQ(groupTestTimeout(c.testTimeout), c.want) << c.testTimeout;
}

// Text that does not parse fails the test but still yields an invalid address, which networkKey
// skips, so the rest of the table runs on.
platform::InterfaceAddress addr(std::string_view text, int prefix = 24) {
  auto ip = common::parseAddr(text);
  EXPECT_TRUE(ip) << text;
  return {ip ? *ip : common::IpAddr(), prefix};
}

// The braces fill NetInterface by position, and up and loopback are neighbouring bools, so
// swapping them would compile unnoticed.
platform::NetInterface iface(std::string name, std::vector<platform::InterfaceAddress> addrs, bool up = true,
                             bool loopback = false) {
  return {std::move(name), up, loopback, std::move(addrs)};
}

TEST(NetworkKey, Table) {
  struct Case {
    const char* name;
    std::vector<platform::NetInterface> list;
    std::string want;
  } cases[] = {
      {"nothing", {}, ""},
      {"each IPv4 address of an up interface, sorted by bytes",
       {iface("wlan0", {addr("192.168.1.20"), addr("10.0.0.2")}), iface("Ethernet", {addr("172.16.0.9")})},
       "Ethernet=172.16.0.9,wlan0=10.0.0.2,wlan0=192.168.1.20"},
      {"down, loopback and the core's TUN interface do not count",
       {iface("eth0", {addr("10.1.1.1")}, false), iface("lo", {addr("127.0.0.1", 8)}, true, true),
        iface("Corvane", {addr("172.19.0.1", 30)}), iface("eth1", {addr("10.2.2.2")})},
       "eth1=10.2.2.2"},
      {"the TUN name is compared exactly", {iface("corvane", {addr("172.19.0.1", 30)})}, "corvane=172.19.0.1"},
      {"IPv6 and IPv4 link-local addresses do not count",
       {iface("eth0", {addr("fe80::1", 64), addr("2001:db8::5", 64), addr("169.254.10.1", 16), addr("10.0.0.7")})},
       "eth0=10.0.0.7"},
      {"a 4-in-6 address counts as IPv4", {iface("eth0", {addr("::ffff:10.0.0.8", 120)})}, "eth0=10.0.0.8"},
      {"an address that did not read is left out",
       {iface("eth0", {{common::IpAddr(), -1}, addr("10.0.0.9")})},
       "eth0=10.0.0.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkKey(c.list), c.want) << c.name;
}

TEST(NetworkKey, TheSystemsInterfacesGiveAKeyWithoutLoopback) {
  // Whatever this machine has: the call works, and the loopback address
  // never takes part.
  EXPECT_EQ(networkKey().find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
