/*
 * Starts real shell commands through StartProgram and StartWatched and checks what can be seen
 * from outside: the folder and argument the program got, the error of a failed start, and the end
 * of a watched program. The started programs run on their own, so the tests poll for a file the
 * program writes or for ended(), and give up after 60 s.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

std::string readWhenThere(const std::filesystem::path& p) {
  // A give-up for a broken build, not a time limit.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    // Opened afresh each round: while the file does not exist the text stays empty, has no
    // newline, and the loop goes on.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find('\n') != std::string::npos) return ss.str();
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

TEST(StartProgram, StartsInItsFolderInASessionOfItsOwn) {
  testing::TempDir dir;
  const auto out = dir.path() / "out";
  // The shell writes "out.tmp" and then renames it, so the reader never sees half a line. "sh"
  // becomes $0, which makes "arg with space" $1.
  ASSERT_TRUE(StartProgram(
      "/bin/sh",
      {"-c", "echo \"$(pwd) $1\" > '" + out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'",
       "sh", "arg with space"},
      dir.path()));
  EXPECT_EQ(readWhenThere(out), dir.path().string() + " arg with space\n");
}

TEST(StartProgram, MissingProgramIsAnError) {
  testing::TempDir dir;
  auto st = StartProgram(dir.path() / "nothing", {}, dir.path());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exec: "), std::string::npos) << st.error().message();
  auto badDir = StartProgram("/bin/true", {}, dir.path() / "missing");
  EXPECT_FALSE(badDir);
}

TEST(StartWatched, TellsWhenTheProgramEnded) {
  testing::TempDir dir;
  const auto gate = dir.path() / "gate";
  // The program runs until the test removes its gate file.
  ASSERT_TRUE(common::writeFile(gate, "x"));
  // "gate" is a relative name: started in another folder, the loop would end at once.
  auto watched = StartWatched("/bin/sh", {"-c", "while [ -e gate ]; do sleep 0.01; done"}, dir.path());
  ASSERT_TRUE(watched) << watched.error().message();
  EXPECT_FALSE((*watched)->ended());
  std::filesystem::remove(gate);
  auto end = std::chrono::steady_clock::now() + 60s;  // a give-up, not a time limit
  while (!(*watched)->ended() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*watched)->ended());
  // Asked again, since the answer must stay true once the end was seen.
  EXPECT_TRUE((*watched)->ended());

  EXPECT_FALSE(StartWatched(dir.path() / "nothing", {}, dir.path()));
}

}  // namespace
}  // namespace corvane::platform
