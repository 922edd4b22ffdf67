#pragma once
// The tray's pop-up as a page: joins the tray (tray.h) to the pop-up window
// of the shell (shell/tray_popup.h). At the first right click the pop-up is
// made on the surface of this system with the menu page taken from the
// front end's files; where the page or its web view is missing the pop-up
// fails and the native menu serves.
//
//   usePagePopup(app, {.surface = shell::makePopupSurface, .files = ui});

#include <functional>
#include <memory>

#include "app/app.h"
#include "shell/tray_popup.h"

namespace corvane::app {

struct PagePopupParts {
  // The window and web view of this system.
  std::function<std::unique_ptr<shell::PopupSurface>()> surface;
  // The front end's built files; the menu page is "menu.html" among them.
  std::shared_ptr<const shell::PopupFiles> files;
};

// The file of the front end that holds the menu page.
inline constexpr std::string_view kMenuPageFile = "menu.html";

// Sets the tray's pop-up hook (start-up, before the tray starts).
void usePagePopup(App& app, PagePopupParts parts);

}  // namespace corvane::app
