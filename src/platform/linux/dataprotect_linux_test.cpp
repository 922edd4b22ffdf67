/*
 * Exercises sealing and opening of data under a key kept in a file, using real files in a
 * temporary folder. The first seal creates the key file and later objects on the same path reuse
 * it, so separate objects and threads can open one another's blobs. The tests pin the key file's
 * size and mode, and expect an error when the key, the entropy, the blob or the state of the key
 * file is wrong. The last two pin the entropy string and the end of the default key path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/dataprotect.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace corvane::platform {
namespace {

using corvane::testing::Succeeded;

namespace fs = std::filesystem;

// dir_ refers into tmp_, so tmp_ must stay declared first: members are initialised in that order.
class KeyFileDataProtectionTest : public ::testing::Test {
 protected:
  corvane::testing::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

// The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600, while
// set-id and sticky bits stay visible.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST_F(KeyFileDataProtectionTest, RoundTripCreatesAPrivateKeyFile) {
  const fs::path keyFile = dir_ / "user" / "corvane" / "dataprotect.key";
  KeyFileDataProtection dp(keyFile);
  // The length is explicit because the text holds a zero byte: 13 bytes of JSON, the zero and 4 of
  // "tail" make 18. Without it the string would stop at 13.
  const std::string plain = std::string("{\"groups\":[]}\0tail", 18);
  auto blob = dp.Protect(plain);
  ASSERT_THAT(blob, Succeeded());
  EXPECT_EQ(blob->find("groups"), std::string::npos);
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(modeOf(keyFile.parent_path()), 0700u);
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(keyFile.parent_path()), fs::directory_iterator()), 1);

  auto opened = dp.Unprotect(*blob);
  ASSERT_THAT(opened, Succeeded());
  EXPECT_EQ(*opened, plain);

  // A second seal of the same bytes differs and the key is kept.
  const std::string keyBefore = [&] {
    std::ifstream f(keyFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  auto again = KeyFileDataProtection(keyFile).Protect(plain);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  std::ifstream f(keyFile, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), keyBefore);
  EXPECT_EQ(dp.Unprotect(*again).value_or("?"), plain);
}

TEST_F(KeyFileDataProtectionTest, EmptyInputSealsToANonEmptyBlob) {
  KeyFileDataProtection dp(dir_ / "k");
  auto blob = dp.Protect("");
  ASSERT_TRUE(blob);
  EXPECT_FALSE(blob->empty());
  // The fallback "?" keeps a failed open from passing as the empty text expected here.
  EXPECT_EQ(dp.Unprotect(*blob).value_or("?"), "");
}

TEST_F(KeyFileDataProtectionTest, AnotherAccountCannotOpen) {
  KeyFileDataProtection alice(dir_ / "alice.key");
  KeyFileDataProtection bob(dir_ / "bob.key");
  auto blob = alice.Protect("secret nodes");
  ASSERT_TRUE(blob);
  // Without this seal bob would fail for want of a key file, as carol does below, and the test
  // would not show that a different key is refused.
  ASSERT_TRUE(bob.Protect("bob's own"));  // bob has a key of his own
  EXPECT_FALSE(bob.Unprotect(*blob));

  // An account that never sealed anything has no key; opening does not make one.
  KeyFileDataProtection carol(dir_ / "carol.key");
  EXPECT_FALSE(carol.Unprotect(*blob));
  EXPECT_FALSE(fs::exists(dir_ / "carol.key"));
}

TEST_F(KeyFileDataProtectionTest, OtherEntropyCannotOpen) {
  KeyFileDataProtection dp(dir_ / "k");
  KeyFileDataProtection other(dir_ / "k", "another entropy!");
  auto blob = dp.Protect("secret nodes");
  ASSERT_TRUE(blob);
  EXPECT_FALSE(other.Unprotect(*blob));
  EXPECT_TRUE(dp.Unprotect(*blob));
}

TEST_F(KeyFileDataProtectionTest, DamagedBlobsFail) {
  KeyFileDataProtection dp(dir_ / "k");
  auto blob = dp.Protect("secret nodes");
  ASSERT_TRUE(blob);
  // Every byte matters: the header, the nonce, the cipher text and the tag.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string bad = *blob;
    bad[i] ^= 0x01;
    EXPECT_FALSE(dp.Unprotect(bad)) << "byte " << i;
  }
  EXPECT_FALSE(dp.Unprotect(blob->substr(0, blob->size() - 1)));
  EXPECT_FALSE(dp.Unprotect(*blob + "x"));
  EXPECT_FALSE(dp.Unprotect(""));
  EXPECT_FALSE(dp.Unprotect("secret nodes"));  // never a pass-through
}

TEST_F(KeyFileDataProtectionTest, RefusesAnUnsafeOrDamagedKeyFile) {
  const fs::path keyFile = dir_ / "k";
  KeyFileDataProtection dp(keyFile);
  auto blob = dp.Protect("x");
  ASSERT_TRUE(blob);

  ASSERT_EQ(::chmod(keyFile.c_str(), 0640), 0);
  EXPECT_FALSE(dp.Protect("x"));
  EXPECT_FALSE(dp.Unprotect(*blob));
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  EXPECT_TRUE(dp.Unprotect(*blob));

  // A link to a key file is not taken for one.
  fs::create_symlink(keyFile, dir_ / "link");
  // The target has mode 0600 again and just opened this blob, so the link itself must be what is
  // refused.
  EXPECT_FALSE(KeyFileDataProtection(dir_ / "link").Unprotect(*blob));

  // A key file of the wrong length is reported, never replaced.
  fs::resize_file(keyFile, 31);
  EXPECT_FALSE(dp.Protect("x"));
  EXPECT_EQ(fs::file_size(keyFile), 31u);
}

TEST_F(KeyFileDataProtectionTest, RacingFirstSealsShareOneKey) {
  const fs::path keyFile = dir_ / "k";
  // Sized up front so that each thread writes only its own element and no lock is needed; an
  // element left empty marks a failed seal.
  std::vector<std::string> blobs(8);
  {
    // The jthreads join when this scope ends, so the blobs are complete before the loop below
    // reads them.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      threads.emplace_back([&, i] {
        auto b = KeyFileDataProtection(keyFile).Protect("n" + std::to_string(i));
        if (b) blobs[i] = *b;
      });
    }
  }
  KeyFileDataProtection dp(keyFile);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    ASSERT_FALSE(blobs[i].empty()) << i;
    EXPECT_EQ(dp.Unprotect(blobs[i]).value_or("?"), "n" + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST(DataProtectionEntropy, IsSixteenAsciiBytes) {
  const std::string e = dataProtectionEntropy();
  ASSERT_EQ(e.size(), 16u);
  for (char c : e) EXPECT_TRUE(c > 0x20 && c < 0x7f);
  // Files sealed by one version must open in the next: the value is fixed.
  EXPECT_EQ(e, "Corvane.Profiles");
}

// Only the last two path components are compared, since the folder above them depends on the
// account and its environment.
TEST(KeyFileDataProtectionDefault, LivesInTheUsersDataFolder) {
  auto p = KeyFileDataProtection::defaultKeyFile();
  ASSERT_THAT(p, Succeeded());
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->filename(), "dataprotect.key");
  EXPECT_EQ(p->parent_path().filename(), "corvane");
}

}  // namespace
}  // namespace corvane::platform
