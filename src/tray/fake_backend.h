#pragma once
// A Backend for tests: the hidden window is a queue of messages that the
// loop runs on its thread, the icon and the menus are records the test
// reads, and switches make the taskbar refuse adds or the loop fail.
//
//   auto fake = std::make_shared<tray::FakeBackend>();
//   tray::Systray tray(fake->handle(), ...);
//   std::jthread loop([&] { tray.Run(ready, exit); });
//   fake->command(id);   // as if the user chose the menu row id
//   fake->waitIdle();    // every message posted so far has been handled

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tray/backend.h"

namespace corvane::tray {

class FakeBackend : public std::enable_shared_from_this<FakeBackend> {
 public:
  // What the test reads.
  struct Icon {
    bool shown = false;
    std::filesystem::path file;  // of the icon handle shown, "" for none
    std::u16string tooltip;
    int adds = 0, modifies = 0, deletes = 0;
  };

  // A Backend that forwards to this fake (the tray owns it, the test keeps
  // the fake).
  std::unique_ptr<Backend> handle();

  // ---- Switches, set before the tray starts --------------------------------------
  // The next n adds fail.
  void refuseAdds(int n);
  // The next n modifies fail even while the icon is shown.
  void refuseModifies(int n);
  // The taskbar shows the icon already (an add that fails may have worked).
  void iconAlreadyThere();
  // init fails.
  void failInit();
  // Every insert of a row fails.
  void failInserts(bool fail);
  // Runs on the loop's thread each time the native menu is shown.
  void onTrack(std::function<void()> fn);

  // ---- The user and the system, as messages to the hidden window ------------------
  void leftClick();
  void rightClick();
  void command(std::uint32_t id);
  void taskbarCreated();
  void endSession(bool ending);
  // Runs fn on the loop's thread as a message.
  void post(std::function<void()> fn);
  // Waits until the loop runs and has handled every message posted so far.
  void waitIdle();

  // ---- What the test reads ----------------------------------------------------------
  Icon icon() const;
  // The rows of the current top menu.
  std::vector<MenuRow> menu() const;
  // Titles of the top menu's rows, "-" for a separator.
  std::vector<std::string> titles() const;
  int tracked() const;
  int loadedIcons() const;
  bool windowDestroyed() const;
  bool loopEnded() const;

 private:
  class Handle;
  struct State {
    WindowHandler* handler = nullptr;
    Icon icon;
    int refuseAdds = 0, refuseModifies = 0;
    bool failInit = false, failInserts = false;
    std::function<void()> onTrack;
    std::map<IconHandle, std::filesystem::path> icons;
    std::map<MenuHandle, std::vector<MenuRow>> menus;
    MenuHandle top = 0;
    MenuHandle nextHandle = 1;
    int tracked = 0;
    std::deque<std::function<void()>> queue;
    std::size_t posted = 0, handled = 0;
    bool running = false, quit = false, ended = false, destroyed = false;
  };
  void postToWindow(std::function<void(WindowHandler&)> fn);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State s_;
};

}  // namespace corvane::tray
