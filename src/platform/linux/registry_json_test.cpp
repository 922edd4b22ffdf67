/*
 * Exercises JsonFileRegistry, which keeps a hive as a JSON file in a folder, on temporary folders.
 * Tests create or open a key by hive and backslash path, write and read typed values through it,
 * and tell failures apart by code. The state lives in the folder and not in the object, so several
 * registries, and even two processes, are pointed at one folder and must agree.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/files.h"
#include "platform/registry.h"
#include "testing/temp_dir.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kKey = "Software\\Corvane\\Test";

TEST(JsonFileRegistry, ValuesRoundTripByTypeAndNameCase) {
  testing::TempDir dir;
  JsonFileRegistry reg(dir.path());
  auto key = reg.CreateKey(Hive::CurrentUser, kKey, RegAccess::ReadWrite);
  ASSERT_TRUE(key);
  RegistryKey& k = **key;
  ASSERT_TRUE(k.SetString("Corvane", "\"C:\\Program Files\\Corvane\\corvane.exe\" --minimized"));
  ASSERT_TRUE(k.SetDword("ProxyEnable", 0xffffffffu));
  // The explicit length keeps the zero byte, which would otherwise end the string after one byte.
  // 0xff is never valid UTF-8, so these bytes cannot be stored as plain JSON text.
  ASSERT_TRUE(k.SetBinary("Corvane", std::string("\x03\x00\xff", 3)));  // replaces the string
  EXPECT_EQ(k.GetBinary("CORVANE").value(), std::string("\x03\x00\xff", 3));
  EXPECT_EQ(k.GetDword("proxyenable").value(), 0xffffffffu);
  // The name now holds binary data, so asking for a string is a type error, distinct from the
  // missing value below.
  EXPECT_TRUE(k.GetString("Corvane").error().is(kRegistryTypeCode));
  EXPECT_TRUE(k.GetString("Missing").error().is(common::kNotExistCode));
  ASSERT_TRUE(k.DeleteValue("ProxyEnable"));
  EXPECT_TRUE(k.DeleteValue("ProxyEnable").error().is(common::kNotExistCode));
  // Another registry over the same folder sees the same values.
  JsonFileRegistry other(dir.path());
  // Different case and a trailing backslash must still name the same key.
  auto again = other.OpenKey(Hive::CurrentUser, "software\\corvane\\TEST\\", RegAccess::Read);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GetBinary("corvane").value().size(), 3u);
  // The machine's hive is another file.
  EXPECT_TRUE(other.OpenKey(Hive::LocalMachine, kKey, RegAccess::Read).error().is(common::kNotExistCode));
}

TEST(JsonFileRegistry, KeysExistWithTheirParentsAndAccessIsEnforced) {
  testing::TempDir dir;
  JsonFileRegistry reg(dir.path());
  EXPECT_TRUE(reg.OpenKey(Hive::CurrentUser, "Software", RegAccess::Read).error().is(common::kNotExistCode));
  ASSERT_TRUE(reg.CreateKey(Hive::CurrentUser, kKey, RegAccess::Write));
  EXPECT_TRUE(reg.OpenKey(Hive::CurrentUser, "Software", RegAccess::Read));
  EXPECT_TRUE(reg.OpenKey(Hive::CurrentUser, "Software\\Corvane", RegAccess::Read));
  // Corv is only the beginning of the name Corvane, so matching has to go by whole path parts.
  EXPECT_FALSE(reg.OpenKey(Hive::CurrentUser, "Software\\Corv", RegAccess::Read));

  auto readOnly = reg.OpenKey(Hive::CurrentUser, kKey, RegAccess::Read);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ((*readOnly)->SetDword("x", 1).error().code(), "win32:5");
  auto writeOnly = reg.OpenKey(Hive::CurrentUser, kKey, RegAccess::Write);
  ASSERT_TRUE(writeOnly);
  ASSERT_TRUE((*writeOnly)->SetDword("x", 1));
  EXPECT_EQ((*writeOnly)->GetDword("x").error().code(), "win32:5");
  // This key was opened before the write, so it must read the current value and not a copy taken
  // at opening.
  EXPECT_EQ((*readOnly)->GetDword("x").value(), 1u);
}

TEST(JsonFileRegistry, DamagedHiveIsReportedAndKept) {
  testing::TempDir dir;
  ASSERT_TRUE(common::writeFile(dir.file("HKEY_CURRENT_USER.json"), "{not json"));
  JsonFileRegistry reg(dir.path());
  EXPECT_FALSE(reg.CreateKey(Hive::CurrentUser, kKey, RegAccess::Write));
  // The failed create must leave the file as it was, so that its content is not lost.
  EXPECT_EQ(common::readFile(dir.file("HKEY_CURRENT_USER.json")).value(), "{not json");
}

// Two processes write 150 values each into one key at the same time; every
// write is a whole read-modify-write of the hive file, so a missing lock
// loses values.
TEST(JsonFileRegistry, TwoProcessesShareOneFolderWithoutLosingWrites) {
  testing::TempDir dir;
  constexpr int kEach = 150;
  {
    // The key is made before the fork because the children only open it.
    JsonFileRegistry reg(dir.path());
    ASSERT_TRUE(reg.CreateKey(Hive::CurrentUser, kKey, RegAccess::Write));
  }
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path, so it never returns into the test runner or
    // destroys dir, which the parent still needs. Exit code 2 means the open failed, 3 a write.
    if (pid == 0) {
      JsonFileRegistry reg(dir.path());
      auto key = reg.OpenKey(Hive::CurrentUser, kKey, RegAccess::Write);
      if (!key) ::_exit(2);
      for (int i = 0; i < kEach; ++i) {
        // The names run from p0-0 to p1-149, 300 in all, so neither process overwrites a value of
        // the other.
        if (!(*key)->SetDword("p" + std::to_string(c) + "-" + std::to_string(i), static_cast<std::uint32_t>(i))) {
          ::_exit(3);
        }
      }
      ::_exit(0);
    }
    children[c] = pid;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  JsonFileRegistry reg(dir.path());
  auto key = reg.OpenKey(Hive::CurrentUser, kKey, RegAccess::Read);
  ASSERT_TRUE(key);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kEach; ++i) {
      auto v = (*key)->GetDword("p" + std::to_string(c) + "-" + std::to_string(i));
      ASSERT_TRUE(v) << c << "-" << i;
      EXPECT_EQ(*v, static_cast<std::uint32_t>(i));
    }
  }
}

TEST(JsonFileRegistry, DefaultFolderFollowsTheEnvironment) {
  // Restores the variables this test changes.
  struct SavedEnv {
    std::string name;
    // Empty means the variable was not set, so the destructor unsets it instead of leaving an
    // empty string.
    std::optional<std::string> value;
    explicit SavedEnv(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~SavedEnv() { value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str()); }
  } dirVar("CORVANE_REGISTRY_DIR"), dataVar("XDG_DATA_HOME");
  ::setenv("CORVANE_REGISTRY_DIR", "/tmp/corvane-reg-test", 1);
  EXPECT_EQ(JsonFileRegistry::defaultFolder().value(), "/tmp/corvane-reg-test");
  ::setenv("CORVANE_REGISTRY_DIR", "relative", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  // A value without a leading slash is passed over, and the folder comes from the data home
  // instead.
  EXPECT_EQ(JsonFileRegistry::defaultFolder().value(), "/tmp/xdg-data/corvane/registry");
}

}  // namespace
}  // namespace corvane::platform
