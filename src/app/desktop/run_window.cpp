// The desktop program's window: the host this system has (shell/desktop.h)
// with App's window options.
#include "app/window.h"
#include "shell/desktop.h"

namespace corvane::app {

common::Status runWindow(App& app, WindowStart start) {
  auto host = shell::makeDesktopShell(windowOptions(app, std::move(start)));
  if (!host) return common::fail(host.error());
  return runShell(app, *host);
}

}  // namespace corvane::app
