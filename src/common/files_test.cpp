#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) { return readFile(p).value(); }

TEST(Files, Utf8PathsRoundTrip) {
  const std::string name = "\xE9\x85\x8D\xE7\xBD\xAE/\xC3\xA9t\xC3\xA9.json";  // 配置/été.json
  fs::path p = pathFromUtf8(name);
  EXPECT_EQ(pathToUtf8(p), name);
  EXPECT_EQ(pathToUtf8(p.filename()), "\xC3\xA9t\xC3\xA9.json");

  TempDir dir;
  fs::create_directory(dir.file("\xE9\x85\x8D\xE7\xBD\xAE"));
  ASSERT_TRUE(writeFile(dir.path() / p, "x").has_value());
  EXPECT_EQ(slurp(dir.file(name)), "x");
}

TEST(Files, ReadMissingFileNamesPathAndReason) {
  TempDir dir;
  fs::path p = dir.file("missing.json");
  auto r = readFile(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kNotExistCode));
  EXPECT_EQ(r.error().message(), "open " + pathToUtf8(p) + ": No such file or directory");
}

TEST(Files, WriteFileTruncates) {
  TempDir dir;
  fs::path p = dir.file("a.txt");
  ASSERT_TRUE(writeFile(p, "long content").has_value());
  ASSERT_TRUE(writeFile(p, "short").has_value());
  EXPECT_EQ(slurp(p), "short");
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(writeFile(p, binary).has_value());
  EXPECT_EQ(slurp(p), binary);
}

TEST(Files, AtomicWriteCreatesAndReplaces) {
  TempDir dir;
  fs::path target = dir.file("settings.json");
  ASSERT_TRUE(writeFileAtomic(target, "one").has_value());
  EXPECT_EQ(slurp(target), "one");
  ASSERT_TRUE(writeFileAtomic(target, "two, longer").has_value());
  EXPECT_EQ(slurp(target), "two, longer");
  ASSERT_TRUE(writeFileAtomic(target, "").has_value());
  EXPECT_EQ(slurp(target), "");
  EXPECT_FALSE(fs::exists(dir.file("settings.json.tmp")));
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, AtomicWriteAppliesModeAndSuffix) {
  TempDir dir;
  fs::path target = dir.file("secret.bin");
  ASSERT_TRUE(writeFileAtomic(target, "k", 0600, ".part").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.file("secret.bin.part")));
}

TEST(Files, AtomicWriteReplacesLeftOverTemporary) {
  TempDir dir;
  fs::path target = dir.file("profiles.json");
  ASSERT_TRUE(writeFile(target, "old").has_value());
  ASSERT_TRUE(writeFile(dir.file("profiles.json.tmp"), "half written by a crash, and long").has_value());
  ASSERT_TRUE(writeFileAtomic(target, "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(dir.file("profiles.json.tmp")));
}

TEST(Files, AtomicWriteDoesNotFollowALeftOverTemporaryLink) {
  TempDir dir;
  fs::path outside = dir.file("outside.txt");
  ASSERT_TRUE(writeFile(outside, "keep").has_value());
  fs::path target = dir.file("t.json");
  fs::create_symlink(outside, dir.file("t.json.tmp"));
  ASSERT_TRUE(writeFileAtomic(target, "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(Files, AtomicWriteFailsCleanlyWhenTemporaryIsAFolder) {
  TempDir dir;
  fs::path target = dir.file("settings.json");
  ASSERT_TRUE(writeFile(target, "old").has_value());
  fs::path tmp = dir.file("settings.json.tmp");
  fs::create_directory(tmp);
  ASSERT_TRUE(writeFile(tmp / "inner", "x").has_value());

  auto st = writeFileAtomic(target, "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(pathToUtf8(tmp)), std::string::npos) << st.error().message();
  EXPECT_EQ(slurp(target), "old");
  // The folder is not ours: it stays with what it holds.
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_EQ(slurp(tmp / "inner"), "x");
}

TEST(Files, AtomicWriteFailureRemovesTemporaryAndKeepsTarget) {
  TempDir dir;
  // A folder as target: the rename fails after the temporary was written.
  fs::path target = dir.file("target");
  fs::create_directory(target);
  ASSERT_TRUE(writeFile(target / "keep", "k").has_value());
  auto st = writeFileAtomic(target, "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("rename ", 0), 0u) << st.error().message();
  EXPECT_FALSE(fs::exists(dir.file("target.tmp")));
  EXPECT_EQ(slurp(target / "keep"), "k");

  auto missingParent = writeFileAtomic(dir.file("no/such/file"), "data");
  ASSERT_FALSE(missingParent.has_value());
  EXPECT_TRUE(missingParent.error().is(kNotExistCode));
}

TEST(Files, ReplaceFileMovesOverTarget) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("a"), "A").has_value());
  ASSERT_TRUE(writeFile(dir.file("b"), "B").has_value());
  ASSERT_TRUE(replaceFile(dir.file("a"), dir.file("b")).has_value());
  EXPECT_EQ(slurp(dir.file("b")), "A");
  EXPECT_FALSE(fs::exists(dir.file("a")));
  auto missing = replaceFile(dir.file("a"), dir.file("b"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kNotExistCode));
}

TEST(Files, RemoveAllLeavesLinkTargetsAlone) {
  TempDir dir;
  fs::path outside = dir.file("outside");
  fs::create_directories(outside / "sub");
  ASSERT_TRUE(writeFile(outside / "sub" / "precious", "p").has_value());
  ASSERT_TRUE(writeFile(dir.file("outside-file"), "f").has_value());

  fs::path tree = dir.file("tree");
  fs::create_directories(tree / "a" / "b");
  ASSERT_TRUE(writeFile(tree / "a" / "b" / "file", "x").has_value());
  ASSERT_TRUE(writeFile(tree / "top", "y").has_value());
  fs::create_directory_symlink(outside, tree / "a" / "dirlink");
  fs::create_symlink(dir.file("outside-file"), tree / "filelink");
  fs::create_symlink(dir.file("nowhere"), tree / "dangling");

  ASSERT_TRUE(removeAll(tree).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(slurp(outside / "sub" / "precious"), "p");
  EXPECT_EQ(slurp(dir.file("outside-file")), "f");
}

TEST(Files, RemoveAllOfALinkRemovesOnlyTheLink) {
  TempDir dir;
  fs::path outside = dir.file("outside");
  fs::create_directory(outside);
  ASSERT_TRUE(writeFile(outside / "precious", "p").has_value());
  for (std::string spelled : {"link", "link/", "link//"}) {
    SCOPED_TRACE(spelled);
    fs::create_directory_symlink(outside, dir.file("link"));
    ASSERT_TRUE(removeAll(dir.path() / spelled).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("link"))));
    EXPECT_EQ(slurp(outside / "precious"), "p");
  }
}

TEST(Files, RemoveAllOfMissingOrPlainPaths) {
  TempDir dir;
  EXPECT_TRUE(removeAll(dir.file("missing")).has_value());
  EXPECT_TRUE(removeAll(dir.file("missing/deeper")).has_value());
  ASSERT_TRUE(writeFile(dir.file("plain"), "x").has_value());
  EXPECT_TRUE(removeAll(dir.file("plain")).has_value());
  EXPECT_FALSE(fs::exists(dir.file("plain")));
  EXPECT_FALSE(removeAll(dir.path() / ".").has_value());
}

}  // namespace
}  // namespace corvane::common
