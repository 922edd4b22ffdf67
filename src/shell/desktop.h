#pragma once
// The desktop host of this system: GTK 3 + WebKitGTK on Linux (gtk/), a
// Win32 window on Windows (win/). Chosen here, once, by the build.

#include <memory>

#include "common/error.h"
#include "shell/shell.h"
#include "shell/tray_popup.h"

namespace corvane::shell {

// A host for opts; its Run opens the window. When opts names a
// single-instance id and another copy runs, Run hands this copy's
// arguments over and returns at once without a window.
[[nodiscard]] common::Result<std::shared_ptr<Shell>> makeDesktopShell(WindowOptions opts);

// The tray pop-up's window and web view on this system, joined to the
// desktop host's loop where the system wants one loop (GTK). Its start
// reports failure where the web view cannot be had.
std::unique_ptr<PopupSurface> makePopupSurface();

}  // namespace corvane::shell
