/*
 * Decides which mechanism starts the program at log-on, sets it up, and reports and repairs its
 * state. The choice is between the background service, an elevated scheduled task and a plain run
 * entry, taken in that order of preference. Settings changes arrive through a hook and lead to
 * applyAutoStart; the page asks for the status and can request a repair, which works from the
 * problem the status found. The life-cycle hooks also bring clean-up of leftovers and the last
 * steps at session end here.
 */
#include "app/autostart_ops.h"

#include <system_error>
#include <tuple>

#include "app/connection.h"
#include "app/lifecycle.h"
#include "app/service_ops.h"
#include "app/settings_apply.h"
#include "common/files.h"
#include "common/json_fields.h"
#include "core/context.h"
#include "i18n/i18n.h"
#include "service/client.h"
#include "store/store.h"

namespace corvane::app {

using i18n::T;

namespace {

using common::field;
using common::Omit;

constexpr auto kStatusFields = std::tuple{
    field("enabled", &AutoStartStatus::enabled),
    field("ok", &AutoStartStatus::ok),
    field("method", &AutoStartStatus::method),
    field("problem", &AutoStartStatus::problem),
    field("detail", &AutoStartStatus::detail, Omit::Empty),
    field("location", &AutoStartStatus::location, Omit::Empty),
    field("records", &AutoStartStatus::records),
};

// Limits of the service exchanges about the log-on start.
constexpr auto kHelloLimit = std::chrono::seconds(3);
constexpr auto kAutostartLimit = std::chrono::seconds(5);

// The registry's form of a repair: the status, or the repair's error.
common::Result<AutoStartStatus> asResult(std::pair<AutoStartStatus, common::Status> r) {
  // On failure the status is dropped, so the page gets only the error and has to ask for the
  // status again.
  if (!r.second) return std::unexpected(std::move(r.second.error()));
  return std::move(r.first);
}

// Deletes everything inside dir; failures are left for the next time.
void removeEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  // The paths are collected first, so that deleting does not disturb the directory iterator while
  // it is still walking.
  std::vector<std::filesystem::path> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& e : entries) [[maybe_unused]] auto removed = common::removeAll(e);
}

}  // namespace

void writeJson(common::JsonWriter& w, const AutoStartStatus& v) { common::writeFields(w, v, kStatusFields); }

// The hooks are set only on parts that find returns now, so those parts must be registered before
// this one. The callbacks hold this, so the object must outlive their use.
AutoStartOps::AutoStartOps(App& app) : app_(app) {
  Registry& ops = app.ops();
  ops.add("GetAutoStartStatus", [this] { return GetAutoStartStatus(); });
  ops.add("RepairAutoStart", [this] { return asResult(RepairAutoStart()); });

  if (auto* apply = app.find<SettingsApply>()) {
    // Its failure is logged here; the settings are saved already.
    apply->hooks().applyAutoStart = [this](const store::Settings& s) { (void)applyAutoStart(s); };
  }
  if (auto* life = app.find<Lifecycle>()) {
    life->hooks().removeLeftovers = [this] { removeLeftovers(); };
    life->hooks().onSessionEnd = [this] { onSessionEnd(); };
  }
}

// Builds a new accessor from a copy of the environment on each call; an elevation check already
// set in the hooks wins over the application's own.
sys::AutoStart AutoStartOps::entries() const {
  sys::AutoStartEnv env = hooks_.env;
  if (!env.elevated) env.elevated = [&app = app_] { return app.elevated(); };
  return sys::AutoStart(std::move(env));
}

bool AutoStartOps::serviceUsable() {
  auto* service = app_.find<ServiceOps>();
  return service && service->GetServiceInfo().usable;
}

// The entry is read on first use and then kept, so one decision sees one state and a path that
// never asks costs no lookup. It is not refreshed after a change, so use a new object for each
// operation.
const sys::AutoStartEntry& AutoStartOps::WindowsEntry::get() {
  if (!entry_) entry_ = win_.GetAutoStart();
  return *entry_;
}

bool AutoStartOps::WindowsEntry::ownTask() {
  return get().method == sys::kAutoStartTask && win_.SameExe(get().command);
}

