// The start at log-on as the application manages it, against the registry
// stand-in in a test folder, the folder stand-in of the task tool and, for
// the service's method, a scripted service.
#include "app/autostart_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "app/connection.h"
#include "app/lifecycle.h"
#include "app/run_testing.h"
#include "app/settings_apply.h"
#include "common/files.h"
#include "common/guarded.h"
#include "common/version.h"
#include "platform/registry.h"
#include "service/linux/service_testing.h"
#include "service/protocol.h"
#include "sys/autostart_testing.h"
#include "sys/task_tool_standin.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

using common::json;
using service::testing::FakeManager;
using service::testing::ScriptedServer;

// The path the fixture gives as the running program. An entry that names this path counts as the
// program's own, and one that names D:/Old/corvane.exe counts as another copy.
const std::string kExe = "C:/Program Files/Corvane/corvane.exe";

// Counts the tool's calls by their first argument.
class CountingTool final : public sys::TaskTool {
 public:
  explicit CountingTool(std::filesystem::path folder) : inner_(std::move(folder)) {}
  platform::CommandOutput Run(const std::vector<std::string>& args) override {
    // The name is noted before the call is passed on, so a call that fails is counted too. The
    // argument list must not be empty, since front() is taken without a check.
    calls.lock()->push_back(args.front());
    return inner_.Run(args);
  }
  // Locked because the tests read and clear the list through the same object that the program's
  // calls write to. Clear it right before the step to be measured, as calls from earlier steps
  // stay in it.
  common::Locked<std::vector<std::string>> calls;

 private:
  sys::FolderTaskTool inner_;
};

class AutoStartOpsTest : public testing::RunFixture {
 public:  // the status cases arrange through it
  // service: whether a usable service answers (with autostart in its hello).
  void start(bool autoStart, bool tun, bool service = false) {
    // With a service, the handler answers one line per run and then returns. Without one, the
    // client gets no transport and a manager that reports nothing installed, so the Windows
    // entries decide.
    if (service) {
      server_ = std::make_unique<ScriptedServer>([this](service::UnixConn& c, service::LineReader& r) {
        auto line = r.readLine();
        if (!line) return;
        auto req = common::parseJson(*line);
        ASSERT_TRUE(req);
        std::string reply;
        {
          auto s = serviceState_.lock();
          // Only an autostart request changes the state. Any other request, such as a status
          // query, falls through to the same reply and so reads the path as it stands.
          if ((*req)["op"] == "autostart") {
            s->requests.push_back(*line);
            // Switching off stores an empty path, which the reply then carries as "starts
            // nothing". A request with enabled true must carry a path, as get reads it without a
            // default.
            s->path = (*req).value("enabled", false) ? (*req)["path"].get<std::string>() : "";
          }
          // Built while the lock is held and after the path was changed, so the reply to an
          // autostart request already shows its result.
          reply = *service::encodeLine(service::Reply{
              .status = service::Status{.version = std::string(kVersion), .protocol = 1, .autostart = s->path}});
        }
        ASSERT_TRUE(c.write(reply));
      });
    } else {
      manager_->q = {};  // not installed
    }
    client_ = std::make_unique<service::Client>(manager_, server_ ? server_->transport() : nullptr);
    AppOptions o = folder_.options();
    o.service = client_.get();
    // Asked anew at each call, so a test can set elevated_ after start and have the next operation
    // run as an elevated copy would.
    o.isElevated = [this] { return elevated_; };
    openApp(
        std::move(o),
        [&](store::Settings& s) {
          s.autoStart = autoStart;
          s.tunEnabled = tun;
        },
        1);
    ops_ = app_->find<AutoStartOps>();
    ASSERT_NE(ops_, nullptr);
    sys::AutoStartEnv& env = ops_->hooks().env;
    env.registry = &registry_;
    env.tasks = &tool_;
    // Reads exe_ at each call, which lets a case move the program to another folder without
    // starting the application again.
    env.exePath = [this] { return common::Result<std::filesystem::path>(common::pathFromUtf8(exe_)); };
    env.currentUser = [] { return common::Result<std::string>("PC\\alice"); };
    env.tempDir = [] { return common::pathFromUtf8("C:/Users/alice/AppData/Local/Temp"); };
    env.removableDrive = [](std::string_view) { return false; };
    // The requested path is ignored and the file goes into temp_, a folder used for nothing else
    // here, so a test can tell from an empty folder that the task document was deleted.
    env.holdNewFile = [this](const std::filesystem::path&, std::string_view bytes) {
      return sys::detail::systemHoldNewFile(temp_.path(), bytes);
    };
  }

