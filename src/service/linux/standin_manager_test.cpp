/*
 * Runs a real service process through install, query, session change, reinstall and removal, with
 * its files under a temporary folder. The fixture hands one StandinManager to both the Client and
 * the Installer, so what the installer does shows up in the client's queries. The other two tests
 * go below that level: one uses the admin handle directly, the other calls attach() in a process
 * that the manager did not start.
 */
#include "service/linux/standin_manager.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "service/client.h"
#include "service/install.h"
#include "service/state.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::service {
namespace {

// Installs the test service program through the stand-in; removes it again
// at the end whatever happened, so no service outlives the test.
struct StandinFixture {
  StandinFixture() {
    std::filesystem::create_directories(source);
    std::filesystem::copy_file(corvane::testing::kTestServicePath, source / "CorvaneService.exe");
    EXPECT_TRUE(common::writeFile(source / "sing-box.exe", "core"));
  }
  // The destructor body runs before any member is destroyed, so the installer, the manager and the
  // temporary folder still exist here. The result is dropped because a test may already have
  // uninstalled.
  ~StandinFixture() { [[maybe_unused]] auto s = installer.Uninstall(); }

  // Keep this order: members are initialised from top to bottom, and the paths need tmp, the
  // manager needs root, and the client and installer need the manager.
  corvane::testing::TempDir tmp;
  std::filesystem::path root = tmp.file("root");
  std::filesystem::path source = tmp.file("core");
  std::filesystem::path serviceDir = tmp.file("Corvane Service");
  std::shared_ptr<StandinManager> manager = std::make_shared<StandinManager>(root, std::string(kServiceName));
  Client client{manager, std::make_shared<UnixTransport>(standinPipePath(root, kServiceName))};
  Installer installer{manager, serviceDir};
};

TEST(StandinManagerTest, InstallQueryHelloSessionChangeAndRemove) {
  StandinFixture f;
  EXPECT_EQ(f.client.QueryInstalled(), (Installed{false, false}));
  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid);
  std::filesystem::create_directories(f.serviceDir);
  // The user's entry is saved before Install, and Hello below expects it back as autostart, so
  // installing has to keep existing users while it records the version.
  ASSERT_TRUE(save(State{.users = {{*sid, User{"/home/u/Corvane.exe"}}}}, f.serviceDir));

  auto installed = f.installer.Install(f.source, *sid, "2.6.4");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(f.client.QueryInstalled(), (Installed{true, true}));
  auto first = f.manager->query();
  EXPECT_GT(first.pid, 0);

  // The service answers on the pipe, knows its folder and this user.
  auto st = f.client.Hello({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->dir, f.serviceDir.string());
  EXPECT_EQ(st->coreHash, FileHash(f.source / "sing-box.exe"));
  EXPECT_EQ(st->autostart, "/home/u/Corvane.exe");
  EXPECT_EQ(loadState(f.serviceDir).version, "2.6.4");

  // The hook returns once the service has handled the notice.
  ASSERT_TRUE(f.manager->sessionChange(kSessionLogon, 3));
  ASSERT_TRUE(f.manager->sessionChange(kSessionLogon, 4));
  // Each line holds the event type and then the session id, so kSessionLogon appears as 5. The
  // exact match also catches a lost, repeated or reordered notice.
  EXPECT_EQ(*common::readFile(f.serviceDir / "events.log"), "sessionchange 5 3\nsessionchange 5 4\n");

  // A second installation restarts the service.
  installed = f.installer.Install(f.source, *sid, "2.6.5");
  ASSERT_TRUE(installed) << installed.error().message();
  auto second = f.manager->query();
  EXPECT_EQ(second.state, ServiceState::Running);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_TRUE(f.client.Hello({}));

  auto removed = f.installer.Uninstall();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(f.client.QueryInstalled(), (Installed{false, false}));
  EXPECT_FALSE(std::filesystem::exists(f.serviceDir));
  auto gone = f.client.Hello({});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kErrNotRunning));
}

TEST(StandinManagerTest, ControlsOfAServiceThatIsNotThere) {
  StandinFixture f;
  auto admin = f.manager->admin();
  ASSERT_TRUE(admin) << admin.error().message();
  EXPECT_EQ(*(*admin)->exists(), false);
  auto start = (*admin)->start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "The specified service does not exist as an installed service.");
  // Creating succeeds although the program does not exist; the path only matters at the start
  // below.
  ASSERT_TRUE((*admin)->create(ServiceConfig{.commandLine = "\"/nonexistent/CorvaneService.exe\""}));
  auto again = (*admin)->create(ServiceConfig{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "The specified service already exists.");
  EXPECT_EQ(*(*admin)->state(), ServiceState::Stopped);
  // The program cannot be executed: the start says so.
  auto bad = (*admin)->start();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("/nonexistent/CorvaneService.exe"), std::string::npos) << bad.error().message();
  // The service is installed but has no running process here, so there is nothing to take the
  // notice.
  EXPECT_FALSE(f.manager->sessionChange(kSessionLogon, 1));
  ASSERT_TRUE((*admin)->remove());
  EXPECT_FALSE(f.manager->query().installed);
}

TEST(StandinManagerTest, AProgramNotStartedByTheManagerIsNotAService) {
  // This test process has no stand-in environment.
  auto svc = StandinService::attach();
  ASSERT_FALSE(svc);
  EXPECT_TRUE(svc.error().is(StandinService::kNotAServiceCode));
}

}  // namespace
}  // namespace corvane::service
