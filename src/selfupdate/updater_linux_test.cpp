// The whole update of a fake program folder with real processes: shell
// scripts stand in for the old and the new Corvane.exe.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/files.h"
#include "selfupdate/package_testing.h"
#include "selfupdate/updater.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace corvane::selfupdate {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailedWithMessage;
using corvane::testing::Succeeded;

std::string read(const fs::path& p) {
  auto s = common::readFile(p);
  return s ? *s : "";
}

// The package's files carry no execute bit: the scripts run through sh,
// started as Start starts a program (in its folder, watched).
common::Result<std::unique_ptr<platform::WatchedProgram>> startScript(const fs::path& program,
                                                                      const std::vector<std::string>& args) {
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  return platform::StartWatched("/bin/sh", all, program.parent_path());
}

// Waits for a file's whole line (the shell makes the file before it
// writes); the limit is a give-up for a broken build.
std::string waitFor(const fs::path& p) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!read(p).ends_with('\n') && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read(p);
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Dir(install_));
    ASSERT_TRUE(common::writeFile(install_ / "Corvane.exe", "echo \"old $*\" > ran\n"));
    ASSERT_TRUE(common::writeFile(install_ / "lib.dll", "old lib"));
  }

  corvane::testing::TempDir dir_;
  fs::path install_ = dir_.path() / "Corvane";
  fs::path pkg_ = Dir(install_) / "Corvane-v2.7.0-windows-amd64.zip";
};

TEST_F(UpdateFlow, TheNewVersionStartsAndWritesItsMarker) {
  testing::writeZip(pkg_, {{"Corvane.exe", "echo \"new $*\" > ran; : > update/started\n"}, {"lib.dll", "new lib"}});
  ASSERT_THAT(Apply(pkg_, install_, "2.6.4", nullptr, startScript), Succeeded());
  EXPECT_EQ(waitFor(install_ / "ran"), "new --updated=2.6.4\n");
  EXPECT_EQ(read(install_ / "lib.dll"), "new lib");
}

TEST_F(UpdateFlow, ANewVersionThatDiesIsReplacedByTheOldOne) {
  testing::writeZip(pkg_, {{"Corvane.exe", "exit 3\n"}, {"lib.dll", "new lib"}});
  EXPECT_THAT(Apply(pkg_, install_, "2.6.4", nullptr, startScript), FailedWithMessage("the new version did not start"));
  EXPECT_EQ(waitFor(install_ / "ran"), "old --update-failed\n");
  EXPECT_EQ(read(install_ / "lib.dll"), "old lib");
}

}  // namespace
}  // namespace corvane::selfupdate
