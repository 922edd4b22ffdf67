/*
 * Finds out whether the privileged service can carry a TUN run, and changes the service through an
 * elevated copy of the program. GetServiceInfo is the centre: it asks the service manager, then
 * the service itself, and keeps the application's serviceOK flag in step. Connection reaches it
 * through the serviceUsable hook, and the page through the registered operations. Install and
 * uninstall stop a run carried by the service, call runServiceHelper, and then query the state
 * anew. The elevated copy answers with its exit code and a result file, which is removed before
 * and after use.
 */
#include "app/service_ops.h"

#include <system_error>
#include <tuple>

#include "app/connection.h"
#include "app/lifecycle.h"
#include "app/settings_apply.h"
#include "common/files.h"
#include "common/format.h"
#include "common/json_fields.h"
#include "common/text.h"
#include "common/version.h"
#include "core/context.h"
#include "i18n/i18n.h"
#include "platform/elevation.h"
#include "service/client.h"
#include "service/install.h"
#include "service/protocol.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

namespace {

using common::field;
using common::Omit;

// Fields marked Omit::Empty are left out of the JSON while empty, so the page sees no "problem"
// key when nothing is wrong.
constexpr auto kServiceInfoFields = std::tuple{
    field("installed", &ServiceInfo::installed),
    field("running", &ServiceInfo::running),
    field("usable", &ServiceInfo::usable),
    field("dir", &ServiceInfo::dir),
    field("version", &ServiceInfo::version, Omit::Empty),
    field("problem", &ServiceInfo::problem, Omit::Empty),
    field("detail", &ServiceInfo::detail, Omit::Empty),
    field("canInstall", &ServiceInfo::canInstall),
};

// The elevated copy writes one error text; anything larger is not its.
constexpr std::size_t kMaxResult = 64 * 1024;

// The registry's form of a change: the state, or the step's error.
common::Result<ServiceInfo> asResult(ServiceChange c) {
  // An error drops the info, so a caller of the operation gets the new state from the "state"
  // event or from another query.
  if (!c.status) return std::unexpected(std::move(c.status.error()));
  return std::move(c.info);
}

}  // namespace

void writeJson(common::JsonWriter& w, const ServiceInfo& v) { common::writeFields(w, v, kServiceInfoFields); }

ServiceOps::ServiceOps(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });

  Registry& ops = app.ops();
  ops.add("GetServiceInfo", [this] { return GetServiceInfo(); });
  ops.add("InstallService", [this] { return asResult(InstallService()); });
  ops.add("UninstallService", [this] { return asResult(UninstallService()); });

  // Both components are looked up once, here, so they must already be in the application when
  // ServiceOps is constructed; otherwise their hooks stay unset.
  if (auto* conn = app.find<Connection>()) conn->hooks().serviceUsable = [this] { return serviceUsable(); };
  if (auto* life = app.find<Lifecycle>()) {
    // The probe at start-up: the page learns whether TUN can go through
    // the service.
    life->hooks().startTasks.push_back([this](std::stop_token) {
      (void)GetServiceInfo();
      app_.emitState();
    });
  }
}

ServiceOps::~ServiceOps() { stop(); }

void ServiceOps::stop() {
  // Requested first, so that a Hello waiting on the pipe gives up before the tasks are stopped.
  life_.request_stop();
  tasks_.stopAll();
}

std::filesystem::path ServiceOps::serviceDir() const { return hooks_.dir.empty() ? service::Dir() : hooks_.dir; }

std::filesystem::path ServiceOps::resultFile() const {
  return app_.dataDir() / common::pathFromUtf8(kServiceResultFile);
}

ServiceInfo ServiceOps::GetServiceInfo() {
  ServiceInfo info;
  info.dir = common::pathToUtf8(serviceDir());
  // The flag is cleared up front, so every early return below leaves it false; only an answer with
  // the right protocol sets it again.
  const bool was = app_.exchangeServiceOK(false);
  // Told on every way out; not before start-up has opened the store, as
  // the page then asks for the state itself.
  struct TellChange {
    // The destructor compares the flag's final value with the earlier one. A service that was
    // usable and is now stopped goes from true to false and is reported; true to true sends
    // nothing.
    ServiceOps& self;
    bool was;
    ~TellChange() {
      if (self.app_.serviceOK() == was || !self.app_.storeIfOpen()) return;
      self.tasks_.spawn([&app = self.app_](std::stop_token) { app.emitState(); });
    }
  } tell{*this, was};

  std::error_code ec;
  // The error_code overload does not throw: a missing core folder simply gives false.
  info.canInstall =
      std::filesystem::is_regular_file(app_.coreDir() / common::pathFromUtf8(service::kServiceProgram), ec);

  const service::Client& client = app_.serviceClient();
  const service::Installed state = client.QueryInstalled();
  info.installed = state.installed;
  info.running = state.running;
  if (!state.installed) return info;
  if (!state.running) {
    info.problem = kServiceStopped;
    return info;
  }
  // The client bounds the opening of the pipe by 3 s and the exchange by
  // its own limit; the program's end cuts both short.
  auto status = client.Hello(core::Context(life_.get_token()));
  if (!status) {
    // A refusal because the service admits another user gets its own problem value, since
    // installing again for this user cures it; other failures keep their text in detail.
    if (status.error().is(service::kErrOtherUser)) {
      info.problem = kServiceNotAllowed;
    } else {
      info.problem = kServiceError;
      info.detail = status.error().message();
    }
    return info;
  }
  info.version = status->version;
  // Usability hangs on the protocol alone. A 2.6.3 service that speaks the expected protocol is
  // usable and still marked outdated below.
  info.usable = status->protocol == service::kProtocol;
  app_.setServiceOK(info.usable);
  // An empty hash counts as unknown, not as a different core, and spares hashing the local file.
  const bool otherCore =
      !status->coreHash.empty() &&
      status->coreHash != service::FileHash(app_.coreDir() / common::pathFromUtf8(service::kCoreProgram));
  if (!info.usable || status->version != kVersion || otherCore) info.problem = kServiceOutdated;
  return info;
}

