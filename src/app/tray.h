#pragma once
// The tray: the program's icon in the notification area for its whole run.
// It starts the icon (after waiting for the taskbar), shows the proxy mode
// by the icon's status dot and the tooltip, keeps the native menu built as
// the fallback menu, and builds the view the tray pop-up shows. Every
// "state" and "profiles" event asks for a refresh 250 ms later; a burst of
// them costs one rebuild, and a rebuild that changes nothing visible makes
// no call to the icon library.
//
// A left click shows the main window; a right click opens the pop-up, or
// the native menu when there is no pop-up or it cannot be shown.
//
// Start-up starts it (Lifecycle's startTray hook), shut-down removes it
// (removeTray); the icon library is tray::Systray.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/tasks.h"
#include "common/clock.h"
#include "common/guarded.h"
#include "common/json.h"
#include "store/settings.h"
#include "tray/backend.h"
#include "tray/systray.h"

namespace corvane::app {

// The optional parts of the tray pop-up, in their order.
inline constexpr std::array<std::string_view, 8> kTrayParts = {"quick", "mode",     "speed",   "traffic",
                                                               "nodes", "policies", "latency", "restart"};
// A part is shown when the settings list no parts at all (trayItems absent)
// or list this one; an empty list shows none.
bool trayShows(const store::Settings& s, std::string_view part);

// The source texts the pop-up page shows, sent translated as its labels.
extern const std::array<std::string_view, 29> kTrayLabelKeys;

// The nodes the native menu lists: at most 20 in stored order; when the
// selected node lies beyond the first 20 it takes the 20th place.
std::vector<store::Profile> trayProfiles(const std::vector<store::Profile>& nodes, std::int64_t selectedId);
inline constexpr std::size_t kTrayMaxNodes = 20;

// The view of the pop-up (sent as JSON). Empty lists go out as null.
struct TrayNode {
  std::int64_t id = 0;
  std::string name{};
  std::int64_t latency = 0;
  std::string country{};  // left out when empty
};
struct TrayGroup {
  std::int64_t id = 0;
  std::string name{};
  std::int64_t count = 0;
  std::optional<std::vector<TrayNode>> nodes{};
};
struct TrayPolicy {
  std::int64_t id = 0;
  std::string name{};
  bool isAuto = false;  // "auto"
  std::string now{};
};
struct TrayLiveView {
  std::int64_t up = 0, down = 0;
  std::int64_t sessionUp = 0, sessionDown = 0;
};
struct TrayView {
  std::string theme{};
  bool dark = false;
  std::string accent{};
  std::string accent2{};  // left out when empty
  std::map<std::string, bool> parts{};
  bool running = false;
  bool testing = false;
  std::int64_t since = 0;
  std::string mode{};
  bool sysProxy = false;
  bool tun = false;
  std::string current{};
  std::string via{};
  std::int64_t latency = 0;
  std::string version{};
  std::optional<std::vector<TrayGroup>> groups{};
  bool folded = false;
  std::optional<std::vector<TrayPolicy>> policies{};
  std::map<std::string, std::string> l{};
  std::int64_t groupId = 0;
  std::int64_t policyId = 0;
  std::int64_t selectedId = 0;
  TrayLiveView live{};
};
void writeJson(common::JsonWriter& w, const TrayNode& v);
void writeJson(common::JsonWriter& w, const TrayGroup& v);
void writeJson(common::JsonWriter& w, const TrayPolicy& v);
void writeJson(common::JsonWriter& w, const TrayLiveView& v);
void writeJson(common::JsonWriter& w, const TrayView& v);

// One entry of the native menu.
struct TrayItem {
  std::string label{};
  bool sep = false;
  bool check = false;
  bool checked = false;
  bool disabled = false;
  std::function<void()> fn{};  // none for separators and disabled entries
};

// What the native menu shows: icon (by proxy mode), tooltip and entries.
struct TrayLook {
  std::string mode;  // "", "system" or "tun"
  std::string tooltip;
  std::vector<TrayItem> items;
};
// The proxy mode, the tooltip, then every entry as label|sep|check|checked|disabled,
// NUL-separated: equal signatures show the same.
std::string traySignature(const TrayLook& look);

// The pop-up as the tray sees it; made by the pop-up's part of the program
// (tray_popup.h).
class TrayPopup {
 public:
  virtual ~TrayPopup() = default;
  // Shown now.
  virtual bool open() const = 0;
  // It cannot be used (its web view did not come up); the native menu serves.
  virtual bool failed() const = 0;
  // Opens it at the cursor with the view (JSON of TrayView), or closes it
  // when it is shown; fails when it cannot be used. Waits for the first
  // start of the pop-up.
  [[nodiscard]] virtual common::Status Show(std::string view) = 0;
  virtual void Hide() = 0;
  // A new view (JSON of TrayView) and new live figures (JSON of
  // TrayLiveView); drawn only while shown.
  virtual void Update(std::string view) = 0;
  virtual void Live(std::string live) = 0;
};

struct TrayHooks {
  // The notification area; unset: the system's (Linux has none: no icon).
  std::function<std::unique_ptr<tray::Backend>()> backend;
  // The folder of the icon files; empty: the library's choice.
  std::filesystem::path iconDir;
  // Whether the taskbar answers; unset: the platform's.
  std::function<bool()> taskbarReady;
  // Whether Windows uses the dark app theme; unset: the platform's.
  std::function<bool()> systemDark;
  // The TUN switch; set to the hotkey actions' toggleTun.
  std::function<void()> toggleTun;
  // Makes the pop-up at the first right click; its action messages go to
  // onMessage, run by spawn on a task of the tray's. Unset, or null made:
  // no pop-up, the native menu serves.
  std::function<std::shared_ptr<TrayPopup>(std::function<void(std::string message)> onMessage,
                                           std::function<void(std::function<void()>)> spawn)>
      makePopup;
  // The operations the menus' actions call; unset: App's registry.
  std::function<Reply(std::string_view op, const common::json& args)> call;
  // The latency test of one group; set to the node tests' testGroup.
  std::function<common::Status(std::int64_t groupId)> testGroup;
};

class Tray final : public Component {
 public:
  explicit Tray(App& app);
  ~Tray() override;
  void stop() override;

