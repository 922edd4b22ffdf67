// corvane-headless: the desktop program's App with its real store, driven
// through the page's bridge as JSON lines on standard input and output
// instead of a window. End-to-end tests of the page and of the back end run
// the program through it.
//
//   corvane-headless [--base-dir=DIR] [--minimized] [--reconnect] [--release-api=URL]
//
// DIR holds config/ (the data folder) and core/ as beside the desktop
// program; it defaults to the folder of this executable. Every line read
// is one bridge message, every line written a reply or an event (see
// src/shell/bridge.h and src/shell/headless.h); diagnostics go to standard
// error. A test host never asks the public code-hosting service for
// releases: the release check goes to URL (a test server), or nowhere
// when it is not given. The program ends at the end of its input, on SIGINT or SIGTERM,
// flushing the store.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/lifecycle.h"
#include "app/updates.h"
#include "app/window.h"
#include "common/files.h"
#include "i18n/embedded.h"
#include "i18n/i18n.h"
#include "platform/exe_path.h"
#include "platform/process.h"
#include "shell/headless.h"

namespace {

using namespace corvane;

struct Options {
  std::filesystem::path baseDir;
  bool minimized = false;
  bool reconnect = false;
  // Where the release check asks; a closed loopback port by default.
  std::string releaseApi = "http://127.0.0.1:9";
};

constexpr std::string_view kUsage =
    "usage: corvane-headless [--base-dir=DIR] [--minimized] [--reconnect] [--release-api=URL]\n";

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--base-dir=") && a.size() > 11) {
      o.baseDir = common::pathFromUtf8(a.substr(11));
    } else if (a == "--minimized") {
      o.minimized = true;
    } else if (a == "--reconnect") {
      o.reconnect = true;
    } else if (a.starts_with("--release-api=") && a.size() > 14) {
      o.releaseApi = std::string(a.substr(14));
    } else {
      std::fprintf(stderr, "corvane-headless: unknown argument %s\n%.*s", argv[i], int(kUsage.size()), kUsage.data());
      return false;
    }
  }
  if (o.baseDir.empty()) {
    auto exe = platform::ExecutablePath();
    if (!exe) {
      std::fprintf(stderr, "corvane-headless: %s\n", exe.error().message().c_str());
      return false;
    }
    o.baseDir = exe->parent_path();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseArgs(argc, argv, opts)) return 2;
  platform::ignoreBrokenPipe();
  if (auto s = i18n::Init(i18n::embeddedDictionary(), i18n::embeddedTable()); !s) {
    std::fprintf(stderr, "i18n: %s\n", s.error().message().c_str());
  }

  app::AppOptions ao;
  ao.baseDir = opts.baseDir;
  ao.autoStarted = opts.minimized;
  ao.reconnect = opts.reconnect;
  app::App app(std::move(ao));
  app.find<app::Updates>()->hooks().apiBase = opts.releaseApi;

  // The program's own start-up, close and shut-down handlers.
  app::Lifecycle& life = *app.find<app::Lifecycle>();
  shell::Hooks hooks = app::shellHooks(life);
  auto host = std::make_shared<shell::HeadlessShell>(app::bridgeCall(app), std::move(hooks));
  host->quitOnSignals();
  if (auto s = app::runShell(app, host); !s) {
    std::fprintf(stderr, "corvane-headless: %s\n", s.error().message().c_str());
    return 1;
  }
  return life.exitCode();
}
