#pragma once
// Global hotkeys: texts such as "Ctrl+Alt+K" read as key combinations, and
// one hotkey thread that registers them with the system, reports those the
// system refused and tells its owner when one is pressed.
//
// The thread owns every registration (Windows delivers a hotkey to the
// thread that registered it). Other threads reach it only through its
// request queue and one payload-free wake message; Set and Test block until
// the thread has answered, or until kHotkeyAnswerLimit has passed.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"

namespace corvane::sys {

// Modifier bits as RegisterHotKey takes them.
inline constexpr std::uint32_t kModAlt = 1;
inline constexpr std::uint32_t kModControl = 2;
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModWin = 8;
// Added to every registration: holding the keys does not repeat the hotkey.
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

// The id of Test's short-lived registration.
inline constexpr int kProbeID = 0xBFFE;

// The thread only registers keys and hands presses on, so it answers at
// once; this only keeps a caller from waiting for good on a stuck thread.
inline constexpr common::Duration kHotkeyAnswerLimit = std::chrono::seconds(5);

struct Combo {
  std::uint32_t Mods = 0;  // modifier bits
  std::uint32_t Key = 0;   // virtual-key code
  friend bool operator==(const Combo&, const Combo&) = default;
};

// Code of the error of a combination the system refused ("hotkey taken").
inline constexpr std::string_view kHotkeyTakenCode = "sys.hotkeyTaken";
common::Error hotkeyTaken();

// Reads "Mod+Mod+Key": modifiers Ctrl, Alt, Shift, Win in any letter case;
// the key by its exact name (A-Z, 0-9, Num0-Num9, F1-F24, Space, PageUp...).
// A combination needs a modifier unless its key is F1 to F24.
[[nodiscard]] common::Result<Combo> ParseCombo(std::string_view text);

// The system's side of the hotkey thread: its message queue and the
// registrations made from it.
class HotkeyQueue {
 public:
  struct Message {
    enum class Kind { Hotkey, Wake, Quit };
    Kind kind = Kind::Quit;
    int id = 0;  // Hotkey: the pressed hotkey's id
  };

  virtual ~HotkeyQueue() = default;
  // On the hotkey thread, first: makes its message queue, so wakes posted
  // after it returns are not lost.
  virtual void open() = 0;
  // On the hotkey thread. mods include kModNoRepeat.
  virtual bool registerKey(int id, std::uint32_t mods, std::uint32_t key) = 0;
  virtual void unregisterKey(int id) = 0;
  // On the hotkey thread: the next message, waiting for one.
  virtual Message next() = 0;
  // Any thread, after open(): posts the wake message; false when the post
  // failed.
  [[nodiscard]] virtual bool wake() = 0;
  // Any thread, after open(): makes next() return Quit.
  virtual void quit() = 0;
};

// The platform's queue (on Linux a stand-in table of combinations without a
// global grab, linux/hotkeys_standin.h).
std::unique_ptr<HotkeyQueue> systemHotkeyQueue();

class Hotkeys {
 public:
  // Called on the hotkey thread with the id of a registered hotkey that was
  // pressed; it should hand the work to another task.
  using Callback = std::function<void(int id)>;
  using Answer = std::map<int, common::Error>;

  // Starts the hotkey thread; returns once the thread has its queue. Set
  // and Test give up on an answer after answerLimit.
  explicit Hotkeys(Callback onPress, std::unique_ptr<HotkeyQueue> queue = systemHotkeyQueue(),
                   common::Duration answerLimit = kHotkeyAnswerLimit);
  // Ends the thread and releases its registrations.
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Replaces every registration by these; the ids the system refused, each
  // with hotkeyTaken(). An empty map removes all.
  Answer Set(const std::map<int, Combo>& combos);
  // Whether the combination can be registered now: "这个组合键已被其他程序占用"
  // when it cannot.
  [[nodiscard]] common::Status Test(Combo combo);

 private:
  struct Request {
    std::optional<std::map<int, Combo>> set;  // absent: a test of `test`
    Combo test;
    std::optional<Answer> answer;  // written under the queue's lock
  };
  struct Pending {
    std::deque<std::shared_ptr<Request>> requests;
  };
  static constexpr std::size_t kQueueSize = 4;

  // Queues the request, wakes the thread and waits for its answer; nothing
  // when the thread could not be woken or did not answer in time.
  std::optional<Answer> ask(const std::shared_ptr<Request>& req);
  void run();
  void serveRequests();
  Answer handle(const Request& req);

  Callback onPress_;
  std::unique_ptr<HotkeyQueue> queue_;
  const common::Duration answerLimit_;
  common::Locked<Pending> pending_;
  std::condition_variable_any cv_;
  std::set<int> registered_;  // the hotkey thread's alone
  std::jthread thread_;
};

}  // namespace corvane::sys
