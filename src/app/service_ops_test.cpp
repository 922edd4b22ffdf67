// Service management against a service whose answers the test sets (a
// scripted pipe server in this process), and for real: the elevated copy's
// work run in this process against the Linux service-manager stand-in, the
// service program itself and the stand-in core.
#include "app/service_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/connection.h"
#include "app/entry.h"
#include "app/run_testing.h"
#include "app/service_helper.h"
#include "app/settings_apply.h"
#include "common/files.h"
#include "common/guarded.h"
#include "common/version.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "service/install.h"
#include "service/linux/service_testing.h"
#include "service/linux/standin_manager.h"
#include "service/protocol.h"

namespace corvane::app {
namespace {

using common::json;
using service::testing::FakeManager;
using service::testing::ScriptedServer;

// Opening the pipe is refused: the service admits other users only.
class RefusingTransport final : public service::Transport {
 public:
  // The access-denied code, not the message, is what ends up as the problem "notAllowed"; any
  // transport error without it would be reported as a plain "error".
  common::Result<std::unique_ptr<service::Conn>> dial(const core::Context&) override {
    return common::fail(common::Error("access denied", std::string(service::kAccessDeniedCode)));
  }
};

// Runs ServiceOps inside a real App with both of its sources faked: the service manager's answer
// is manager_->q, and the service's hello answer is the line in reply_. A test changes either one
// between calls and reads the outcome through the operations or through ops_.
class ServiceOpsTest : public testing::RunFixture {
 protected:
  // App whose service is the fake manager's, answering hello with reply.
  void makeApp(std::shared_ptr<service::Transport> transport = nullptr) {
    // openApp expects the core to be written already, so this comes first.
    folder_.writeCore();
    if (!transport) {
      // For each connection the server reads the request line and only then takes the current
      // reply_, so a text set by answer() holds from the next hello on. The request's content is
      // not checked.
      server_ = std::make_unique<ScriptedServer>([this](service::UnixConn& c, service::LineReader& r) {
        ASSERT_TRUE(r.readLine());
        const std::string reply = *reply_.lock();
        ASSERT_TRUE(c.write(reply));
      });
      transport = server_->transport();
    }
    client_ = std::make_unique<service::Client>(manager_, std::move(transport));
    AppOptions o = folder_.options();
    // Has to be in the options before App is built, since ServiceOps takes its client from App.
    o.service = client_.get();
    openApp(std::move(o), {}, 1);
    ops_ = app_->find<ServiceOps>();
    ASSERT_NE(ops_, nullptr);
    // A fixed folder and a fixed SID make the expected JSON and the helper's parameter text the
    // same on every machine.
    ops_->hooks().dir = "/opt/Corvane Service";
    ops_->hooks().currentUserSID = []() -> common::Result<std::string> { return "S-1-5-21-7-1001"; };
  }
  // Only the presence of the service program matters, as it makes canInstall true. The core file's
  // content matters through its hash, which is compared with the one the service reports.
  void writeProgramFiles() {
    ASSERT_TRUE(common::writeFile(folder_.path() / "core" / "CorvaneService.exe", "service"));
    ASSERT_TRUE(common::writeFile(folder_.path() / "core" / "sing-box.exe", "core"));
  }
  std::string coreHash() { return service::FileHash(folder_.path() / "core" / "sing-box.exe"); }
  void answer(std::string line) { *reply_.lock() = std::move(line); }
  // Wraps a status in a reply and encodes it as the single line the client reads.
  void answer(const service::Status& st) { answer(*service::encodeLine(service::Reply{.status = st})); }

