/*
 * Runs the self-update from release check to the first start of the new version. CheckUpdate
 * stores a newer release, DownloadUpdate copies it and starts a task that fetches and verifies the
 * package, and ApplyUpdate hands the stored zip path to the updater and quits. The next start goes
 * through afterUpdate, which reads the updater's switches, prepares the notice for TakeUpdated and
 * cleans up later. These steps share the state behind upd_: its phase, zip path and cleaning flag
 * keep a download and a clean-up out of the update folder at the same time.
 */
#include "app/updates.h"

#include <tuple>
#include <utility>

#include "app/lifecycle.h"
#include "app/monitor.h"
#include "app/service_ops.h"
#include "common/files.h"
#include "common/format.h"
#include "common/json_fields.h"
#include "common/version.h"
#include "i18n/i18n.h"
#include "platform/exe_path.h"
#include "platform/process.h"
#include "store/store.h"
#include "update/download.h"

namespace corvane::app {

using i18n::T;

namespace {

namespace fs = std::filesystem;
using common::field;
using common::Omit;

constexpr auto kUpdateItemFields = std::tuple{
    field("current", &UpdateItem::current),
    field("latest", &UpdateItem::latest),
    field("url", &UpdateItem::url),
    field("hasUpdate", &UpdateItem::hasUpdate),
    field("notes", &UpdateItem::notes, Omit::Empty),
};
constexpr auto kUpdateInfoFields = std::tuple{field("app", &UpdateInfo::app), field("core", &UpdateInfo::core)};
// The phase is written even when empty, so the idle state is {"phase":""}; zero counts, false and
// empty texts are left out, and a reader has to supply those defaults.
constexpr auto kUpdateStateFields = std::tuple{
    field("phase", &UpdateState::phase),
    field("version", &UpdateState::version, Omit::Empty),
    field("done", &UpdateState::done, Omit::Empty),
    field("total", &UpdateState::total, Omit::Empty),
    field("viaProxy", &UpdateState::viaProxy, Omit::Empty),
    field("error", &UpdateState::error, Omit::Empty),
};
constexpr auto kUpdatedFields = std::tuple{
    field("from", &Updated::from),
    field("to", &Updated::to),
    field("notes", &Updated::notes, Omit::Empty),
    field("failed", &Updated::failed, Omit::Empty),
};

constexpr std::string_view kNotesFile = "notes.md";
// Release notes are a page of text; anything larger is cut off here.
constexpr std::size_t kMaxNotes = std::size_t{1} << 20;

}  // namespace

void writeJson(common::JsonWriter& w, const UpdateItem& v) { common::writeFields(w, v, kUpdateItemFields); }
void writeJson(common::JsonWriter& w, const UpdateInfo& v) { common::writeFields(w, v, kUpdateInfoFields); }
void writeJson(common::JsonWriter& w, const UpdateState& v) { common::writeFields(w, v, kUpdateStateFields); }
void writeJson(common::JsonWriter& w, const Updated& v) { common::writeFields(w, v, kUpdatedFields); }

// The name has to equal the release's asset name exactly, since DownloadUpdate looks the asset up
// by it. The version comes without its "v": "2.7.0" gives Corvane-v2.7.0-windows-amd64.zip.
std::string packageName(std::string_view version) { return "Corvane-v" + std::string(version) + "-windows-amd64.zip"; }

Updates::Updates(App& app) : app_(app) {
  tasks_.setFaultFunc([&app](const char* what) { app.log(common::sprintf(T("后台任务出错：%s"), what)); });

  Registry& ops = app.ops();
  ops.add("CheckUpdate", [this] { return CheckUpdate(); });
  ops.add("DownloadUpdate", [this] { return DownloadUpdate(); });
  ops.add("CancelUpdate", [this] { CancelUpdate(); });
  ops.add("GetUpdateState", [this] { return GetUpdateState(); });
  ops.add("ApplyUpdate", [this] { return ApplyUpdate(); });
  ops.add("TakeUpdated", [this] { return TakeUpdated(); });

  // The hook is set only if Lifecycle can be found at this moment, so it has to be in the app
  // before this component is constructed.
  if (auto* life = app.find<Lifecycle>()) life->hooks().afterUpdate = [this] { afterUpdate(); };
}

Updates::~Updates() { stop(); }

// life_ is the token of CheckUpdate, which runs on its caller's thread and not in tasks_.
// Downloads and the delayed clean-up get their token from the task instead, so both calls are
// needed.
void Updates::stop() {
  life_.request_stop();
  tasks_.stopAll();
}

fs::path Updates::installDir() const { return app_.baseDir().empty() ? fs::path(".") : app_.baseDir(); }

const common::http::Client& Updates::http() const { return hooks_.http ? *hooks_.http : common::http::defaultClient(); }

// The proxy is used only when the core runs and the store is open, because the listener's address
// comes from the settings. Otherwise the proxy text stays empty and requests go out directly.
common::http::Proxied Updates::client(common::Duration limit, bool& viaProxy) const {
  std::string proxy;
  viaProxy = false;
  if (app_.isRunning()) {
    if (auto st = app_.storeIfOpen()) {
      proxy = "http://" + proxyAddr(st->Settings());
      viaProxy = true;
    }
  }
  return common::http::Proxied{http(), std::move(proxy), limit};
}

common::Result<UpdateInfo> Updates::CheckUpdate() {
  bool viaProxy = false;
  const common::http::Proxied http = client(kReleaseCheckLimit, viaProxy);
  const std::stop_token stop = life_.get_token();
  auto release = update::Latest(stop, http, kAppRepo, hooks_.apiBase);
  if (!release) return common::fail(common::errorf(T("检查更新失败: %w"), release.error()));

  UpdateInfo info;
  info.app.current = std::string(kVersion);
  info.app.latest = release->version;
  info.app.url = release->url;
  info.app.notes = release->notes;
  info.app.hasUpdate = update::Newer(release->version, kVersion);
  // DownloadUpdate works from this copy. A check that finds nothing newer leaves an earlier stored
  // release in place.
  if (info.app.hasUpdate) upd_.lock()->release = *release;

  if (auto* monitor = app_.find<Monitor>()) {
    const CoreInfo core = monitor->GetCoreInfo();
    // Without a known core version there is nothing to compare, so no request is made. If the
    // core's own check fails, its latest version stays empty and the program's result is still
    // returned.
    if (core.found && !core.version.empty()) {
      info.core.current = core.version;
      if (auto latest = update::Latest(stop, http, kCoreRepo, hooks_.apiBase)) {
        info.core.latest = latest->version;
        info.core.url = latest->url;
        info.core.hasUpdate = update::Newer(latest->version, core.version);
      }
    }
  }
  if (info.app.hasUpdate) {
    app_.log(common::sprintf(T("发现新版本 Corvane %s（当前 %s）"), info.app.latest, info.app.current));
  }
  if (info.core.hasUpdate) {
    app_.log(common::sprintf(T("发现新版本 sing-box %s（当前 %s）"), info.core.latest, info.core.current));
  }
  return info;
}

// The temporary lock ends with the first statement, so the event goes out unlocked and a listener
// may call GetUpdateState, which then sees this state or a later one.
void Updates::setUpdateState(UpdateState s) {
  upd_.lock()->state = s;
  app_.emitValue("update-state", s);
}

common::Status Updates::DownloadUpdate() {
  // No time limit of its own: the user's cancel and the stall limit end it.
  bool viaProxy = false;
  // The route is chosen once, here: the task gets a copy of this client, and viaProxy repeats that
  // choice in each progress state.
  const common::http::Proxied http = client({}, viaProxy);
  std::stop_source cancel;
  update::Release release;
  UpdateState started;
  {
    auto u = upd_.lock();
    if (u->state.phase == kUpdateDownloading) return {};
    // The task works on this copy, so a later CheckUpdate can replace the stored release without
    // changing a running download.
    release = u->release;
    if (release.version.empty()) return common::fail(T("没有可以下载的新版本，请先检查更新"));
    const std::string pkg = packageName(release.version);
    const auto asset = release.asset(pkg);
    // The checksum is required as well as the package: download() dereferences both assets without
    // testing them again.
    if (!asset || !release.asset(pkg + ".sha256")) {
      return common::fail(common::sprintf(T("这个版本没有 Windows 安装包：%s"), pkg));
    }
    // Checked and taken in one step: a second call sees "downloading".
    u->cancel = cancel;
    u->zip.clear();
    u->state = UpdateState{std::string(kUpdateDownloading), release.version, 0, asset->size, viaProxy, ""};
    started = u->state;
  }
  app_.emitValue("update-state", started);
  const bool spawned = tasks_.spawn([this, cancel, release, http, viaProxy](std::stop_token stop) {
    download(stop, cancel, release, http, viaProxy);
  });
  if (!spawned) {
    // The program is stopping: the page must not keep showing a download.
    upd_.lock()->cancel.reset();
    setUpdateState(UpdateState{});
  }
  return {};
}

void Updates::download(std::stop_token stop, std::stop_source cancel, const update::Release& release,
                       const common::http::Proxied& http, bool viaProxy) {
  // The program's end cancels the download as the user's cancel does.
  std::stop_callback onEnd(stop, [cancel]() mutable { cancel.request_stop(); });
  const std::stop_token token = cancel.get_token();
  const fs::path dir = selfupdate::Dir(installDir());
  const std::string pkg = packageName(release.version);
  const update::Asset asset = *release.asset(pkg);
  const update::Asset sum = *release.asset(pkg + ".sha256");
  const fs::path dest = dir / common::pathFromUtf8(pkg);

  // A clean-up that began before this download ends before it writes (a
  // cancel while waiting is told below).
  (void)upd_.lock().wait(cleaned_, token, [](const SelfUpdate& u) { return !u.cleaning; });

  // Every failure in here becomes one Status, so the folder is removed and the state settled in a
  // single place below.
  common::Status result = [&]() -> common::Status {
    if (token.stop_requested()) return common::fail("context canceled", std::string(update::kCanceledCode));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return common::fail("mkdir " + common::pathToUtf8(dir) + ": " + ec.message());
    update::DownloadOptions opts{&app_.clock(), kUpdateStallLimit};
    auto progress = [&](std::int64_t done, std::int64_t total) {
      // A server that sends no length reports no positive total; the size from the release listing
      // then stands in, so the page can still show a share.
      setUpdateState(UpdateState{std::string(kUpdateDownloading), release.version, done, total > 0 ? total : asset.size,
                                 viaProxy, ""});
    };
    // The checksum is fetched after the package and compared with the file on disk. The notes are
    // written last and may fail without spoiling the update; they are for the notice after the
    // restart.
    if (auto s = update::Download(token, http, asset.url, dest, progress, opts); !s) return s;
    auto text = update::FetchText(token, http, sum.url);
    if (!text) return common::fail(text.error());
    if (auto s = update::VerifySHA256(dest, *text); !s) return s;
    (void)common::writeFile(dir / kNotesFile, release.notes, 0644);
    return {};
  }();

  upd_.lock()->cancel.reset();
  // The folder is removed while the phase is still "downloading". A new DownloadUpdate therefore
  // returns early until the removal is done, and cannot write into a folder that is being deleted.
  if (!result) {
    (void)common::removeAll(dir);
    // A cancel is no error to the user: it ends idle, without a log line. The token is asked too,
    // so another failure that arrives after a cancel also counts as one.
    if (token.stop_requested() || result.error().is(update::kCanceledCode)) {
      setUpdateState(UpdateState{});
      return;
    }
    app_.log(T("下载更新失败: ") + result.error().message());
    setUpdateState(UpdateState{std::string(kUpdateError), release.version, 0, 0, false, result.error().message()});
    return;
  }
  // The path is stored before the phase leaves "downloading". cleanup() thus finds either the
  // phase or the path at any moment, with no gap in which it could delete the verified package.
  upd_.lock()->zip = dest;
  app_.log(common::sprintf(T("Corvane %s 已下载，重启后完成更新"), release.version));
  setUpdateState(UpdateState{std::string(kUpdateReady), release.version, asset.size, asset.size, false, ""});
}

// The copied stop_source shares its state with the one the task holds. It is copied out so that
// stop callbacks, which run inside request_stop(), do not run under the lock. With no download,
// nothing happens.
void Updates::CancelUpdate() {
  std::optional<std::stop_source> cancel = upd_.lock()->cancel;
  if (cancel) cancel->request_stop();
}

UpdateState Updates::GetUpdateState() const { return upd_.lock()->state; }

// The zip path is set only after the checksum matched, so it doubles as the proof of a finished
// download. Quit comes after a successful launch; if the launch fails, the program keeps running
// and the package stays for another try.
common::Status Updates::ApplyUpdate() {
  const fs::path zip = upd_.lock()->zip;
  if (zip.empty()) return common::fail(T("更新还没有下载好"));
  auto exe = hooks_.exePath ? hooks_.exePath() : platform::ExecutablePath();
  if (!exe) return common::fail(exe.error());
  if (auto s = selfupdate::Launch(*exe, zip, installDir(), kVersion, platform::CurrentPid(), hooks_.env); !s) {
    return common::fail(common::errorf(T("无法启动更新程序: %w"), s.error()));
  }
  if (auto* life = app_.find<Lifecycle>()) life->Quit();
  return {};
}

std::optional<Updated> Updates::TakeUpdated() {
  auto u = upd_.lock();
  std::optional<Updated> out = std::move(u->updated);
  // Moving from an optional leaves it engaged, so this reset is what makes the next call return
  // nothing.
  u->updated.reset();
  return out;
}

void Updates::cleanup() {
  {
    auto u = upd_.lock();
    // The test and the claim happen under one lock. A download that starts after it finds cleaning
    // set and waits on cleaned_ before it creates the folder.
    if (u->cleaning || u->state.phase == kUpdateDownloading || !u->zip.empty()) return;
    u->cleaning = true;
  }
  selfupdate::Env env = hooks_.env;
  if (env.tempDir.empty()) {
    if (auto* life = app_.find<Lifecycle>(); life && life->hooks().tempDir) env.tempDir = life->hooks().tempDir();
  }
  selfupdate::Cleanup(installDir(), env);
  // The slow removal ran unlocked; clearing the flag before the notification lets a waiting
  // download see it false when it wakes.
  upd_.lock()->cleaning = false;
  cleaned_.notify_all();
}

void Updates::afterUpdate() {
  std::optional<std::string> from;
  bool failed = false;
  for (const std::string& a : hooks_.args) {
    // The old version follows the prefix directly, so the prefix with 2.6.4 behind it gives from =
    // "2.6.4".
    if (a.starts_with(selfupdate::kUpdatedArg)) from = a.substr(selfupdate::kUpdatedArg.size());
    if (a == selfupdate::kUpdateFailedArg) failed = true;
  }
  if (!from && !failed) {
    cleanup();
    return;
  }
  const fs::path dir = installDir();
  // The waiting updater learns from this file that the program started.
  (void)common::writeFile(selfupdate::StartedMarker(dir), "", 0644);
  std::string notes;
  // The notes lie in the folder that cleanup() removes, so they are read now, before the delayed
  // task. If they cannot be read, the notice has no notes.
  if (auto text = common::readDataFile(selfupdate::Dir(dir) / kNotesFile, kMaxNotes)) notes = std::move(*text);
  upd_.lock()->updated = Updated{from.value_or(""), std::string(kVersion), notes, failed};

  tasks_.spawn([this, failed](std::stop_token stop) {
    // A stop during the wait leaves the folders in place for a later start to clean.
    if (!sleepFor(app_.clock(), kAfterUpdateCleanup, stop)) return;
    cleanup();
    if (failed) return;
    auto* service = app_.find<ServiceOps>();
    if (!service) return;
    const ServiceInfo info = service->GetServiceInfo();
    // The service is reinstalled only if it is present and its problem is that it is outdated; a
    // missing service or another problem is left alone.
    if (!info.installed || info.problem != kServiceOutdated) return;
    app_.log(T("正在更新 Corvane 服务"));
    if (auto change = service->InstallService(); !change.status) {
      app_.log(T("更新服务失败: ") + change.status.error().message());
    }
  });
}

}  // namespace corvane::app
