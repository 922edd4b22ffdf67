/*
 * Checks saving and loading of the state against real files in a temporary folder. Save is held to
 * exact bytes, the file mode and leaving no temporary file behind; load is held to giving an empty
 * state for a damaged file, which then admits no users and can still be saved over.
 */
#include "service/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

TEST(StateTest, SaveWritesTheFileAtomicallyForTheOwnerOnly) {
  corvane::testing::TempDir dir;
  // The map orders SIDs as text, so "S-1-22-1-0" is written before "S-1-5-21-1-2-3-1001" although
  // it is listed second here; its empty autostart is omitted, which leaves {}.
  State st{.version = "2.6.4",
           .users = {{"S-1-5-21-1-2-3-1001", User{"C:\\Corvane\\Corvane.exe"}}, {"S-1-22-1-0", User{}}}};
  ASSERT_TRUE(save(st, dir.path()));
  EXPECT_EQ(*common::readFile(dir.file("service.json")),
            "{\n"
            "  \"version\": \"2.6.4\",\n"
            "  \"users\": {\n"
            "    \"S-1-22-1-0\": {},\n"
            "    \"S-1-5-21-1-2-3-1001\": {\n"
            "      \"autostart\": \"C:\\\\Corvane\\\\Corvane.exe\"\n"
            "    }\n"
            "  }\n"
            "}");
#ifndef _WIN32  // Windows files have no mode bits
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("service.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  EXPECT_FALSE(std::filesystem::exists(dir.file("service.json.tmp")));
  EXPECT_EQ(loadState(dir.path()), st);
}

TEST(StateTest, MissingOrInvalidFilesReadAsNoUsers) {
  // The last three parse as JSON objects but hold a value of the wrong type. The first of them has
  // a valid version "1", which must be dropped along with its bad users.
  const char* bodies[] = {"",
                          "{",
                          "not json",
                          "[]",
                          "null",
                          R"({"version":"1","users":[1]})",
                          R"({"version":2})",
                          R"({"users":{"S-1-22-1-0":{"autostart":5}}})"};
  for (const char* body : bodies) {
    corvane::testing::TempDir dir;
    ASSERT_TRUE(common::writeFile(dir.file("service.json"), body));
    EXPECT_EQ(loadState(dir.path()), State{}) << body;
  }
  corvane::testing::TempDir empty;
  EXPECT_EQ(loadState(empty.path()), State{});
}

TEST(StateTest, AnInvalidFileIsRewrittenWholeByTheNextSave) {
  corvane::testing::TempDir dir;
  ASSERT_TRUE(common::writeFile(dir.file("service.json"), "{\"users\": garbage"));
  State st = loadState(dir.path());
  // Indexing alone adds the entry, with an empty autostart.
  st.users["S-1-22-1-1000"];
  ASSERT_TRUE(save(st, dir.path()));
  EXPECT_EQ(*common::readFile(dir.file("service.json")),
            "{\n  \"version\": \"\",\n  \"users\": {\n    \"S-1-22-1-1000\": {}\n  }\n}");
}

TEST(StateTest, AFileWithoutUsersGivesAnEmptyMap) {
  corvane::testing::TempDir dir;
  // Neither the null under "Users" nor the unknown "other" makes the load fail.
  ASSERT_TRUE(common::writeFile(dir.file("service.json"), R"({"version":"2.6.3","Users":null,"other":1})"));
  State st = loadState(dir.path());
  EXPECT_EQ(st.version, "2.6.3");
  EXPECT_TRUE(st.users.empty());
}

}  // namespace
}  // namespace corvane::service