  // Its query reports an installed, running service until a test changes q.
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>(::getpid());
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<service::Client> client_;
  common::Locked<std::string> reply_;  // the server thread reads it
  // Null until makeApp has built the application.
  ServiceOps* ops_ = nullptr;
};

TEST_F(ServiceOpsTest, InfoAndUsabilityFollowTheManagerAndTheServicesAnswer) {
  makeApp();
  writeProgramFiles();
  // Hashed after the files are written, so it equals what GetServiceInfo computes for the same
  // core.
  const std::string current = coreHash();
  const service::ServiceQuery running = manager_->q;
  service::ServiceQuery stopped = running;
  stopped.state = service::ServiceState::Stopped;
  // A default-made query stands for a service that does not exist.
  const service::ServiceQuery absent{};
  // Builds the complete answer line, so that each case varies just the version, the protocol or
  // the core hash.
  auto status = [](std::string version, int protocol, std::string hash) {
    return *service::encodeLine(service::Reply{.status = service::Status{.version = std::move(version),
                                                                         .protocol = protocol,
                                                                         .dir = "/opt/Corvane Service",
                                                                         .coreHash = std::move(hash)}});
  };
  struct Case {
    const char* name;
    service::ServiceQuery query;
    std::string reply;
    const char* info;
    const char* usable;  // serviceUsable's error, nullptr when none
  };
  // The first two cases need no reply, because GetServiceInfo returns before the hello. An older
  // version or another core with protocol 1 is "outdated" yet has no usability error, while
  // protocol 2 is refused. An empty core hash raises no problem, but 64 times "a" does, as it
  // differs from the real hash.
  const Case cases[] = {
      {"not installed", absent, "",
       R"({"installed":false,"running":false,"usable":false,"dir":"/opt/Corvane Service","canInstall":true})",
       "TUN 模式需要管理员权限：请在「设置 → TUN 模式」安装 Corvane 服务（只需授权一次），或以管理员身份重启 Corvane"},
      {"stopped", stopped, "",
       R"({"installed":true,"running":false,"usable":false,"dir":"/opt/Corvane Service","problem":"stopped","canInstall":true})",
       "Corvane 服务没有运行：请在「设置 → TUN 模式」重新安装服务，或在 Windows 的「服务」里启动 Corvane Service"},
      {"current", running, status(std::string(kVersion), 1, current),
       R"({"installed":true,"running":true,"usable":true,"dir":"/opt/Corvane Service","version":"2.6.4","canInstall":true})",
       nullptr},
      {"older version, same protocol", running, status("2.6.3", 1, current),
       R"({"installed":true,"running":true,"usable":true,"dir":"/opt/Corvane Service","version":"2.6.3","problem":"outdated","canInstall":true})",
       nullptr},
      {"another core", running, status(std::string(kVersion), 1, std::string(64, 'a')),
       R"({"installed":true,"running":true,"usable":true,"dir":"/opt/Corvane Service","version":"2.6.4","problem":"outdated","canInstall":true})",
       nullptr},
      {"core unreadable to the service", running, status(std::string(kVersion), 1, ""),
       R"({"installed":true,"running":true,"usable":true,"dir":"/opt/Corvane Service","version":"2.6.4","canInstall":true})",
       nullptr},
      {"other protocol", running, status(std::string(kVersion), 2, current),
       R"({"installed":true,"running":true,"usable":false,"dir":"/opt/Corvane Service","version":"2.6.4","problem":"outdated","canInstall":true})",
       "Corvane 服务的版本和当前程序不一致：请在「设置 → TUN 模式」点「更新服务」"},
      {"refusal", running, "{\"error\":\"busy\"}\n",
       R"({"installed":true,"running":true,"usable":false,"dir":"/opt/Corvane Service","problem":"error","detail":"busy","canInstall":true})",
       "无法连接 Corvane 服务: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->q = c.query;
    answer(c.reply);
    // Both sides are compared as parsed JSON, so a key that should have been left out, such as an
    // empty "problem", fails the case too.
    EXPECT_EQ(result("GetServiceInfo"), *common::parseJson(c.info));
    // Queries the service a second time; the scripted answer is still in place, so both calls see
    // the same state.
    auto usable = ops_->serviceUsable();
    if (c.usable) {
      ASSERT_FALSE(usable);
      EXPECT_EQ(usable.error().message(), c.usable);
    } else {
      EXPECT_TRUE(usable) << usable.error().message();
    }
    // The flag behind serviceReady must agree with serviceUsable: true exactly when the case
    // expects no error.
    EXPECT_EQ(result("GetState")["serviceReady"], c.usable == nullptr);
  }

  // Without the service program in the core folder nothing can be
  // installed, and no elevation is asked for.
  std::filesystem::remove(folder_.path() / "core" / "CorvaneService.exe");
  manager_->q = absent;
  int elevations = 0;
  // Counts the call and then reports success, so an elevation asked for by mistake would show both
  // in the count and as a missing error.
  ops_->hooks().runElevated = [&](std::string_view) -> common::Result<std::uint32_t> { return ++elevations, 0u; };
  EXPECT_EQ(result("GetServiceInfo")["canInstall"], false);
  auto install = call("InstallService");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "程序目录的 core 文件夹里缺少 CorvaneService.exe，请重新下载完整的 Corvane");
  EXPECT_EQ(elevations, 0);
}

TEST_F(ServiceOpsTest, AnotherAccountsServiceIsNotAllowed) {
  makeApp(std::make_shared<RefusingTransport>());
  // The manager still reports a running service here, so the problem can only come from the
  // refused pipe.
  EXPECT_EQ(result("GetServiceInfo")["problem"], "notAllowed");
  auto usable = ops_->serviceUsable();
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error().message(),
            "Corvane 服务是另一个 Windows 账户安装的：请在「设置 → TUN 模式」点「安装服务」，允许当前账户使用");
}

TEST_F(ServiceOpsTest, AChangeOfUsabilityIsSentAsState) {
  makeApp();
  // No core hash is given, so the missing core files play no part; protocol 1 is enough to make
  // the service usable.
  answer(service::Status{.version = std::string(kVersion), .protocol = 1});
  EXPECT_TRUE(ops_->GetServiceInfo().usable);
  // The event is sent from a task, so it has to be waited for. The flag went from false to true,
  // which makes this the first one.
  auto states = events_->waitFor("state", 1);
  EXPECT_EQ(common::parseJson(states.back())->at("serviceReady"), true);
  EXPECT_TRUE(ops_->GetServiceInfo().usable);  // unchanged: nothing sent
  // Stopping the service turns the flag back to false, the second change and so the second event.
  manager_->q.state = service::ServiceState::Stopped;
  EXPECT_FALSE(ops_->GetServiceInfo().usable);
  states = events_->waitFor("state", 2);
  EXPECT_EQ(common::parseJson(states.back())->at("serviceReady"), false);
  // Ending the tasks before counting makes the total final: an event wrongly sent for the
  // unchanged query in between would be the third.
  ops_->stop();  // every task sent what it had to
  EXPECT_EQ(events_->payloads("state").size(), 2u);
}

TEST_F(ServiceOpsTest, TheElevatedCopysEndBecomesTheAnswer) {
  makeApp();
  const auto file = folder_.path() / "config" / "service-result.txt";
  struct Case {
    const char* name;
    // What the elevation hook returns: an exit code when the copy ran, an error when it did not
    // start.
    common::Result<std::uint32_t> end;
    const char* written;  // what the copy leaves in the result file
    const char* want;     // nullptr: success
  };
  // The reason in the file is trimmed of white space. Nothing but white space counts as no reason,
  // so the exit code is shown in its place. An error from the elevation itself keeps its own text,
  // except for a declined prompt.
  const Case cases[] = {
      {"success", 0u, nullptr, nullptr},
      {"declined", common::fail(platform::cancelledError()), nullptr, "已取消：没有获得管理员授权"},
      {"not started", common::fail("The system cannot find the file specified."), nullptr,
       "The system cannot find the file specified."},
      {"failed with its reason", 1u, "  access denied\r\n", "access denied"},
      {"failed without a word", 1u, nullptr, "操作失败（代码 1）"},
      {"failed with white space", 3u, " \n", "操作失败（代码 3）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier copy left is not taken for this one's answer.
    ASSERT_TRUE(common::writeFile(file, "stale"));
    std::string params;
    ops_->hooks().runElevated = [&](std::string_view p) -> common::Result<std::uint32_t> {
      params = std::string(p);
      // By the time the copy starts, the stale file must be gone; otherwise writeServiceResult
      // below would refuse to create it.
      EXPECT_FALSE(std::filesystem::exists(file));
      if (c.written) {
        EXPECT_TRUE(writeServiceResult(file, c.written));
      }
      return c.end;
    };
    auto s = ops_->runServiceHelper("--service-uninstall");
    if (c.want) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    } else {
      EXPECT_TRUE(s) << s.error().message();
    }
    // The path must arrive quoted, after the caller's own arguments.
    EXPECT_EQ(params, "--service-uninstall --result=\"" + file.string() + "\"");
    // Holds for every outcome, so no answer is left behind for the next call.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(ServiceOpsTest, DecliningTheInstallChangesNothing) {
  makeApp();
  writeProgramFiles();
  // With no service installed, the flag starts false and must still be false at the end.
  manager_->q = {};
  std::string params;
  ops_->hooks().runElevated = [&](std::string_view p) -> common::Result<std::uint32_t> {
    params = std::string(p);
    return common::fail(platform::cancelledError());
  };
  // Goes through the registry, where asResult turns the failed step into the operation's error.
  auto r = call("InstallService");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消：没有获得管理员授权");
  // The SID is the one the fixture's hook supplies.
  EXPECT_TRUE(params.starts_with("--service-install --user=S-1-5-21-7-1001 --result=\"")) << params;
  EXPECT_FALSE(logged("已安装 Corvane 服务"));
  // A state event is sent even after a declined prompt, because InstallService emits one whatever
  // the helper's end.
  EXPECT_EQ(common::parseJson(events_->payloads("state").back())->at("serviceReady"), false);
}

// The whole road on this machine: the service program and the stand-in
// core in the program's core folder, installed by the elevated copy's work
// into a service folder of the test's, under a service manager of its own.
class ServiceRoadTest : public testing::RunFixture {
 protected:
  // Runs before a test opens the application. The two programs are copied under the names
  // ServiceOps looks for in the core folder, so canInstall and the core hash work on real files.
  void SetUp() override {
    const auto core = folder_.path() / "core";
    std::filesystem::create_directories(core);
    std::filesystem::copy_file(corvane::testing::kServicePath, core / "CorvaneService.exe");
    std::filesystem::copy_file(corvane::testing::kStandinCorePath, core / "sing-box.exe");
    // Manager, installer and client have to share one root folder and service name: the pipe path
    // is derived from them, and that is how the client reaches the service this manager starts.
    manager_ = std::make_shared<service::StandinManager>(root_.path(), std::string(service::kServiceName));
    installer_ = std::make_unique<service::Installer>(manager_, serviceDir_);
    client_ = std::make_unique<service::Client>(
        manager_,
        std::make_shared<service::UnixTransport>(service::standinPipePath(root_.path(), service::kServiceName)));
  }
  void TearDown() override {
    // A failed test must not leave the service running.
    [[maybe_unused]] auto removed = installer_->Uninstall();
  }

  // The elevated copy as the program entry runs it, in this process.
  common::Result<std::uint32_t> elevated(std::string_view params) {
    // The steps are replaced by the test's own installer, so the real helper code runs without
    // touching the machine's service manager or scheduled tasks.
    ServiceHelperEnv env;
    env.source = folder_.path() / "core";
    env.install = [this](const std::filesystem::path& source, std::string_view sid, std::string_view version) {
      return installer_->Install(source, sid, version);
    };
    env.uninstall = [this] { return installer_->Uninstall(); };
    env.deleteAutoStartTask = [this] { ++taskDeletes_; };
    EntryHooks hooks;
    hooks.serviceHelper = [&](const std::vector<std::string>& args) { return serviceHelper(args, env); };
    // Splitting the text by the Windows rules checks the quoting in runServiceHelper as well: the
    // quoted result path has to come out as one argument.
    return static_cast<std::uint32_t>(runEntry(platform::splitWindowsCommandLine(params), hooks));
  }

  corvane::testing::TempDir root_;
  // The space in the name exercises paths that need quoting. The initialiser uses root_, so root_
  // must be declared before it.
  std::filesystem::path serviceDir_ = root_.file("Corvane Service");
  std::shared_ptr<service::StandinManager> manager_;
  std::unique_ptr<service::Installer> installer_;
  std::unique_ptr<service::Client> client_;
  int taskDeletes_ = 0;
};

TEST_F(ServiceRoadTest, InstallRunTunThroughItReinstallWhileRunningAndRemove) {
  AppOptions o = folder_.options();
  o.service = client_.get();
  // TUN is switched on before App sees the store, so the first Connect already needs the service.
  openApp(
      std::move(o), [](store::Settings& s) { s.tunEnabled = true; }, 1);
  auto* ops = app_->find<ServiceOps>();
  ops->hooks().dir = serviceDir_;
  // Takes the place of the elevation prompt: the helper's work is done before the call returns,
  // just as the real hook waits for the exit code.
  ops->hooks().runElevated = [this](std::string_view params) { return elevated(params); };
  std::vector<std::string> autostarts;
  // Records that the autostart setting was applied, in place of changing the machine's autostart
  // entry.
  app_->find<SettingsApply>()->hooks().applyAutoStart = [&](const store::Settings&) { autostarts.push_back("apply"); };

  json info = result("GetServiceInfo");
  EXPECT_EQ(info["installed"], false);
  EXPECT_EQ(info["canInstall"], true);
  // A service that is not installed is told by the installed field alone, not as a problem.
  EXPECT_FALSE(info.contains("problem"));
  // Connect asks through the serviceUsable hook, so the refusal carries the text that tells the
  // user to install the service.
  auto refused = call("Connect");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("安装 Corvane 服务"), std::string::npos) << refused.error().message();

  info = result("InstallService");
  EXPECT_EQ(info["installed"], true);
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(info["usable"], true);
  EXPECT_EQ(info["version"], "2.6.4");
  // No "outdated" either: the version matches, and the core copied into the service folder does
  // not differ from the program's own.
  EXPECT_FALSE(info.contains("problem")) << info.dump();
  EXPECT_TRUE(logged("已安装 Corvane 服务: " + serviceDir_.string()));
  // The helper removes the scheduled task once for each installation that succeeds.
  EXPECT_EQ(taskDeletes_, 1);
  EXPECT_EQ(autostarts.size(), 1u);
  EXPECT_EQ(result("GetState")["serviceReady"], true);
  EXPECT_FALSE(std::filesystem::exists(app_->dataDir() / "service-result.txt"));

  // TUN without administrator rights: the service runs the core.
  ASSERT_TRUE(call("Connect"));
  json state = result("GetState");
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["proxyMode"], "tun");
  EXPECT_TRUE(logged("TUN 模式由 Corvane 服务运行内核"));
  EXPECT_EQ(folder_.starts(), 0);  // no core of the program's own
  // The service itself confirms that it is running a core, independently of the program's own
  // state.
  EXPECT_TRUE(client_->Hello({})->running);

