#pragma once
// The program's one icon in the notification area: a hidden window that
// gets the icon's mouse messages, the icon with its tooltip, a native
// pop-up menu built from entries with a click queue each, hooks for the
// left and the right click, the icon added again when the taskbar is
// re-created, and a patient first add (up to 20 more tries, 3 s apart) for
// log-ons where the taskbar is slow to take icons.
//
//   tray::Systray tray(tray::systemBackend(), {.log = logLine});
//   std::jthread t([&] { tray.Run(onReady, onExit); });   // the loop's thread
//   ... in onReady: tray.SetIcon(ico); auto item = tray.AddMenuItem("Quit", "");
//   ... item->ClickedCh().wait(stop) == ClickQueue::Got::Click
//   tray.Quit();
//
// Problems are reported only as lines to the log function, starting with
// "systray: " or "systray error: ". Menu and icon operations may be called
// from any thread; the click hooks and the native menu run on the loop's
// thread, the ready callback on a thread of its own.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "tray/backend.h"
#include "tray/click_queue.h"

namespace corvane::tray {

class Systray;

// One entry of the native menu.
class MenuItem {
 public:
  MenuItem(Systray& tray, std::uint32_t id, std::uint64_t seq, std::string title, std::string tooltip);

  // Gets a click when the entry is chosen and someone waits; closed when
  // the entry is removed.
  ClickQueue& ClickedCh() { return clicked_; }
  // The command id, unique among the live entries, in 1..0xFFFF.
  std::uint32_t id() const { return id_; }
  // Greys the entry out and updates the menu.
  void Disable();
  // Takes the entry out of the menu and closes its click queue.
  void Remove();

 private:
  friend class Systray;
  Systray& tray_;
  ClickQueue clicked_;
  const std::uint32_t id_;
  const std::uint64_t seq_;  // order of making: the entry's place in the menu
  // Under the tray's menu lock.
  std::string title_;
  std::string tooltip_;  // kept, not shown by the native menu
  bool disabled_ = false;
  bool checked_ = false;
  bool isCheckable_ = false;
};

struct SystrayOptions {
  // The pauses between the tries of the first add; null: the system clock.
  common::Clock* clock = nullptr;
  // The log lines; unset: standard error.
  std::function<void(std::string_view line)> log{};
  // Where SetIcon writes the icon files; empty: iconFileDir().
  std::filesystem::path iconDir{};
};

// The error of menu and icon operations before the tray is set up.
inline constexpr std::string_view kNotReady = "tray not ready yet";
// Tries of the first icon add after the first one, and the pause before each.
inline constexpr int kAddRetries = 20;
inline constexpr auto kAddRetryPause = std::chrono::seconds(3);
// The tooltip's room in UTF-16 units, without its terminating zero.
inline constexpr std::size_t kTooltipUnits = 127;

class Systray final : private WindowHandler {
 public:
  // backend may be null: the tray then never becomes ready.
  Systray(std::unique_ptr<Backend> backend, SystrayOptions opts = {});
  ~Systray() override;
  Systray(const Systray&) = delete;
  Systray& operator=(const Systray&) = delete;

  // Register, then the message loop on the calling thread until Quit (or
  // a failure to read a message). Returns at once when the tray could not
  // be set up: without its window no message would ever come.
  void Run(std::function<void()> onReady, std::function<void()> onExit);
  // Keeps the callbacks and sets the tray up: window, icon (with the
  // retries), top menu. True when the tray is ready; onReady then runs on
  // a thread of its own.
  bool Register(std::function<void()> onReady, std::function<void()> onExit);

  // The icon from an icon file's bytes, kept as a file named by its MD5.
  void SetIcon(std::string_view ico);
  // At most the first 127 UTF-16 units of text, never half a surrogate pair.
  void SetTooltip(std::string_view text);

  std::shared_ptr<MenuItem> AddMenuItem(std::string title, std::string tooltip);
  std::shared_ptr<MenuItem> AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked);
  void AddSeparator();
  // Removes every top-level entry and starts an empty menu.
  void ResetMenu();

  void SetOnTapped(std::function<void()> fn);
  void SetOnSecondaryTapped(std::function<void()> fn);

  // Shows the native menu at the cursor; returns when it closes.
  [[nodiscard]] common::Status ShowMenu();
  // Removes the icon, runs the exit callback (once) and ends the loop.
  void Quit();

  bool ready() const { return initialized_.load(); }
  // Waits for the ready callback to end (its owner before it goes). Not
  // from the callback itself, nor while Register may still start it.
  void joinReady();

 private:
  friend class MenuItem;

  struct Row {
    std::uint64_t seq;
    std::uint32_t id;
    bool separator;
  };
  struct Menus {
    std::map<std::uint32_t, std::shared_ptr<MenuItem>> items;
    std::uint64_t seq = 0;  // entries and separators made so far
    MenuHandle top = 0;
    std::vector<Row> visible;  // the rows in the menu, ascending by seq
  };
  struct Notify {
    NotifyData data;
    bool made = false;  // the icon was added once (or tried)
  };

  // WindowHandler: the hidden window's messages.
  void onDestroy() override;
  void onEndSession(bool ending) override;
  void onClose() override;
  void onCommand(std::uint32_t id) override;
  void onLeftClick() override;
  void onRightClick() override;
  void onTaskbarCreated() override;

  [[nodiscard]] common::Status initInstance();
  [[nodiscard]] common::Status addIconPatiently();
  [[nodiscard]] common::Status createMenu();
  // The next sequence number and a command id no live row uses.
  std::pair<std::uint64_t, std::uint32_t> nextIdLocked(Menus& m);
  std::shared_ptr<MenuItem> newItem(std::string title, std::string tooltip, bool checkable, bool checked);
  void update(MenuItem& item);
  [[nodiscard]] common::Status updateLocked(Menus& m, MenuItem& item);
  [[nodiscard]] common::Status insertRowLocked(Menus& m, const Row& row, const MenuRow& menuRow);
  void remove(MenuItem& item);
  void runExit();
  void log(std::string_view line) const;
  // Pauses d on the clock; false when Quit came first.
  bool pause(common::Duration d);

  const std::unique_ptr<Backend> backend_;
  common::Clock& clock_;
  const std::function<void(std::string_view)> log_;
  const std::filesystem::path iconDir_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> windowMade_{false};
  std::stop_source quit_;

  common::Locked<Menus> menus_;
  common::Locked<Notify> nid_;  // muNID
  common::Locked<std::map<std::filesystem::path, IconHandle>> loadedImages_;
  struct Hooks {
    std::function<void()> left, right;
    std::function<void()> onExit;
  };
  common::Locked<Hooks> hooks_;
  std::atomic<bool> exitRan_{false};
  std::jthread readyThread_;
};

}  // namespace corvane::tray