  std::optional<std::string> runValue() { return sys::testing::runValue(registry_); }
  void setRunValue(std::string_view text) { sys::testing::setRunValue(registry_, text); }
  // The length of 4 is given because the mark holds zero bytes: a string_view made from the
  // literal alone would end at the first zero and be one byte long.
  void setDisabledMark() { sys::testing::setDisabledMark(registry_, std::string_view("\x03\0\0\0", 4)); }
  // A task made for this user and program by an elevated copy.
  void makeTask(std::string_view user = "PC\\alice", std::string_view exe = kExe) {
    std::filesystem::create_directories(tasks_.path());
    ASSERT_TRUE(common::writeFile(tasks_.file("Corvane.xml"), sys::taskDocument(user, common::pathFromUtf8(exe))));
  }
  bool hasTask() { return std::filesystem::exists(tasks_.file("Corvane.xml")); }
  std::int64_t enabledAt() { return app_->find<Lifecycle>()->readAutoStartLog().enabledAt; }
  json status() { return result("GetAutoStartStatus"); }
  void setSettings(bool autoStart, bool tun) {
    // Saves through SettingsApply, which brings the start entry in line with the new settings.
    // Saving through store_ alone changes the settings and leaves the entry as it was.
    auto s = store_->Settings();
    s.autoStart = autoStart;
    s.tunEnabled = tun;
    ASSERT_TRUE(app_->find<SettingsApply>()->SaveSettings(s));
  }
  std::vector<std::string> toolCalls() { return *tool_.calls.lock(); }

  struct ServiceState {
    std::string path;                   // what the service starts for the user
    std::vector<std::string> requests;  // its autostart requests
  };

  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>(::getpid());
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<service::Client> client_;
  common::Locked<ServiceState> serviceState_;
  corvane::testing::TempDir dir_;
  corvane::testing::TempDir tasks_;
  corvane::testing::TempDir temp_;
  // Built from the path of dir_, as tool_ is from that of tasks_. Members are initialised in the
  // order of declaration, so the folders must stay above both.
  platform::JsonFileRegistry registry_{dir_.file("registry")};
  CountingTool tool_{tasks_.path()};
  std::string exe_ = kExe;
  bool elevated_ = false;
  AutoStartOps* ops_ = nullptr;
};

TEST_F(AutoStartOpsTest, SwitchedOnWritesTheRunValueAndNotesWhen) {
  start(false, false);
  EXPECT_EQ(status(), json::parse(R"({"enabled":false,"ok":false,"method":"","problem":"","records":[]})"));
  EXPECT_EQ(ops_->wantedAutoStart(store_->Settings()), "");

  setSettings(true, false);
  EXPECT_EQ(runValue(), "\"" + kExe + "\" --minimized");
  EXPECT_GT(enabledAt(), 0);
  EXPECT_EQ(status(), json::parse(R"({"enabled":true,"ok":true,"method":"run","problem":"","records":[]})"));

  // TUN mode on without rights: the Run value stays, and says so.
  setSettings(true, true);
  EXPECT_EQ(status()["problem"], "tun");
  auto repaired = call("RepairAutoStart");
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().message(),
            "TUN 模式开机自启需要管理员权限：请先在「设置 → TUN 模式」安装 Corvane "
            "服务，或以管理员身份重启后再点修复");
  EXPECT_TRUE(runValue());

  setSettings(false, true);
  // Switching off removes the Run value although TUN mode is still on: with autoStart false no
  // method is wanted, whatever the other settings say.
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_FALSE(hasTask());
}

TEST_F(AutoStartOpsTest, ElevatedTunRunMakesATaskInPlaceOfTheRunValue) {
  start(true, false);
  // Put in by hand, since opening the application with autoStart on makes no entry. Without it the
  // later check that the Run value is gone would prove nothing.
  setRunValue("\"" + kExe + "\" --minimized");
  elevated_ = true;
  setSettings(true, true);
  EXPECT_TRUE(hasTask());
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_EQ(status(), json::parse(R"({"enabled":true,"ok":true,"method":"task","problem":"","records":[]})"));
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));  // the task document went
}