  // Updating the service ends the run it carries; the run starts again.
  const std::size_t before = events_->payloads("state").size();
  // The run is active in TUN mode without administrator rights, so stopServiceRun ends it before
  // the helper starts and asks for a reconnect.
  info = result("InstallService");
  EXPECT_EQ(info["usable"], true);
  // The reconnect runs on a task, so the operation's answer can arrive before the core is up
  // again; the test polls instead of checking at once.
  ASSERT_TRUE(testing::waitUntil([&] { return app_->isRunning() && events_->payloads("state").size() > before + 2; }));
  // One line from the first connection and one from the reconnect.
  EXPECT_EQ(testing::loggedTimes(*app_, "TUN 模式由 Corvane 服务运行内核"), 2u);

  // Disconnecting first means the removal below finds no run to stop.
  ASSERT_TRUE(call("Disconnect"));
  EXPECT_EQ(result("GetState")["running"], false);

  info = result("UninstallService");
  EXPECT_EQ(info["installed"], false);
  EXPECT_FALSE(info.contains("problem"));
  EXPECT_TRUE(logged("已卸载 Corvane 服务"));
  // One call for each of the two installations and one for the removal.
  EXPECT_EQ(autostarts.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(serviceDir_));
  // The query at the end of the removal has cleared the flag again.
  EXPECT_EQ(result("GetState")["serviceReady"], false);
}

}  // namespace
}  // namespace corvane::app
