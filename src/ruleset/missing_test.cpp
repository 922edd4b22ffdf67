#include "ruleset/missing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace corvane::ruleset {
namespace {

using Tags = std::vector<std::string>;

class MissingRuleSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(common::writeFile(dir.file("geosite-good.srs"), "SRS\x01 body"));
    ASSERT_TRUE(common::writeFile(dir.file("geoip-empty.srs"), ""));
    std::filesystem::create_directory(dir.file("geosite-folder.srs"));
  }
  std::string folder() const { return common::pathToUtf8(dir.path()); }

  testing::TempDir dir;
};

TEST_F(MissingRuleSetsTest, AbsentEmptyAndFolderAreMissing) {
  EXPECT_EQ(MissingRuleSets(folder(), {"geoip-empty", "geosite-good", "geosite-absent", "geosite-folder"}),
            (Tags{"geoip-empty", "geosite-absent", "geosite-folder"}));
}

TEST_F(MissingRuleSetsTest, PresentFilesGiveNothing) {
  EXPECT_TRUE(MissingRuleSets(folder(), {"geosite-good", "geosite-good"}).empty());
  EXPECT_TRUE(MissingRuleSets(folder(), {}).empty());
}

TEST_F(MissingRuleSetsTest, KeepsOrderAndRepeats) {
  EXPECT_EQ(MissingRuleSets(folder(), {"b", "geosite-good", "a", "b"}), (Tags{"b", "a", "b"}));
}

TEST_F(MissingRuleSetsTest, LinkToGoodFileIsPresent) {
  CORVANE_SKIP_UNDER_WINE("Wine cannot create symbolic links");
  std::filesystem::create_symlink(dir.file("geosite-good.srs"), dir.file("geosite-link.srs"));
  std::filesystem::create_symlink(dir.file("nowhere.srs"), dir.file("geosite-dangling.srs"));
  EXPECT_EQ(MissingRuleSets(folder(), {"geosite-link", "geosite-dangling"}), (Tags{"geosite-dangling"}));
}

TEST_F(MissingRuleSetsTest, UnsafeTagIsMissingEvenWhenItsPathExists) {
  // A tag that would reach outside the folder is never looked up there.
  std::filesystem::create_directory(dir.file("rule-set"));
  const std::string inner = common::pathToUtf8(dir.file("rule-set"));
  ASSERT_TRUE(common::writeFile(dir.file("evil.srs"), "SRS\x01 body"));
#ifndef _WIN32  // no Windows file name holds a colon
  ASSERT_TRUE(common::writeFile(dir.file("rule-set/a:b.srs"), "SRS\x01 body"));
#endif
  EXPECT_EQ(MissingRuleSets(inner, {"../evil", "a:b", "geosite-x/../../evil"}),
            (Tags{"../evil", "a:b", "geosite-x/../../evil"}));
}

TEST(MissingRuleSetsError, MessageAndNames) {
  MissingRuleSetsError e{{"geosite-cn", "url-ba7816bf8f01"}};
  EXPECT_EQ(e.message(), "缺少规则集: geosite-cn, url-ba7816bf8f01");
  common::Error err = e.error();
  EXPECT_EQ(err.message(), e.message());
  EXPECT_TRUE(err.is(kMissingRuleSetsCode));
  auto back = MissingRuleSetsError::from(err);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->names, e.names);
}

TEST(MissingRuleSetsError, FoundThroughAWrappingError) {
  common::Error wrapped = common::errorf("启动失败: %w", MissingRuleSetsError{{"geoip-cn"}}.error());
  auto back = MissingRuleSetsError::from(wrapped);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->names, Tags{"geoip-cn"});
  EXPECT_FALSE(MissingRuleSetsError::from(common::Error("other")).has_value());
}

TEST(MissingRuleSetsError, EmptyNamesRoundTrip) {
  for (const Tags& names : {Tags{}, Tags{""}, Tags{"", "a"}}) {
    auto back = MissingRuleSetsError::from(MissingRuleSetsError{names}.error());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->names, names);
  }
}

}  // namespace
}  // namespace corvane::ruleset