common::Status ServiceOps::serviceUsable() {
  const ServiceInfo info = GetServiceInfo();
  // Tested before the problem value, so an outdated service with the right protocol still passes.
  if (info.usable) return {};
  if (!info.installed) {
    return common::fail(
        T("TUN 模式需要管理员权限：请在「设置 → TUN 模式」安装 Corvane 服务（只需授权一次），或以管理员身份重启 "
          "Corvane"));
  }
  if (info.problem == kServiceStopped) {
    return common::fail(
        T("Corvane 服务没有运行：请在「设置 → TUN 模式」重新安装服务，或在 Windows 的「服务」里启动 Corvane Service"));
  }
  if (info.problem == kServiceNotAllowed) {
    return common::fail(
        T("Corvane 服务是另一个 Windows 账户安装的：请在「设置 → TUN 模式」点「安装服务」，允许当前账户使用"));
  }
  if (info.problem == kServiceOutdated) {
    return common::fail(T("Corvane 服务的版本和当前程序不一致：请在「设置 → TUN 模式」点「更新服务」"));
  }
  return common::fail(T("无法连接 Corvane 服务: ") + info.detail);
}

bool ServiceOps::stopServiceRun() {
  auto st = app_.storeIfOpen();
  // TUN mode without administrator rights is what marks a run as going through the service; an
  // elevated program runs the core itself.
  if (!st || !app_.isRunning() || !st->Settings().tunEnabled || app_.elevated()) return false;
  auto* conn = app_.find<Connection>();
  if (!conn) return false;
  (void)conn->Disconnect();
  return true;
}

void ServiceOps::applyAutoStart() {
  auto st = app_.storeIfOpen();
  auto* apply = app_.find<SettingsApply>();
  if (!st || !apply || !apply->hooks().applyAutoStart) return;
  apply->hooks().applyAutoStart(st->Settings());
}

ServiceChange ServiceOps::InstallService() {
  std::error_code ec;
  // Checked before anything is stopped or elevated, so an incomplete program folder costs the user
  // neither the connection nor a prompt.
  if (!std::filesystem::is_regular_file(app_.coreDir() / common::pathFromUtf8(service::kServiceProgram), ec)) {
    return {GetServiceInfo(),
            common::fail(T("程序目录的 core 文件夹里缺少 CorvaneService.exe，请重新下载完整的 Corvane"))};
  }
  auto sid = hooks_.currentUserSID ? hooks_.currentUserSID() : service::CurrentUserSID();
  if (!sid) return {GetServiceInfo(), common::fail(sid.error())};

  // The installation restarts the service, which ends a run it carries.
  const bool reconnect = stopServiceRun();
  common::Status result = runServiceHelper("--service-install --user=" + *sid);
  if (result) {
    app_.log(T("已安装 Corvane 服务: ") + common::pathToUtf8(serviceDir()));
    // Whether the service starts the program at log-on depends on it.
    applyAutoStart();
  }
  // Done after a failed or declined installation too, because the run was already stopped above.
  // It runs as a task, so the answer does not wait for the connection.
  if (reconnect) {
    tasks_.spawn([this](std::stop_token) {
      auto* conn = app_.find<Connection>();
      if (!conn) return;
      if (auto s = conn->Connect(); !s) app_.log(s.error().message());
    });
  }
  ServiceInfo info = GetServiceInfo();
  app_.emitState();
  return {std::move(info), std::move(result)};
}

// Unlike an installation, this does not start the stopped run again, and it applies the autostart
// setting whatever the result.
ServiceChange ServiceOps::UninstallService() {
  (void)stopServiceRun();
  common::Status result = runServiceHelper("--service-uninstall");
  if (result) app_.log(T("已卸载 Corvane 服务"));
  applyAutoStart();
  ServiceInfo info = GetServiceInfo();
  app_.emitState();
  return {std::move(info), std::move(result)};
}

common::Status ServiceOps::runServiceHelper(std::string_view args) {
  const std::filesystem::path file = resultFile();
  // A left-over answer must not pass for this run's; the elevated copy
  // only ever creates the file new.
  if (auto removed = common::removeAll(file); !removed) return removed;
  // The quotes keep a data folder with spaces in one argument.
  const std::string params = std::string(args) + " --result=\"" + common::pathToUtf8(file) + "\"";
  auto code = hooks_.runElevated ? hooks_.runElevated(params) : platform::RunElevated(params);
  if (!code) {
    // Declining the prompt is the user's choice, so it gets a plain text instead of the system's
    // error.
    if (code.error().is(platform::kCancelledCode)) return common::fail(T("已取消：没有获得管理员授权"));
    return common::fail(code.error());
  }
  if (*code == 0) {
    // The exit code has settled the outcome, so a failure to delete the file does not turn success
    // into an error.
    [[maybe_unused]] auto removed = common::removeAll(file);
    return {};
  }
  auto written = common::readDataFile(file, kMaxResult);
  [[maybe_unused]] auto removed = common::removeAll(file);
  // A missing, unreadable or blank file falls back to the exit code: "  access denied\r\n" becomes
  // "access denied", while " \n" with code 3 gives 操作失败（代码 3）.
  const std::string why = written ? std::string(common::trimSpace(*written)) : std::string();
  if (why.empty()) return common::fail(common::sprintf(T("操作失败（代码 %d）"), static_cast<std::int64_t>(*code)));
  return common::fail(why);
}

}  // namespace corvane::app
