/*
 * Runs the real installer on temporary folders against a fake service manager. The fixture owns
 * one FakeService, which the manager and every admin it hands out refer to, so a test can set the
 * starting state, run the installer and then read the recorded calls. File copies and the state
 * file are real and are checked on disk. The order of the recorded calls is part of what the tests
 * assert.
 */
#include "service/install.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "service/protocol.h"
#include "service/state.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

// A service manager that records what the installer asked of it.
struct FakeService {
  bool exists = false;
  ServiceState state = ServiceState::Stopped;
  bool startHangs = false;  // the service never reaches running
  // Empty until create or reconfigure stores what the installer passed.
  std::optional<ServiceConfig> config;
  std::vector<std::string> calls;
};

// Records the operations that change the service; the queries exists and state leave no entry, so
// the expected call lists stay short. The data lives in FakeService because an admin lasts no
// longer than one installer call.
class FakeAdmin final : public ServiceAdmin {
 public:
  explicit FakeAdmin(FakeService& s) : s_(s) {}
  common::Result<bool> exists() override { return s_.exists; }
  common::Result<ServiceState> state() override { return s_.state; }
  common::Status stop() override {
    s_.calls.push_back("stop");
    // Stopped at once, so the installer's wait ends at its first query without sleeping.
    s_.state = ServiceState::Stopped;
    return {};
  }
  common::Status create(const ServiceConfig& c) override {
    s_.calls.push_back("create");
    s_.exists = true;
    s_.config = c;
    return {};
  }
  common::Status reconfigure(const ServiceConfig& c) override {
    s_.calls.push_back("reconfigure");
    s_.config = c;
    return {};
  }
  // The entry carries the number of restart delays, so the installer's three give "recovery 3".
  // The error makes each successful installation here also show that a refused recovery does not
  // stop it.
  common::Status setRecovery(const RecoveryActions& a) override {
    s_.calls.push_back("recovery " + std::to_string(a.restartAfter.size()));
    return common::fail("recovery refused");  // ignored by the installer
  }
  common::Status start() override {
    s_.calls.push_back("start");
    // With startHangs the start itself succeeds but the state stays short of Running, which leaves
    // the installer waiting.
    s_.state = s_.startHangs ? ServiceState::StartPending : ServiceState::Running;
    return {};
  }
  common::Status remove() override {
    s_.calls.push_back("remove");
    s_.exists = false;
    return {};
  }

 private:
  FakeService& s_;
};

class FakeManager final : public ServiceManager {
 public:
  explicit FakeManager(FakeService& s) : s_(s) {}
  ServiceQuery query() override { return {}; }
  common::Result<std::unique_ptr<ServiceAdmin>> admin() override { return std::make_unique<FakeAdmin>(s_); }

 private:
  FakeService& s_;
};

// The source starts with the two required programs and without the optional library; the service
// folder is not created, so the installer has to make it.
struct InstallFixture {
  InstallFixture() {
    std::filesystem::create_directories(source);
    EXPECT_TRUE(common::writeFile(source / "CorvaneService.exe", "service program"));
    EXPECT_TRUE(common::writeFile(source / "sing-box.exe", "core program"));
  }
  // The manager refers to the fixture's service, so an installer must not outlive the fixture.
  Installer installer(InstallTimings t = {}) {
    return Installer(std::make_shared<FakeManager>(service), serviceDir, t);
  }
  // Declared before the two paths because their initializers call it, and members are initialized
  // in the order of declaration.
  corvane::testing::TempDir tmp;
  std::filesystem::path source = tmp.file("core");
  std::filesystem::path serviceDir = tmp.file("Corvane Service");
  FakeService service;
};

TEST(InstallTest, FreshInstallCopiesAdmitsCreatesAndStarts) {
  InstallFixture f;
  ASSERT_TRUE(common::writeFile(f.source / "libcronet.dll", "library"));
  auto s = f.installer().Install(f.source, "S-1-5-21-7-1001", "2.6.4");
  ASSERT_TRUE(s) << s.error().message();
  // The service did not exist, so no stop is sent and create is chosen over reconfigure.
  EXPECT_EQ(f.service.calls, (std::vector<std::string>{"create", "recovery 3", "start"}));
  EXPECT_EQ(f.service.config->commandLine, "\"" + (f.serviceDir / "CorvaneService.exe").string() + "\"");
  EXPECT_EQ(f.service.config->displayName, "Corvane Service");
  EXPECT_EQ(f.service.config->description,
            "Runs the sing-box core for Corvane in TUN mode, and starts Corvane when its users log on.");
  for (const char* name : {"CorvaneService.exe", "sing-box.exe", "libcronet.dll"}) {
    EXPECT_EQ(*common::readFile(f.source / name), *common::readFile(f.serviceDir / name)) << name;
    // The temporary copy was renamed onto the target, not left beside it.
    EXPECT_FALSE(std::filesystem::exists(f.serviceDir / (std::string(name) + ".new"))) << name;
  }
  EXPECT_EQ(loadState(f.serviceDir), (State{.version = "2.6.4", .users = {{"S-1-5-21-7-1001", User{}}}}));
}

