/*
 * Checks Apply, Launch and Cleanup on real files in temporary folders, while time, process starts
 * and, in one test, file moves are replaced through Env and the starter. The fixture installs an
 * old version, a test writes a package and calls apply, and the starter then acts out one planned
 * step per start. It records each start with the bytes of the program file at that moment, which
 * is how a test tells the new version from the restored old one. Changes to env_ must come before
 * apply, which hands it to Apply.
 */
#include "selfupdate/updater.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "selfupdate/package_testing.h"
#include "testing/fake_clock.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace corvane::selfupdate {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailedWithMessage;
using corvane::testing::Succeeded;
using corvane::testing::TempDir;
using testing::writeZip;

// A failed read gives a text that no test file contains, so a missing file cannot pass for an
// empty one in a comparison.
std::string read(const fs::path& p) {
  auto s = common::readFile(p);
  return s ? *s : "<missing>";
}

// A started program that the test ends by hand.
struct FakeProgram final : platform::WatchedProgram {
  explicit FakeProgram(std::shared_ptr<bool> gone) : gone(std::move(gone)) {}
  bool ended() override { return *gone; }
  std::shared_ptr<bool> gone;
};

// A program folder with the old version installed, and the updater's
// surroundings: a fake clock moved on by every sleep, and a starter that
// records its calls and plays the new version.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install() / "core");
    fs::create_directories(install() / "config");
    ASSERT_TRUE(common::writeFile(install() / "Corvane.exe", "old exe"));
    ASSERT_TRUE(common::writeFile(install() / "core" / "sing-box.exe", "old core"));
    ASSERT_TRUE(common::writeFile(install() / "config" / "settings.json", "user data"));
    // The package path lies inside the update folder, so the folder has to exist before a test
    // writes its zip.
    fs::create_directories(Dir(install()));
    env_.clock = &clock_;
    // Moving the clock by the requested pause is what lets a "hang" run reach its deadline:
    // nothing else advances the fake clock, and the test takes no real time.
    env_.sleep = [this](common::Duration d) {
      slept_.push_back(d);
      clock_.advance(d);
    };
  }

  fs::path install() const { return dir_.path() / "Corvane"; }
  fs::path pkg() const { return Dir(install()) / "Corvane-v2.7.0-windows-amd64.zip"; }

  void newPackage() {
    // All entries sit under one top folder, which must not appear in the installed paths.
    // core/new.dll has no old counterpart, and config/settings.json collides with the user's file,
    // which has to survive.
    writeZip(pkg(), {{"Corvane-2.7.0/Corvane.exe", "new exe"},
                     {"Corvane-2.7.0/core/sing-box.exe", "new core"},
                     {"Corvane-2.7.0/core/new.dll", "added"},
                     {"Corvane-2.7.0/config/settings.json", "package data"}});
  }

  // What the started version does: "marker" writes the start marker,
  // "exit" ends without it, "hang" runs on without it, "fail" does not
  // start at all.
  Starter starter(std::vector<std::string> plan) {
    // The plan is copied into the lambda because the parameter is gone by the time Apply calls the
    // starter; the fixture itself is held by pointer and must outlive it.
    return [this, plan](
               const fs::path& program,
               const std::vector<std::string>& args) -> common::Result<std::unique_ptr<platform::WatchedProgram>> {
      // The content is read now because a rollback later puts other bytes at the same path.
      // Recording comes before the step is chosen, so failed starts count too.
      starts_.push_back({common::pathToUtf8(program.filename()), read(program), args});
      // The record just added gives the index: with {"exit", "marker"} the first start has size 1
      // and takes plan[0], the second takes plan[1], and a third would fall back to "hang".
      const std::string step = starts_.size() <= plan.size() ? plan[starts_.size() - 1] : "hang";
      auto gone = std::make_shared<bool>(false);
      if (step == "fail") return common::fail("cannot start");
      if (step == "marker") {
        // The marker exists before the starter returns, so the wait can find it on its first look
        // without any sleep.
        EXPECT_TRUE(common::writeFile(StartedMarker(install()), ""));
      }
      // Set before the program is handed over, so the first call of ended() already reports the
      // end.
      if (step == "exit") *gone = true;
      return std::make_unique<FakeProgram>(gone);
    };
  }

  common::Status apply(const Starter& start) {
    return Apply(
        pkg(), install(), "2.6.4", [this] { waited_ = true; }, start, env_);
  }

  // The old files are back; dll is the old core/new.dll, "" when there was none.
  void expectOldInstalledWith(const std::string& dll) {
    EXPECT_EQ(read(install() / "Corvane.exe"), "old exe");
    EXPECT_EQ(read(install() / "core" / "sing-box.exe"), "old core");
    if (dll.empty()) {
      EXPECT_FALSE(fs::exists(install() / "core" / "new.dll"));
    } else {
      EXPECT_EQ(read(install() / "core" / "new.dll"), dll);
    }
    EXPECT_EQ(read(install() / "config" / "settings.json"), "user data");
  }
  void expectOldInstalled() { expectOldInstalledWith(""); }

  struct Started {
    std::string name;
    std::string content;  // which version ran
    std::vector<std::string> args;
  };

  TempDir dir_;
  corvane::testing::FakeClock clock_;
  Env env_;
  // Every requested pause in order, from retries of moves as well as from polls for the marker.
  std::vector<common::Duration> slept_;
  std::vector<Started> starts_;
  bool waited_ = false;
};