TEST_F(AutoStartOpsTest, UnelevatedProgramKeepsItsTaskUntouched) {
  start(true, false);
  makeTask();
  // TUN mode is off and the program is not elevated, which alone would ask for the Run value. An
  // existing task that starts this executable is kept as the method instead.
  EXPECT_EQ(ops_->wantedAutoStart(store_->Settings()), "task");
  // The question above has already asked the tool once, so the list is emptied to count the calls
  // of applyAutoStart alone.
  tool_.calls.lock()->clear();
  ASSERT_THAT(ops_->applyAutoStart(store_->Settings()), corvane::testing::Succeeded());
  // Asked once, nothing made or deleted.
  EXPECT_EQ(toolCalls(), std::vector<std::string>{"/Query"});
  EXPECT_EQ(enabledAt(), 0);  // nothing noted
  EXPECT_EQ(runValue(), std::nullopt);

  // A task of another program is not ours: the Run value takes over.
  makeTask("PC\\alice", "D:/Old/corvane.exe");
  EXPECT_EQ(ops_->wantedAutoStart(store_->Settings()), "run");
}

TEST_F(AutoStartOpsTest, StatusOfTheWindowsEntry) {
  struct Case {
    const char* name;
    std::function<void(AutoStartOpsTest&)> arrange;
    bool tun;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", [](AutoStartOpsTest&) {}, false,
       R"({"enabled":true,"ok":false,"method":"","problem":"missing","records":[]})"},
      {"run value of a copy elsewhere",
       [](AutoStartOpsTest& t) { t.setRunValue("\"D:\\Old\\corvane.exe\" --minimized"); }, false,
       R"({"enabled":true,"ok":false,"method":"run","problem":"moved","detail":"D:\\Old\\corvane.exe","records":[]})"},
      {"run value switched off",
       [](AutoStartOpsTest& t) {
         t.setRunValue("\"" + kExe + "\" --minimized");
         t.setDisabledMark();
       },
       false, R"({"enabled":true,"ok":false,"method":"run","problem":"disabled","records":[]})"},
      {"task of another user", [](AutoStartOpsTest& t) { t.makeTask("PC\\bob"); }, true,
       R"({"enabled":true,"ok":false,"method":"task","problem":"user","detail":"PC\\bob","records":[]})"},
      {"task of this user in another domain", [](AutoStartOpsTest& t) { t.makeTask("WORK\\Alice"); }, true,
       R"({"enabled":true,"ok":true,"method":"task","problem":"","records":[]})"},
      {"program in the temporary folder",
       [](AutoStartOpsTest& t) {
         t.exe_ = "C:/Users/alice/AppData/Local/Temp/x/corvane.exe";
         t.setRunValue("\"" + t.exe_ + "\" --minimized");
       },
       false, R"({"enabled":true,"ok":true,"method":"run","problem":"","location":"temp","records":[]})"},
  };
  // One application serves all the cases, so each case has to leave the registry, the task folder
  // and exe_ as it found them.
  start(true, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the store's settings change: no entry is made for them.
    auto s = store_->Settings();
    s.tunEnabled = c.tun;
    ASSERT_TRUE(store_->SaveSettings(s));
    c.arrange(*this);
    // Compared as parsed JSON, so the order of keys does not matter but an extra or absent key
    // does: "detail" and "location" must be left out when they are empty.
    EXPECT_EQ(status(), json::parse(c.want));
    // Both stores are emptied whatever the case arranged, or a Run value from one case would be
    // found by the next. Removing a file that does not exist is no error here.
    std::filesystem::remove_all(dir_.file("registry"));
    std::filesystem::remove(tasks_.file("Corvane.xml"));
    exe_ = kExe;
  }
}