TEST(InstallTest, ReinstallStopsUpdatesAndKeepsAUsersAutostart) {
  InstallFixture f;
  f.service.exists = true;
  f.service.state = ServiceState::Running;
  std::filesystem::create_directories(f.serviceDir);
  // S-A already has a value here; installing for S-A again must change the version and leave both
  // users as they were.
  ASSERT_TRUE(
      save(State{.version = "2.6.0", .users = {{"S-A", User{"/a/Corvane.exe"}}, {"S-B", User{"/b"}}}}, f.serviceDir));
  ASSERT_TRUE(common::writeFile(f.serviceDir / "libcronet.dll", "old library"));
  auto s = f.installer().Install(f.source, "S-A", "2.6.4");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(f.service.calls, (std::vector<std::string>{"stop", "reconfigure", "recovery 3", "start"}));
  EXPECT_EQ(loadState(f.serviceDir),
            (State{.version = "2.6.4", .users = {{"S-A", User{"/a/Corvane.exe"}}, {"S-B", User{"/b"}}}}));
  // The source has no library: an older copy must not stay beside the core.
  EXPECT_FALSE(std::filesystem::exists(f.serviceDir / "libcronet.dll"));
}

TEST(InstallTest, AMissingProgramFailsBeforeTheServiceIsTouched) {
  InstallFixture f;
  std::filesystem::remove(f.source / "sing-box.exe");
  auto s = f.installer().Install(f.source, "S-A", "2.6.4");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("sing-box.exe"), std::string::npos) << s.error().message();
  // No service exists in this fixture, so not even a stop is sent, and the failed copy returns
  // before create. The missing state file shows that saving was not reached either.
  EXPECT_TRUE(f.service.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(f.serviceDir / "service.json"));
}

TEST(InstallTest, AServiceThatNeverRunsTimesOut) {
  InstallFixture f;
  f.service.startHangs = true;
  // A zero timeout still allows one query: it sees StartPending, finds the deadline reached and
  // fails without a sleep.
  auto s = f.installer(InstallTimings{.statePoll = std::chrono::milliseconds(1), .stateTimeout = {}})
               .Install(f.source, "S-A", "2.6.4");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the Corvane service did not respond in time");
}

TEST(InstallTest, UninstallStopsRemovesAndDeletesTheFolder) {
  InstallFixture f;
  ASSERT_TRUE(f.installer().Install(f.source, "S-A", "2.6.4"));
  // Drops the entries of the installation, so the list below holds those of Uninstall alone.
  f.service.calls.clear();
  auto s = f.installer().Uninstall();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(f.service.calls, (std::vector<std::string>{"stop", "remove"}));
  EXPECT_FALSE(std::filesystem::exists(f.serviceDir));
  // Nothing installed: nothing to stop, and no folder is fine.
  f.service.calls.clear();
  // The fake's exists turned false with the removal, so Uninstall goes straight to the folder, and
  // deleting a missing folder counts as success.
  EXPECT_TRUE(f.installer().Uninstall());
  EXPECT_TRUE(f.service.calls.empty());
}

TEST(FileHashTest, HexSha256OrEmpty) {
  corvane::testing::TempDir dir;
  ASSERT_TRUE(common::writeFile(dir.file("abc"), "abc"));
  EXPECT_EQ(FileHash(dir.file("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(common::writeFile(dir.file("empty"), ""));
  // An empty file has a digest of its own, unlike the missing file below, which gives empty text.
  EXPECT_EQ(FileHash(dir.file("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FileHash(dir.file("missing")), "");
  EXPECT_EQ(FileHash(dir.path()), "");  // a folder cannot be read
}

}  // namespace
}  // namespace corvane::service