TEST_F(ApplyTest, ReplacesBacksUpAndWaitsForTheMarker) {
  newPackage();
  ASSERT_THAT(apply(starter({"marker"})), Succeeded());
  EXPECT_TRUE(waited_);
  EXPECT_EQ(read(install() / "Corvane.exe"), "new exe");
  EXPECT_EQ(read(install() / "core" / "sing-box.exe"), "new core");
  EXPECT_EQ(read(install() / "core" / "new.dll"), "added");
  EXPECT_EQ(read(install() / "config" / "settings.json"), "user data");
  // The backup outlives a successful update; removing it is left to Cleanup.
  EXPECT_EQ(read(Dir(install()) / "backup" / "Corvane.exe"), "old exe");
  EXPECT_EQ(read(Dir(install()) / "backup" / "core" / "sing-box.exe"), "old core");
  EXPECT_FALSE(fs::exists(Dir(install()) / "staging"));
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].name, "Corvane.exe");
  EXPECT_EQ(starts_[0].content, "new exe");
  EXPECT_EQ(starts_[0].args, std::vector<std::string>{"--updated=2.6.4"});
  const std::string log = read(Dir(install()) / "update.log");
  EXPECT_NE(log.find(" update from 2.6.4: "), std::string::npos) << log;
  // Four files are in the package but three count: settings.json is left alone, while new.dll
  // counts although there was no old file to back up.
  EXPECT_NE(log.find(" replaced 3 files\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" new version started\n"), std::string::npos) << log;
}

TEST_F(ApplyTest, NewVersionEndingFirstIsRolledBack) {
  newPackage();
  // The second step belongs to the restored old version. Its good start does not turn the result
  // into a success.
  EXPECT_THAT(apply(starter({"exit", "marker"})), FailedWithMessage("the new version did not start"));
  expectOldInstalled();
  ASSERT_EQ(starts_.size(), 2u);
  EXPECT_EQ(starts_[1].content, "old exe");
  EXPECT_EQ(starts_[1].args, std::vector<std::string>{"--update-failed"});
  EXPECT_NE(read(Dir(install()) / "update.log").find("new version exited before it started: rolling back"),
            std::string::npos);
}

TEST_F(ApplyTest, NoMarkerWithin45SecondsKeepsTheNewVersion) {
  newPackage();
  // A program that still runs without a marker is taken as slow, not as failed, so there is no
  // rollback and no second start.
  ASSERT_THAT(apply(starter({"hang"})), Succeeded());
  EXPECT_EQ(read(install() / "Corvane.exe"), "new exe");
  EXPECT_EQ(starts_.size(), 1u);
  common::Duration total{};
  for (auto d : slept_) {
    EXPECT_LE(d, kStartPoll);
    total += d;
  }
  // The pauses must add up to exactly 45 s, neither stopping early nor overshooting. At the full
  // 300 ms each, that is 45,000 / 300 = 150 pauses.
  EXPECT_EQ(total, kStartWait);
  EXPECT_NE(read(Dir(install()) / "update.log").find("no start marker after 45 s; keeping the new version"),
            std::string::npos);
}

TEST_F(ApplyTest, AStartFailureRestoresTheOldVersion) {
  newPackage();
  // The starter's own error comes back unchanged, and the failed attempt is the first of the two
  // records.
  EXPECT_THAT(apply(starter({"fail", "marker"})), FailedWithMessage("cannot start"));
  expectOldInstalled();
  ASSERT_EQ(starts_.size(), 2u);
  EXPECT_EQ(starts_[1].args, std::vector<std::string>{"--update-failed"});
}

TEST_F(ApplyTest, AFolderThatCannotBeMadeRollsBack) {
  newPackage();
  // Something holds core/: its folder cannot be made, so the file after
  // Corvane.exe fails and Corvane.exe must come back.
  fs::remove_all(install() / "core");
  ASSERT_TRUE(common::writeFile(install() / "core", "in the way"));
  EXPECT_FALSE(apply(starter({"marker"})));
  EXPECT_EQ(read(install() / "Corvane.exe"), "old exe");
  EXPECT_EQ(read(install() / "core"), "in the way");
  // A failure while files are still being replaced starts nothing, not even the old version with
  // --update-failed; that restart follows only once the new version's start was tried.
  EXPECT_TRUE(starts_.empty());
}

TEST_F(ApplyTest, AMoveThatKeepsFailingIsTried20Times) {
  newPackage();
  // With an old new.dll in place, the rollback has to bring back its old bytes instead of deleting
  // the file.
  ASSERT_TRUE(common::writeFile(install() / "core" / "new.dll", "old dll"));
  // The old core is in use: it cannot be moved into the backup.
  int tries = 0;
  env_.move = [&tries](const fs::path& from, const fs::path& to) -> common::Status {
    // Only the move into the backup matches: for backup/core/sing-box.exe, two parents up is
    // "backup". Installing the new core or restoring the old one ends two levels below the program
    // folder, so those moves go through.
    if (from.filename() == "sing-box.exe" && to.parent_path().parent_path().filename() == "backup") {
      ++tries;
      return common::fail("in use");
    }
    return common::replaceFile(from, to);
  };
  EXPECT_THAT(apply(starter({"marker"})), FailedWithMessage("core/sing-box.exe: in use"));
  EXPECT_EQ(tries, kMoveTries);
  // There is one pause for each try, so 20 tries cost 20 x 250 ms = 5 s on the fake clock.
  EXPECT_EQ(slept_, std::vector<common::Duration>(kMoveTries, kMovePause));
  expectOldInstalledWith("old dll");
  EXPECT_TRUE(starts_.empty());
  EXPECT_NE(read(Dir(install()) / "update.log").find(" back up core/sing-box.exe: in use\n"), std::string::npos);
}

TEST_F(ApplyTest, AnUnsafePackageChangesNothing) {
  // The harmless entry comes first to show that the package is refused as a whole, not installed
  // up to the bad path.
  writeZip(pkg(), {{"Corvane.exe", "evil"}, {"../outside.exe", "evil"}});
  EXPECT_THAT(apply(starter({"marker"})), FailedWithMessage("unsafe path in update: ../outside.exe"));
  expectOldInstalled();
  // This is where ../outside.exe would land when resolved from the program folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "outside.exe"));
  EXPECT_TRUE(starts_.empty());
  EXPECT_NE(read(Dir(install()) / "update.log").find(" unpack: unsafe path in update: ../outside.exe\n"),
            std::string::npos);
}

TEST(Launch, CopiesTheProgramAndStartsTheCopy) {
  TempDir dir;
  const fs::path exe = dir.file("app/Corvane.exe");
  fs::create_directories(exe.parent_path());
  ASSERT_TRUE(common::writeFile(exe, "program bytes"));
  Env env;
  env.tempDir = dir.file("tmp");
  fs::create_directories(env.tempDir);
  fs::path startedExe, startedDir;
  std::vector<std::string> startedArgs;
  env.startUpdater = [&](const fs::path& e, const std::vector<std::string>& a, const fs::path& d) -> common::Status {
    startedExe = e;
    startedArgs = a;
    startedDir = d;
    return {};
  };
  ASSERT_THAT(Launch(exe, dir.file("app/update/p.zip"), dir.file("app"), "2.6.4", 4242, env), Succeeded());
  EXPECT_EQ(startedExe.filename(), "Corvane-updater.exe");
  // The copy's own folder is also its working folder.
  EXPECT_EQ(startedExe.parent_path(), startedDir);
  EXPECT_EQ(startedDir.parent_path(), env.tempDir);
  EXPECT_TRUE(common::pathToUtf8(startedDir.filename()).starts_with("Corvane-updater-"));
  EXPECT_EQ(read(startedExe), "program bytes");
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"--apply-update=" + common::pathToUtf8(dir.file("app/update/p.zip")),
                                                   "--install-dir=" + common::pathToUtf8(dir.file("app")),
                                                   "--old-version=2.6.4", "--wait-parent=4242"}));

  // From here the starter fails, and Launch must pass that error on even though the copy was made.
  env.startUpdater = [](const fs::path&, const std::vector<std::string>&, const fs::path&) -> common::Status {
    return common::fail("no start");
  };
  EXPECT_THAT(Launch(exe, "p.zip", dir.file("app"), "2.6.4", 1, env), FailedWithMessage("no start"));
  EXPECT_FALSE(Launch(dir.file("missing.exe"), "p.zip", dir.file("app"), "2.6.4", 1, env));
}