// Without an open store this gives default settings, so callers need no separate case for it.
store::Settings AutoStartOps::currentSettings() const {
  auto st = app_.storeIfOpen();
  return st ? st->Settings() : store::Settings{};
}

std::string AutoStartOps::wantedAutoStart(const store::Settings& s) {
  if (!s.autoStart) return "";
  sys::AutoStart win = entries();
  WindowsEntry entry(win);
  return wantedAutoStart(s, serviceUsable(), entry);
}

// The first match wins. With TUN on and no usable service, an elevated program gets the task; an
// unelevated one without its own task gets the run entry, which the status then reports as a TUN
// problem.
std::string AutoStartOps::wantedAutoStart(const store::Settings& s, bool usable, WindowsEntry& entry) {
  if (!s.autoStart) return "";
  if (usable) return std::string(kAutoStartService);
  const bool elevated = app_.elevated();
  if (s.tunEnabled && elevated) return std::string(sys::kAutoStartTask);
  // A task made while elevated keeps its rights for TUN mode; an
  // unelevated program could not make it again.
  if (!elevated && entry.ownTask()) return std::string(sys::kAutoStartTask);
  return std::string(sys::kAutoStartRun);
}

common::Status AutoStartOps::applyAutoStart(const store::Settings& s) {
  sys::AutoStart win = entries();
  WindowsEntry entry(win);
  const bool usable = serviceUsable();
  const std::string method = wantedAutoStart(s, usable, entry);
  common::Status result;
  if (method == kAutoStartService) {
    result = setServiceAutoStart(true);
    // The Windows entry is cleared only once the service has accepted, so a refusal leaves the
    // earlier way of starting in place and two starts at one log-on are avoided.
    if (result) result = win.SetAutoStart("");
  } else if (method == sys::kAutoStartTask) {
    // A task that already points at this program is left untouched, and the life cycle is not told
    // of a new entry. This is why a repair cannot rely on this method to rebuild a faulty task.
    if (entry.ownTask()) return {};
    result = win.SetAutoStart(method);
  } else {
    // A usable service is always chosen while autostart is on, so this call happens only when
    // autostart is off. The method is then empty, which clears the Windows entry as well.
    if (usable) (void)setServiceAutoStart(false);
    result = win.SetAutoStart(method);
  }
  if (!result) {
    app_.log(T("设置开机自启失败: ") + result.error().message());
    return result;
  }
  if (!method.empty()) {
    if (auto* life = app_.find<Lifecycle>()) life->autoStartEnabled();
  }
  return {};
}

