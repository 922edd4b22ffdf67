#include <gtest/gtest.h>

#include "platform/net_interfaces.h"

namespace corvane::platform {
namespace {

TEST(NetInterfaces, ListsTheLoopbackWithItsMask) {
  auto list = NetInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  bool found = false;
  for (const auto& iface : *list) {
    if (!iface.loopback) continue;
    EXPECT_TRUE(iface.up) << iface.name;
    for (const auto& a : iface.addrs) {
      if (a.ip.is4() && a.ip.toString() == "127.0.0.1") {
        EXPECT_EQ(a.prefixLen, 8);
        found = true;
      }
    }
  }
  // Without this check an empty list would pass.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvane::platform
