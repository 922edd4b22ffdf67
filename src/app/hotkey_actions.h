#pragma once
// Global hotkeys of the application: six actions bound to key combinations
// in the settings (`hotkeys`, action name -> text such as "Ctrl+Alt+K"),
// registered at start-up and again after every change of the map, tested
// for the page before it saves one, and carried out when pressed, with a
// notice or an error for the user. The TUN switch also serves the tray.
//
// Operation: TestHotkey.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "store/settings.h"
#include "sys/hotkeys.h"

namespace corvane::app {

// The actions in the order of their hotkey ids (1 to 6).
inline constexpr std::array<std::string_view, 6> kHotkeyActions = {"toggleProxy", "systemProxy", "tun",
                                                                   "routeMode",   "showWindow",  "testGroup"};

struct HotkeyHooks {
  // The hotkey thread's queue; unset: the system's.
  std::function<std::unique_ptr<sys::HotkeyQueue>()> queue;
};

class HotkeyActions final : public Component {
 public:
  explicit HotkeyActions(App& app);
  ~HotkeyActions() override;
  void stop() override;

  HotkeyHooks& hooks() { return hooks_; }

  // ---- Exported --------------------------------------------------------------

  // Whether the combination can serve: a parse error, the system's refusal
  // when another program holds it, nothing when it is free or one of ours.
  [[nodiscard]] common::Status TestHotkey(std::string_view text);

  // ---- For other parts ---------------------------------------------------------

  // Starts the listener and registers the settings' hotkeys (start-up).
  void startHotkeys();
  // Registers the settings' hotkeys in place of all earlier ones; logs each
  // combination the system refused. Nothing before startHotkeys.
  void applyHotkeys(const store::Settings& s);
  // Carries out one action (a name of kHotkeyActions; others do nothing).
  void runHotkey(std::string_view action);
  // Switches TUN mode; switching it on without administrator rights needs a
  // usable service.
  void toggleTun();

 private:
  // Saves the settings as change leaves them; the error is sent to the page.
  [[nodiscard]] bool saveSettings(const std::function<void(store::Settings&)>& change, store::Settings& saved);

  App& app_;
  HotkeyHooks hooks_;
  std::atomic<std::shared_ptr<sys::Hotkeys>> listener_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

// The routing mode's name for the user; "" for an unknown mode.
std::string routeModeName(std::string_view mode);

// The mode after this one: rule -> global -> direct -> rule; anything else
// -> rule.
std::string nextRouteMode(std::string_view mode);

}  // namespace corvane::app
