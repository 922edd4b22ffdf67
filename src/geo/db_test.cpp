/*
 * Runs the country lookup against small database files from the test directory: one of the right
 * type, one of another type and one that does not exist.
 */
#include "geo/db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/test_paths.h"

namespace corvane::geo {
namespace {

const std::filesystem::path kDir = corvane::testing::kGeoTestDbDir;

common::IpAddr ip(std::string_view s) { return common::parseAddr(s).value(); }

TEST(CountryDB, LooksUpNetworks) {
  auto db = DB::Open(kDir / "sing-geoip.mmdb");
  ASSERT_TRUE(db) << db.error().message();
  struct Case {
    std::string addr, code;
  };
  // The IPv4-mapped form must give the same code as the plain address. An address outside the
  // stored networks gives "", and the zone of the last one is cut off before the lookup.
  for (const Case& c : {Case{"192.0.2.5", "JP"}, Case{"::ffff:192.0.2.5", "JP"}, Case{"198.51.100.200", "US"},
                        Case{"203.0.113.1", ""}, Case{"10.1.2.3", "DE"}, Case{"2001:db8::1", "SG"},
                        Case{"2001:db9::1", ""}, Case{"127.0.0.1", ""}, Case{"fe80::1%eth0", ""}}) {
    EXPECT_EQ(db->Country(ip(c.addr)), c.code) << c.addr;
  }
  // A default-constructed address is not valid and is turned away before the database is asked.
  EXPECT_EQ(db->Country(common::IpAddr()), "");
  db->Close();
  EXPECT_EQ(db->Country(ip("192.0.2.5")), "");
}

TEST(CountryDB, RefusesAnotherType) {
  auto db = DB::Open(kDir / "other-type.mmdb");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "unexpected database type \"GeoIP2-Country\"");
}

TEST(CountryDB, MissingFileIsAnError) {
  auto db = DB::Open(kDir / "missing.mmdb");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("missing.mmdb"), std::string::npos);
}

}  // namespace
}  // namespace corvane::geo