common::Status AutoStartOps::setServiceAutoStart(bool on) {
  sys::AutoStart win = entries();
  auto exe = win.exePath();
  if (!exe) return std::unexpected(std::move(exe.error()));
  // The empty stop token can never be triggered, so the time limit is what bounds this call.
  const core::Context ctx = core::Context(std::stop_token{}).withTimeout(kAutostartLimit);
  auto reply = app_.serviceClient().SetAutostart(ctx, common::pathToUtf8(*exe), on);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// The default result, with asked false, covers both an unusable service and one that did not
// answer; the status then looks at the Windows entry instead. If asked is true and the path is
// empty, the service answered but holds no autostart.
AutoStartOps::ServiceEntry AutoStartOps::serviceAutoStart() {
  if (!serviceUsable()) return {};
  const core::Context ctx = core::Context(std::stop_token{}).withTimeout(kHelloLimit);
  auto status = app_.serviceClient().Hello(ctx);
  if (!status) return {};
  return {true, status->autostart};
}

AutoStartStatus AutoStartOps::GetAutoStartStatus() {
  AutoStartStatus status;
  const store::Settings s = currentSettings();
  sys::AutoStart win = entries();
  status.enabled = s.autoStart;
  // Filled in before the check for autostart being off, so the page can warn about the program's
  // location before the user turns it on.
  if (auto exe = win.exePath()) status.location = win.UnsteadyPath(common::pathToUtf8(*exe));
  if (!s.autoStart) return status;
  if (auto* life = app_.find<Lifecycle>()) status.records = life->readAutoStartLog().records;

  if (const ServiceEntry service = serviceAutoStart(); service.asked) {
    status.method = kAutoStartService;
    if (service.path.empty()) {
      status.problem = kAutoProblemMissing;
    } else if (win.SameExe(service.path)) {
      status.ok = true;
    } else {
      status.problem = kAutoProblemMoved;
      status.detail = service.path;
    }
    return status;
  }

  const sys::AutoStartEntry entry = win.GetAutoStart();
  status.method = entry.method;
  // Only the first problem found is reported, so the order matters: a task that points at another
  // program and is also disabled shows as moved. The TUN case comes last because it concerns an
  // entry that is otherwise in order.
  if (entry.method.empty()) {
    status.problem = kAutoProblemMissing;
  } else if (!win.SameExe(entry.command)) {
    status.problem = kAutoProblemMoved;
    status.detail = entry.command;
  } else if (entry.disabled) {
    status.problem = kAutoProblemDisabled;
  } else if (entry.method == sys::kAutoStartTask && !win.SameUser(entry.user)) {
    status.problem = kAutoProblemUser;
    status.detail = entry.user;
  } else if (s.tunEnabled && entry.method == sys::kAutoStartRun) {
    status.problem = kAutoProblemTun;
  } else {
    status.ok = true;
  }
  return status;
}

// Acts on the status just read, and does nothing when no problem is found, which includes
// autostart being off. The returned status is read again after the attempt, so it shows the real
// state even when the repair failed.
std::pair<AutoStartStatus, common::Status> AutoStartOps::RepairAutoStart() {
  AutoStartStatus before = GetAutoStartStatus();
  if (before.problem.empty()) return {std::move(before), {}};
  const store::Settings s = currentSettings();
  sys::AutoStart win = entries();

  common::Status result;
  if (before.method == kAutoStartService) {
    result = setServiceAutoStart(true);
  } else if (before.problem == kAutoProblemDisabled) {
    // A disabled run entry has its own repair, while a disabled task is made anew.
    result = before.method == sys::kAutoStartRun ? win.RepairAutoStart() : recreateAutoStart(s);
  } else if (before.problem == kAutoProblemTun) {
    if (!app_.elevated()) {
      return {std::move(before), common::fail(T("TUN 模式开机自启需要管理员权限：请先在「设置 → TUN 模式」安装 Corvane "
                                                "服务，或以管理员身份重启后再点修复"))};
    }
    result = win.SetAutoStart(sys::kAutoStartTask);
  } else {
    // Reached for an entry that is missing, moved or made for another user.
    result = recreateAutoStart(s);
  }
  return {GetAutoStartStatus(), std::move(result)};
}

common::Status AutoStartOps::recreateAutoStart(const store::Settings& s) {
  sys::AutoStart win = entries();
  WindowsEntry entry(win);
  const std::string method = wantedAutoStart(s, serviceUsable(), entry);
  // The status may have fallen back to the Windows entry because the service did not answer; if
  // the service is the wanted way, the full switch is made so that the Windows entry is cleared
  // too.
  if (method == kAutoStartService) return applyAutoStart(s);
  if (entry.get().method == sys::kAutoStartTask && !app_.elevated()) {
    return common::fail(T("开机自启由管理员权限的计划任务负责，修复需要管理员权限：请先点击“以管理员身份重启”"));
  }
  // Set directly rather than through applyAutoStart, which would return early for the program's
  // own task and leave a disabled one as it was.
  return win.SetAutoStart(method);
}

void AutoStartOps::removeLeftovers() {
  [[maybe_unused]] auto tests = common::removeAll(app_.dataDir() / "test");
  [[maybe_unused]] auto config = common::removeAll(app_.runDir() / "config.json");
  clearCache();
}

// Empties the cache folder but keeps the folder itself.
void AutoStartOps::clearCache() { removeEntries(app_.cacheDir()); }

// The two steps are independent: a failure to clear the system proxy is logged and the settings
// are still flushed. A store that is not open is skipped.
void AutoStartOps::onSessionEnd() {
  if (auto* conn = app_.find<Connection>()) {
    if (auto cleared = conn->applySystemProxy(false, currentSettings()); !cleared) app_.log(cleared.error().message());
  }
  if (auto st = app_.storeIfOpen()) {
    if (auto flushed = st->Flush(); !flushed) app_.log(flushed.error().message());
  }
}

}  // namespace corvane::app
