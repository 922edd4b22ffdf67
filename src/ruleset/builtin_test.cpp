#include "ruleset/builtin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"

namespace corvane::ruleset {

// Made by the same generator as the program's own set, from testdata/builtin.
BuiltinRuleSets::Files testEmbeddedRuleSetFiles();

namespace {

namespace fs = std::filesystem;

std::string fixture(std::string_view name) { return corvane::testing::testdataFile("builtin/" + std::string(name)); }

TEST(EmbeddedRuleSets, GeneratorCarriesFilesByteForByte) {
  const auto files = testEmbeddedRuleSetFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& name : {"geoip-test.srs", "geosite-test!x.srs"}) {
    auto it = files.find(name);
    ASSERT_NE(it, files.end()) << name;
    EXPECT_EQ(it->second, fixture(name)) << name;
  }
}

TEST(EmbeddedRuleSets, ProgramSetMatchesTheBuild) {
  const auto& sets = builtinRuleSets();
#if CORVANE_HAS_BUILTIN_RULESETS
  for (const auto& tag : {"geoip-cn", "geosite-cn", "geosite-geolocation-!cn"}) {
    EXPECT_TRUE(Has(tag)) << tag;
  }
  EXPECT_EQ(sets.files().size(), 3u);
  for (const auto& [name, bytes] : sets.files()) EXPECT_EQ(bytes.substr(0, 3), "SRS") << name;
#else
  // Built without the folder: nothing is carried, the sets are fetched.
  EXPECT_TRUE(sets.files().empty());
  EXPECT_FALSE(Has("geoip-cn"));
  testing::TempDir dir;
  EXPECT_FALSE(Install("geoip-cn", dir.file("geoip-cn.srs")));
  EXPECT_FALSE(fs::exists(dir.file("geoip-cn.srs")));
#endif
}

class BuiltinTest : public ::testing::Test {
 protected:
  BuiltinRuleSets sets{testEmbeddedRuleSetFiles()};
  testing::TempDir dir;
};

TEST_F(BuiltinTest, Has) {
  EXPECT_TRUE(sets.Has("geoip-test"));
  EXPECT_TRUE(sets.Has("geosite-test!x"));
  EXPECT_FALSE(sets.Has("geoip-test.srs"));
  EXPECT_FALSE(sets.Has("geoip-cn"));
  EXPECT_FALSE(sets.Has(""));
  EXPECT_FALSE(BuiltinRuleSets().Has("geoip-test"));
}

TEST_F(BuiltinTest, InstallWritesTheBytesAndLeavesNoTemporary) {
  const fs::path target = dir.file("geoip-test.srs");
  ASSERT_TRUE(sets.Install("geoip-test", target));
  EXPECT_EQ(common::readFile(target).value_or(""), fixture("geoip-test.srs"));
  EXPECT_FALSE(fs::exists(dir.file("geoip-test.srs.tmp")));
#ifndef _WIN32
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
}

TEST_F(BuiltinTest, InstallReplacesAnExistingFile) {
  const fs::path target = dir.file("geosite-test!x.srs");
  ASSERT_TRUE(common::writeFile(target, "old and much longer content than the set itself"));
  ASSERT_TRUE(common::writeFile(common::atomicTempPath(target), "left over"));
  ASSERT_TRUE(sets.Install("geosite-test!x", target));
  EXPECT_EQ(common::readFile(target).value_or(""), fixture("geosite-test!x.srs"));
  EXPECT_FALSE(fs::exists(common::atomicTempPath(target)));
}

TEST_F(BuiltinTest, InstallOfASetNotCarriedCreatesNothing) {
  const fs::path target = dir.file("geoip-cn.srs");
  auto s = sets.Install("geoip-cn", target);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("geoip-cn"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(BuiltinTest, InstallRefusesUnsafeTags) {
  // Carried under a name that only an unsafe tag would reach.
  static constexpr std::string_view kBytes = "SRS\x01 x";
  BuiltinRuleSets odd({{"a:b.srs", kBytes}, {"../up.srs", kBytes}});
  for (std::string_view tag : {"a:b", "../up", "", "x/../../evil"}) {
    EXPECT_FALSE(odd.Has(tag)) << tag;
    EXPECT_FALSE(odd.Install(tag, dir.file("out.srs"))) << tag;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(BuiltinTest, InstallIntoAMissingFolderFailsWithoutAFile) {
  const fs::path target = dir.file("absent/geoip-test.srs");
  auto s = sets.Install("geoip-test", target);
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir.file("absent/geoip-test.srs.tmp")));
}

TEST_F(BuiltinTest, FailedInstallKeepsTheOldTarget) {
  // A folder in the temporary's place makes the write fail.
  const fs::path target = dir.file("geoip-test.srs");
  ASSERT_TRUE(common::writeFile(target, "old"));
  fs::create_directory(common::atomicTempPath(target));
  ASSERT_TRUE(common::writeFile(common::atomicTempPath(target) / "keep", "x"));
  EXPECT_FALSE(sets.Install("geoip-test", target));
  EXPECT_EQ(common::readFile(target).value_or(""), "old");
}

}  // namespace
}  // namespace corvane::ruleset
