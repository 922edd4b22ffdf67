/*
 * Checks the line numbers CheckCIDRs reports, the JSON both operations answer with, and the
 * filtering in adaptersFrom. The fixture builds an App on a temporary folder and a fake clock and
 * finds the component in it, while the adapter test needs no App because it calls the free
 * function with a made-up list.
 */
#include "app/tun_exclusions.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

platform::InterfaceAddress addr(std::string_view ip, int bits) { return {*common::parseAddr(ip), bits}; }

class TunExclusionsTest : public ::testing::Test {
 protected:
  AppOptions options() {
    AppOptions o;
    o.baseDir = dir_.path();
    o.clock = &clock_;
    return o;
  }
  corvane::testing::TempDir dir_;
  corvane::testing::FakeClock clock_;
  App app_{options()};
};

TEST_F(TunExclusionsTest, CheckCIDRsCountsEveryLine) {
  const TunExclusions& t = *app_.find<TunExclusions>();
  struct Case {
    const char* text;
    std::vector<int> bad;
  };
  const Case cases[] = {
      {"10.0.0.0/8\n\n# only a comment\n192.168.1.300\n", {4}},
      {"192.168.1.7", {}},
      {"", {}},
      {"fd00::/8  # ula\nnot a network\r\n172.16.0.0/33\n2001:db8::1", {2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.CheckCIDRs(c.text), c.bad) << c.text;
}

TEST_F(TunExclusionsTest, OperationsAnswerListsNeverNull) {
  auto reply = app_.ops().callText("CheckCIDRs", R"(["10.0.0.0/8"])");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "[]");
  app_.find<TunExclusions>()->hooks().interfaces = [] {
    return common::Result<std::vector<platform::NetInterface>>(common::fail("no interfaces here"));
  };
  reply = app_.ops().callText("ListAdapters", "[]");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "[]");
}

TEST(TunExclusions, AdaptersOfferTheirOwnNetworks) {
  std::vector<platform::NetInterface> list = {
      {"lo", true, true, {addr("127.0.0.1", 8), addr("::1", 128)}},
      {"Wi-Fi",
       true,
       false,
       {addr("fe80::1234", 64), addr("2001:db8:5::23", 64), addr("192.168.1.23", 24), addr("169.254.3.4", 16)}},
      {"Ethernet", false, false, {addr("10.1.2.3", 8)}},
      {"corvane", true, false, {addr("172.19.0.1", 30)}},
      {"Mapped", true, false, {addr("::ffff:10.9.8.7", 112), addr("10.20.0.5", -1)}},
      {"Bare", true, false, {addr("fe80::1", 64)}},
  };
  // Wi-Fi's networks are in text order, not address order. Mapped keeps 112 - 96 = 16 bits and
  // loses the address with length -1. Bare has a link-local address alone, so it is dropped.
  const std::vector<Adapter> want = {
      {"Wi-Fi", {"192.168.1.0/24", "2001:db8:5::/64"}},
      {"Mapped", {"10.9.0.0/16"}},
  };
  EXPECT_EQ(adaptersFrom(list), want);
}

}  // namespace
}  // namespace corvane::app