  TrayHooks& hooks() { return hooks_; }

  // Makes the icons and starts the tray thread (start-up, once).
  void startTray();
  // Removes the icon and ends the tray's loop; once per run.
  void stopTray();
  // The icon is up.
  bool trayReady() const;
  // A rebuild and a pop-up update 250 ms after the last of a burst.
  void refreshTray();
  // Icon, tooltip and native menu, when what they show changed.
  void rebuildTray();
  // What the native menu shows now.
  TrayLook trayLook();
  // The pop-up's view; asks the running core for each policy group's member.
  TrayView trayState() const;
  TrayLiveView trayLiveState() const;
  // Sends a new view to the pop-up while it is shown.
  void updateTrayMenu();
  // After a latency result: refreshes a shown pop-up at most every 300 ms.
  void trayLive();
  // After a traffic sample: the live figures to a shown pop-up.
  void trayTraffic();
  void setPopup(std::shared_ptr<TrayPopup> popup);
  // The right click: the pop-up, or the native menu when there is none or
  // it failed. Never waits for the pop-up.
  void openTrayMenu();
  // A message of the pop-up's page: runs its action, then sends a new view.
  void trayAction(std::string_view message);

  // The icon library once started (tests).
  tray::Systray* systray() const { return systray_.get(); }

 private:
  void trayThread(std::stop_token stop);
  void onTrayReady();
  void onTrayExit();
  std::vector<TrayItem> menuItems(const StateInfo& st, const store::Store& store);
  void listen(std::shared_ptr<tray::MenuItem> item, std::function<void()> fn, std::stop_token menu);
  // Runs an operation of the registry; its error text, or nothing.
  std::optional<std::string> call(std::string_view op, const common::json& args = common::json::array());
  // Saves the stored settings with one change; an error goes out as "error".
  void saveSettings(const std::function<void(store::Settings&)>& change);

  App& app_;
  TrayHooks hooks_;
  // Made by startTray before the tray thread starts; read-only afterwards.
  std::map<std::string, std::string> icons_;
  std::unique_ptr<tray::Systray> systray_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::mutex build_;  // one rebuild at a time
  struct Shared {
    bool ready = false;
    std::unique_ptr<common::Timer> timer;     // the pending refresh
    std::unique_ptr<common::Timer> watchdog;  // shows the window when the icon never comes
    std::stop_source cancel;                  // ends the listeners of the menu now shown
    std::string sig;
    std::shared_ptr<TrayPopup> popup;
    common::SteadyTime liveAt{};
  };
  mutable common::Locked<Shared> mu_;  // held briefly, never across a call out
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

// The icon file of each proxy mode: "" no dot, "system" green, "tun" red.
[[nodiscard]] common::Result<std::map<std::string, std::string>> trayIcons();

}  // namespace corvane::app
