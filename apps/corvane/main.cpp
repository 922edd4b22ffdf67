// Corvane, the desktop program. The command line decides first whether this
// process does one job and ends (installing the service, applying an update,
// restoring the system proxy at log-on); otherwise App runs in its window
// until the user quits.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/lifecycle.h"
#include "app/service_helper.h"
#include "app/tray_popup.h"
#include "app/updates.h"
#include "app/window.h"
#include "common/files.h"
#include "i18n/embedded.h"
#include "i18n/i18n.h"
#include "platform/elevation.h"
#include "platform/exe_path.h"
#include "platform/process.h"
#include "selfupdate/updater.h"
#include "shell/desktop.h"
#include "shell/page.h"
#include "sys/proxy.h"
#include "webpage/files.h"

namespace {

using namespace corvane;

// A string_view need not end in a null byte, so the length is passed as the precision, which
// printf takes as an int.
void logLine(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

// The page's files as the window serves them, made once.
const shell::Asset* pageAsset(std::string_view path) {
  // Built on the first call and kept until the process ends, so the Asset pointers handed out stay
  // valid and still belong to this table. The keys are views, not copies: the text behind f.path
  // has to outlive the map.
  static const std::map<std::string_view, shell::Asset> table = [] {
    std::map<std::string_view, shell::Asset> t;
    for (const auto& f : webpage::files()) {
      t.emplace(f.path, shell::Asset{std::string(shell::contentTypeFor(f.path)), f.bytes});
    }
    return t;
  }();
  auto it = table.find(path);
  // The match is exact, so "index.html" and "/index.html" are different keys; an unknown path
  // gives null.
  return it == table.end() ? nullptr : &it->second;
}

// The page's files as the tray pop-up reads them: its page and fonts.
std::shared_ptr<const shell::PopupFiles> popupFiles() {
  auto f = std::make_shared<shell::PopupFiles>();
  f->read = [](std::string_view path) -> std::optional<std::string_view> {
    const webpage::File* file = webpage::find(path);
    // A missing file gives nullopt, which keeps it distinct from a file that is present but empty.
    if (!file) return std::nullopt;
    return file->bytes;
  };
  f->list = [](std::string_view dir) {
    std::vector<std::string> names;
    const std::string prefix = std::string(dir) + "/";
    for (const auto& file : webpage::files()) {
      // Keeps only direct children. For "fonts", the path "fonts/a.woff2" yields "a.woff2", while
      // "fonts/x/b.woff2" is dropped because a slash follows the prefix.
      if (file.path.starts_with(prefix) && file.path.find('/', prefix.size()) == std::string_view::npos) {
        names.emplace_back(file.path.substr(prefix.size()));
      }
    }
    return names;  // in path order, so in name order
  };
  return f;
}

int runDesktop(const app::CommandLine& cl, const std::vector<std::string>& args) {
  // A failed dictionary load is only logged; start-up goes on.
  if (auto s = i18n::Init(i18n::embeddedDictionary(), i18n::embeddedTable()); !s) {
    logLine("i18n: " + s.error().message());
  }
  app::AppOptions ao;
  if (auto exe = platform::ExecutablePath()) ao.baseDir = exe->parent_path();
  ao.autoStarted = cl.minimized;
  ao.reconnect = cl.reconnect;
  ao.isElevated = [] { return platform::IsElevated(); };
  app::App app(std::move(ao));
  // These hooks belong to a component inside App, so they can be set only once App is constructed,
  // and they are set before runWindow starts the program.
  app.find<app::Updates>()->hooks().args = args;
  app::usePagePopup(app, {.surface = shell::makePopupSurface, .files = popupFiles()});
  app::Lifecycle& life = *app.find<app::Lifecycle>();
  app::WindowStart start;
  start.hooks = app::shellHooks(life);
  start.args = args;
  // With no page files built in, start.assets keeps its default instead of pointing at an empty
  // table.
  if (!webpage::files().empty()) start.assets = pageAsset;
  if (auto s = app::runWindow(app, std::move(start)); !s) {
    logLine(s.error().message());
    return 1;
  }
  // Read after runWindow has returned, so it reflects how the session ended; a window that failed
  // gives 1 above instead.
  return life.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignoreBrokenPipe();
  const std::vector<std::string> args = platform::ProgramArgs(argc, argv);
  app::EntryHooks hooks;
  hooks.serviceHelper = [](const std::vector<std::string>& a) {
    return app::serviceHelper(a, app::defaultServiceHelperEnv());
  };
  hooks.applyUpdate = [](const app::UpdateApply& job, const std::function<void()>& wait) -> common::Status {
    // The wait callback is handed on, not called here, so Apply controls when it runs. A failure
    // is logged and still returned for runEntry to act on.
    auto s = selfupdate::Apply(common::pathFromUtf8(job.package), common::pathFromUtf8(job.installDir), job.oldVersion,
                               wait, selfupdate::Start);
    if (!s) logLine("update: " + s.error().message());
    return s;
  };
  hooks.waitPid = [](int pid) { platform::WaitPid(pid); };
  hooks.restoreProxy = [](std::string_view addr) {
    // The listening check goes in as a callback, limited by kRestoreProbe. This hook returns
    // nothing, so the log line is the only report of a failure.
    auto s = sys::RestoreProxy(sys::systemProxy(), addr,
                               [](std::string_view a) { return app::tcpListening(a, app::kRestoreProbe); });
    if (!s) logLine("restore-proxy: " + s.error().message());
  };
  // Captures args by reference, which holds because args lives in main until runEntry has
  // returned.
  hooks.runDesktop = [&args](const app::CommandLine& cl) { return runDesktop(cl, args); };
  return app::runEntry(args, hooks);
}
