// The service program itself, run by the service-manager stand-in: installed,
// asked, running the stand-in core for a client, starting the desktop program
// at a log-on, and removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/files.h"
#include "common/version.h"
#include "core/process.h"
#include "service/client.h"
#include "service/install.h"
#include "service/linux/sessions_linux.h"
#include "service/linux/standin_manager.h"
#include "service/state.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

namespace corvane::service {
namespace {

using common::json;

TEST(ProgramTest, StartedFromAShellItSaysWhatItIsAndExitsWithTwo) {
  corvane::testing::TempDir tmp;
  const auto err = tmp.file("stderr");
  const std::string cmd = "env -u CORVANE_SERVICE_ROOT -u CORVANE_SERVICE_NAME '" +
                          std::string(corvane::testing::kServicePath) + "' 2>'" + err.string() + "'";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(*common::readFile(err),
            "CorvaneService is the Windows service of Corvane; install it from Corvane (Settings \u2192 TUN mode).\n");
}

TEST(ProgramTest, InstalledItServesRunsTheCoreAndStartsTheProgramAtLogon) {
  corvane::testing::TempDir tmp;
  const auto root = tmp.file("root");
  const auto source = tmp.file("core");
  const auto serviceDir = tmp.file("Corvane Service");
  std::filesystem::create_directories(source);
  std::filesystem::copy_file(corvane::testing::kServicePath, source / "CorvaneService.exe");
  std::filesystem::copy_file(corvane::testing::kStandinCorePath, source / "sing-box.exe");
  auto manager = std::make_shared<StandinManager>(root, std::string(kServiceName));
  // Manager and transport share one root, so the client reaches the socket of the service
  // installed here and not of another.
  Client client{manager, std::make_shared<UnixTransport>(standinPipePath(root, kServiceName))};
  Installer installer{manager, serviceDir};
  // Runs the uninstall even when an assertion leaves the test early. It is declared after the
  // installer and the temporary folder, so both still exist when it runs.
  struct Removal {
    Installer& i;
    ~Removal() { [[maybe_unused]] auto s = i.Uninstall(); }
  } removal{installer};

  auto sid = CurrentUserSID();
  ASSERT_TRUE(sid);
  ASSERT_TRUE(installer.Install(source, *sid, "2.6.4"));
  auto st = client.Hello({});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->version, std::string(kVersion));
  EXPECT_EQ(st->dir, serviceDir.string());
  EXPECT_EQ(st->coreHash, FileHash(corvane::testing::kStandinCorePath));

  // A core run for this user.
  auto port = core::FreePort();
  ASSERT_TRUE(port);
  json config = {
      {"inbounds", json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"experimental",
       {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(*port)}, {"secret", "s"}}}}}};
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto run = client.StartCore({}, config, {}, [&](std::string_view line) {
    if (line.find("sing-box started") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  ASSERT_TRUE(run) << run.error().message();
  {
    std::unique_lock lock(mu);
    // A confirmed start is not yet a ready core. Waiting for this line lets the core come far
    // enough to handle the interrupt, without which the clean Wait below could fail.
    cv.wait(lock, [&] { return ready; });
  }
  EXPECT_TRUE(client.Hello({})->running);
  ASSERT_TRUE((*run)->Interrupt());
  EXPECT_TRUE((*run)->Wait());

  // The desktop program of this user, started at the next log-on: a script
  // that reports its argument through a FIFO the test reads.
  const auto fifo = tmp.file("started");
  // Made before the log-on, since the script's redirection would otherwise create a plain file.
  // Opening a FIFO for reading blocks until a writer opens it, so the ifstream below waits for the
  // program without polling.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto program = tmp.file("Corvane.exe");
  {
    // The inner scope closes the stream, so the script is completely written before it is run.
    std::ofstream out(program);
    out << "#!/bin/sh\necho \"$1 $(pwd)\" > '" << fifo.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto set = client.SetAutostart({}, program.string(), true);
  ASSERT_TRUE(set) << set.error().message();
  // The session has to be in the file before the notice is sent, with this user's uid, for the
  // service to find the recorded program.
  ASSERT_TRUE(common::writeFile(
      root / std::string(kSessionsFile),
      R"({"sessions":[{"id":1,"active":true,"uid":)" + std::to_string(::getuid()) + R"(,"logonId":7,"shell":true}]})"));
  ASSERT_TRUE(manager->sessionChange(kSessionLogon, 1));
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  // The script prints its first argument and its working directory, which has to be the folder the
  // program lies in.
  EXPECT_EQ(line, "--minimized " + tmp.path().string());

  const auto log = common::readFile(serviceDir / "service.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(" service 2.6.4 started\n"), std::string::npos) << *log;
  EXPECT_NE(log->find(" core started\n"), std::string::npos) << *log;
}

}  // namespace
}  // namespace corvane::service