TEST_F(AutoStartOpsTest, RepairWritesTheEntryForThisProgramOrOnlySwitchesItOn) {
  start(true, false);
  setRunValue("\"D:\\Old\\corvane.exe\" --minimized");
  json repaired = result("RepairAutoStart");
  EXPECT_EQ(repaired, json::parse(R"({"enabled":true,"ok":true,"method":"run","problem":"","records":[]})"));
  EXPECT_EQ(runValue(), "\"" + kExe + "\" --minimized");

  setRunValue("\"" + kExe + "\" -m");  // the user's own arguments stay
  setDisabledMark();
  EXPECT_EQ(status()["problem"], "disabled");
  EXPECT_EQ(result("RepairAutoStart")["ok"], true);
  // A sound entry that is merely switched off is not written anew: a rewrite would have put
  // --minimized in place of -m.
  EXPECT_EQ(runValue(), "\"" + kExe + "\" -m");

  // A task of another user is the elevated task's: without rights it stays.
  makeTask("PC\\bob");
  auto refused = call("RepairAutoStart");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "开机自启由管理员权限的计划任务负责，修复需要管理员权限：请先点击“以管理员身份重启”");
  elevated_ = true;
  EXPECT_EQ(result("RepairAutoStart")["ok"], true);
  EXPECT_FALSE(hasTask());  // the wanted method without TUN mode is the Run value
}

TEST_F(AutoStartOpsTest, UsableServiceStartsTheProgram) {
  start(true, false, true);
  // Both Windows entries are sound here, yet the status below says "missing": once a usable
  // service answers, only what the service starts counts.
  setRunValue("\"" + kExe + "\" --minimized");
  makeTask();
  EXPECT_EQ(status(),
            json::parse(R"({"enabled":true,"ok":false,"method":"service","problem":"missing","records":[]})"));
  ASSERT_THAT(ops_->applyAutoStart(store_->Settings()), corvane::testing::Succeeded());
  EXPECT_EQ(serviceState_.lock()->path, kExe);
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_FALSE(hasTask());
  EXPECT_EQ(status(), json::parse(R"({"enabled":true,"ok":true,"method":"service","problem":"","records":[]})"));

  // Changes what the service starts without the program's doing, as another copy registering
  // itself would.
  serviceState_.lock()->path = "D:/Old/corvane.exe";
  EXPECT_EQ(status()["problem"], "moved");
  EXPECT_EQ(result("RepairAutoStart")["ok"], true);

  // Switched off: the service no longer starts it.
  setSettings(false, false);
  EXPECT_EQ(serviceState_.lock()->path, "");
  EXPECT_EQ(runValue(), std::nullopt);
}

TEST_F(AutoStartOpsTest, LeftoversAndCacheGo) {
  start(false, false);
  for (const auto& d : {app_->dataDir() / "test" / "a", app_->runDir(), app_->cacheDir() / "core-1"}) {
    std::filesystem::create_directories(d);
  }
  ASSERT_TRUE(common::writeFile(app_->dataDir() / "test" / "a" / "b.json", "x"));
  ASSERT_TRUE(common::writeFile(app_->runDir() / "config.json", "{}"));
  ASSERT_TRUE(common::writeFile(app_->runDir() / "keep.txt", "x"));
  ASSERT_TRUE(common::writeFile(app_->cacheDir() / "core-1" / "cache.db", "x"));
  ASSERT_TRUE(common::writeFile(app_->cacheDir() / "file", "x"));
  ops_->removeLeftovers();
  EXPECT_FALSE(std::filesystem::exists(app_->dataDir() / "test"));
  EXPECT_FALSE(std::filesystem::exists(app_->runDir() / "config.json"));
  EXPECT_TRUE(std::filesystem::exists(app_->runDir() / "keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(app_->cacheDir()));
  EXPECT_TRUE(std::filesystem::is_empty(app_->cacheDir()));
}

TEST_F(AutoStartOpsTest, SessionEndClearsOurProxyAndWritesTheResults) {
  start(false, false);
  auto* conn = app_->find<Connection>();
  ASSERT_TRUE(conn->applySystemProxy(true, store_->Settings()));
  // Makes sure that there is a proxy to clear, as the check after onSessionEnd would otherwise
  // pass without it doing anything.
  ASSERT_NE(folder_.lanProxy(), "");
  store_->SetLatency(ids_[0], 123, "", 1700000000, "tcp");

  ops_->onSessionEnd();
  EXPECT_EQ(folder_.lanProxy(), "");
  // Read from the disk rather than asked of the store, so a latency still held in memory alone
  // fails the test.
  auto written = common::readFile(app_->dataDir() / "profiles.json");
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("123"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
