#pragma once
// The operating system's side of the notification-area icon: a hidden
// window whose messages reach a WindowHandler, the icon itself, native
// menus and the window's message loop. The Win32 implementation lives in
// win/; Linux has none (systemBackend() is null there) and tests use
// FakeBackend (fake_backend.h).
//
// init, runLoop, destroyWindow, postQuit and trackMenu are called on the
// thread that runs the loop; the icon and menu calls come from any thread
// (the library keeps them from overlapping where it matters), postClose
// too. The handler is called on the loop's thread only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"

namespace corvane::tray {

using MenuHandle = std::uintptr_t;  // 0: none
using IconHandle = std::uintptr_t;  // 0: none

// The icon as every add, modify and delete passes it.
struct NotifyData {
  IconHandle icon = 0;       // shown when hasIcon
  bool hasIcon = false;      // NIF_ICON
  std::u16string tooltip{};  // at most 127 units; shown when hasTip
  bool hasTip = false;       // NIF_TIP
};

// One row of a native menu.
struct MenuRow {
  std::uint32_t id = 0;  // the command id, 1..0xFFFF
  std::string title{};   // UTF-8; empty for a separator
  bool separator = false;
  bool disabled = false;
  bool checked = false;
};

// The messages of the hidden window that the library handles; the backend
// passes everything else to the system's default handling.
class WindowHandler {
 public:
  virtual ~WindowHandler() = default;
  virtual void onDestroy() = 0;                  // WM_DESTROY
  virtual void onEndSession(bool ending) = 0;    // WM_ENDSESSION, ending = wParam
  virtual void onClose() = 0;                    // WM_CLOSE
  virtual void onCommand(std::uint32_t id) = 0;  // WM_COMMAND from a menu
  virtual void onLeftClick() = 0;                // icon: WM_LBUTTONUP
  virtual void onRightClick() = 0;               // icon: WM_RBUTTONUP
  virtual void onTaskbarCreated() = 0;           // "TaskbarCreated"
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Registers the window class and makes the hidden window whose messages
  // go to handler.
  [[nodiscard]] virtual common::Status init(WindowHandler& handler) = 0;
  // NIM_ADD, NIM_MODIFY, NIM_DELETE.
  [[nodiscard]] virtual common::Status addIcon(const NotifyData& nid) = 0;
  [[nodiscard]] virtual common::Status modifyIcon(const NotifyData& nid) = 0;
  [[nodiscard]] virtual common::Status deleteIcon(const NotifyData& nid) = 0;
  // An icon from an icon file, at the system's default size; never released.
  [[nodiscard]] virtual common::Result<IconHandle> loadIcon(const std::filesystem::path& file) = 0;

  // The pop-up menu of the icon.
  [[nodiscard]] virtual common::Result<MenuHandle> createTopMenu() = 0;
  [[nodiscard]] virtual common::Status insertRow(MenuHandle menu, std::size_t position, const MenuRow& row) = 0;
  // Changes the text and state of the row with row.id.
  [[nodiscard]] virtual common::Status updateRow(MenuHandle menu, const MenuRow& row) = 0;
  // Removes the row with this command id; a row already gone is no error.
  [[nodiscard]] virtual common::Status deleteRow(MenuHandle menu, std::uint32_t id) = 0;
  virtual void destroyMenu(MenuHandle menu) = 0;
  // Shows the menu at the cursor, owned by the hidden window, and returns
  // when it closes; the chosen row arrives later as onCommand.
  [[nodiscard]] virtual common::Status trackMenu(MenuHandle menu) = 0;

  // Runs the loop until postQuit was called on it; an error when reading
  // the next message failed.
  [[nodiscard]] virtual common::Status runLoop() = 0;
  // Asks the loop to close the window (WM_CLOSE); any thread.
  virtual void postClose() = 0;
  // Destroys the hidden window and unregisters its class (from onClose).
  virtual void destroyWindow() = 0;
  // Ends the loop once the current message is handled (from onDestroy).
  virtual void postQuit() = 0;
};

// The system's backend; null where the system has no notification area
// that the program serves (Linux).
std::unique_ptr<Backend> systemBackend();

// The folder of the icon files: the user's temporary folder on Windows, a
// folder of the user's own in the temporary folder elsewhere.
[[nodiscard]] common::Result<std::filesystem::path> iconFileDir();

}  // namespace corvane::tray