TEST(Cleanup, RemovesTheUpdateFolderAndEveryUpdaterFolder) {
  TempDir dir;
  Env env;
  env.tempDir = dir.file("tmp");
  const fs::path install = dir.file("app");
  // The set covers an empty and a filled updater folder, a neighbour without the prefix that must
  // stay, a filled update folder, and a link target beyond both places.
  for (const char* d :
       {"tmp/Corvane-updater-1", "tmp/Corvane-updater-abc/x", "tmp/other", "app/update/backup", "outside"}) {
    fs::create_directories(dir.file(d));
  }
  ASSERT_TRUE(common::writeFile(dir.file("outside/keep"), "k"));
  std::error_code ec;
  // The error code keeps the test going where links cannot be created; the check for the link then
  // holds trivially.
  fs::create_directory_symlink(dir.file("outside"), dir.file("tmp/Corvane-updater-link"), ec);
  Cleanup(install, env);
  EXPECT_FALSE(fs::exists(Dir(install)));
  EXPECT_FALSE(fs::exists(dir.file("tmp/Corvane-updater-1")));
  EXPECT_FALSE(fs::exists(dir.file("tmp/Corvane-updater-abc")));
  // symlink_status looks at the link itself. A plain exists would follow it and report a dangling
  // link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("tmp/Corvane-updater-link"))));
  EXPECT_TRUE(fs::exists(dir.file("tmp/other")));
  EXPECT_EQ(read(dir.file("outside/keep")), "k");
}

}  // namespace
}  // namespace corvane::selfupdate
