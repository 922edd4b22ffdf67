/*
 * Runs the filter over a made-up process list, checks the JSON form, and looks for the test
 * program itself in the system's real list. The made-up list has a case for each rule: low ids, an
 * empty name, a missing extension, and names that differ only in case.
 */
#include "platform/programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/exe_path.h"

namespace corvane::platform {
namespace {

TEST(RunningPrograms, FilterDedupeAndSort) {
  // "early.exe" would pass by name and falls out only through its id, 3.
  const std::vector<ProcessEntry> processes = {
      {0, "[System Process]"}, {4, "System"},           {3, "early.exe"},
      {100, "svchost.exe"},    {101, "Zed.EXE"},        {102, "svchost.exe"},
      {103, "notes.txt"},      {104, "noext"},          {105, ""},
      {106, "Secret.exe"},  // another user's: path unreadable
      {107, "secret.exe"},  // a later instance whose path can be read
      {108, "alpha.exe"},      {109, "dir.exe\\inner"},
  };
  const std::map<std::uint32_t, std::string> paths = {
      {100, "C:\\Windows\\System32\\svchost.exe"},
      {101, "C:\\Zed\\Zed.EXE"},
      {102, "C:\\Other\\svchost.exe"},
      {107, "C:\\Users\\b\\secret.exe"},
  };
  std::vector<std::uint32_t> asked;
  // Notes each id asked for, so the test can also check which lookups were spared. An id not in
  // the table gives an empty path, the sign for unreadable.
  auto pathOf = [&](std::uint32_t pid) {
    asked.push_back(pid);
    auto it = paths.find(pid);
    return it == paths.end() ? std::string() : it->second;
  };
  auto got = runningProgramsFrom(processes, pathOf, true);
  const std::vector<RunningProgram> want = {
      {"alpha.exe", ""},
      {"secret.exe", "C:\\Users\\b\\secret.exe"},
      {"svchost.exe", "C:\\Windows\\System32\\svchost.exe"},
      {"Zed.EXE", "C:\\Zed\\Zed.EXE"},
  };
  EXPECT_EQ(got, want);
  // The second svchost is never looked at: its name already has a path.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 102u), 0);

  // Without the extension rule (Linux) plain names count.
  auto linux = runningProgramsFrom(processes, pathOf, false);
  // Seven distinct names remain of the thirteen entries: ids 0, 4 and 3 and the empty name go, and
  // the two svchost and two secret entries merge.
  ASSERT_EQ(linux.size(), 7u);
  EXPECT_EQ(linux[2].name, "noext");
  EXPECT_EQ(linux[3].name, "notes.txt");
}

TEST(RunningPrograms, JsonKeys) {
  common::JsonWriter w;
  writeJson(w, RunningProgram{"a.exe", "C:\\a.exe"});
  EXPECT_EQ(std::move(w).result().value(), R"({"name":"a.exe","path":"C:\\a.exe"})");
  // "Name" must be accepted for "name", and a missing path is no error.
  RunningProgram p;
  ASSERT_TRUE(readValue(common::json::parse(R"({"Name":"b.exe"})"), p));
  EXPECT_EQ(p.name, "b.exe");
}

TEST(RunningPrograms, ListsThisTestProgram) {
  auto list = RunningPrograms();
  ASSERT_TRUE(list);
  const std::string self = ReportedExecutablePath().value().filename().string();
  bool found = false;
  for (const auto& p : *list) found = found || p.name == self;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace corvane::platform
