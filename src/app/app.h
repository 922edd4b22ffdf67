#pragma once
// App: the one application object of the desktop program. It holds the
// store, the state of the current core run, the in-memory log, the event
// sink and the operation registry; the components (connection, policy
// groups, rule sets, exit check, tests, node library, tray, updates...) are
// installed into it when it is built, each registering its own operations.
//
// A component is a class derived from Component in its own files, whose
// constructor takes the App, registers its operations in ops() and hooks
// itself in (addStateListener, setRestart...); one line in components.cpp
// installs it, and other components reach it with app.find<C>().
//
// LOCK ORDER (outer first; a thread holding a lock never takes one listed
// before it):
//
//   opMu -> ruleSetMu -> mu
//   exitMu -> mu
//   geoMu                        held alone for one region look-up
//   autoLogMu, the locks inside components (self-update, tray, pending
//   subscription), the event and window attachment locks, the log buffer's
//   lock: independent leaves, held briefly.
//
// - opMu is held for a whole core operation (connect, disconnect, node or
//   policy-group switch, shut-down); nothing takes opMu while holding
//   another App lock.
// - ruleSetMu guards the files of the rule-set folder; taken inside opMu by
//   a connect that fetches missing rule sets, or alone.
// - mu (state()) is the innermost lock: held only for short reads and writes
//   of RunState, never across a core request, a store call, an event, a
//   cancel callback or a call into another component: take the handles out
//   under mu and call after unlocking. The one exception is the system-proxy
//   step of a connect, which holds mu across the calls that set or clear
//   the system proxy.
// - The store locks inside its own operations; no App lock is needed to call
//   it.
//
// Threads: the registry's operations run on any thread, many at once, and
// take the locks they need themselves. Events may be sent from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/events.h"
#include "app/log_buffer.h"
#include "app/registry.h"
#include "app/run_state.h"
#include "app/state_info.h"
#include "app/timings.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "store/settings.h"

namespace corvane::platform {
class ShellOpener;
}
namespace corvane::service {
class Client;
}
namespace corvane::sys {
class SystemProxy;
}
namespace corvane::store {
class Store;
}

namespace corvane::app {

// The main window as the window shell shows it.
class Window {
 public:
  virtual ~Window() = default;
  // Shows the window, un-minimises it and brings it to the front.
  virtual void Show() = 0;
  virtual void Hide() = 0;
};

// A part of App that a later piece of the program fills in. Its constructor
// takes the App and registers its operations; it is destroyed before App's
// own fields, so it may keep threads that use them until then.
class Component {
 public:
  virtual ~Component() = default;
  // Ends the component's background tasks and waits for them. App calls it
  // on every component, last installed first, before it destroys any, so
  // a task may call into any other component while it runs.
  virtual void stop() {}
};

struct AppOptions {
  // The folder of the program's executable, root of `config` and `core`;
  // empty means ".".
  std::filesystem::path baseDir;
  // Every wait and timer of the application; nullptr: the system clock.
  common::Clock* clock = nullptr;
  Timings timings{};
  // Opens folders and web addresses; nullptr: the system's.
  platform::ShellOpener* opener = nullptr;
  // Whether the program runs with administrator rights; unset: false.
  std::function<bool()> isElevated;
  // The Windows build number; unset or 0 where there is none.
  std::function<std::uint32_t()> windowsBuild;
  // The system proxy the program sets; nullptr: the system's.
  sys::SystemProxy* systemProxy = nullptr;
  // The privileged service's client; nullptr: the installed service's.
  const service::Client* service = nullptr;
  // When the machine booted; unset: the system's answer.
  std::function<common::SysTime()> bootTime;
  bool autoStarted = false;  // started with --minimized
  bool reconnect = false;    // started with --reconnect
};

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Operations -------------------------------------------------------------

  // Every operation the page or the tray may call. Components add theirs
  // while App is being built.
  Registry& ops() { return ops_; }
  const Registry& ops() const { return ops_; }

  // ---- What the hosts attach -----------------------------------------------------

  // Events are dropped until a sink is attached.
  void setEvents(std::shared_ptr<EventSink> sink);
  void setWindow(std::shared_ptr<Window> window);
  // Start-up hands over the opened store once; operations waiting for it
  // go on.
  void setStore(std::shared_ptr<store::Store> st);

  // ---- The store -------------------------------------------------------------------

  // The store, or null while start-up has not opened it.
  std::shared_ptr<store::Store> storeIfOpen() const;
  // The store; waits up to timings().storeWait for start-up to open it, then
  // fails with the not-ready error (code kNotReadyCode).
  [[nodiscard]] common::Result<std::shared_ptr<store::Store>> waitStore() const;

  // ---- Folders ------------------------------------------------------------------------

  const std::filesystem::path& baseDir() const { return baseDir_; }
  std::filesystem::path dataDir() const;
  std::filesystem::path runDir() const;
  std::filesystem::path cacheDir() const;
  std::filesystem::path ruleSetDir() const;
  std::filesystem::path logDir() const;
  std::filesystem::path coreDir() const;
  std::filesystem::path corePath() const;

  // ---- Time, locks and shared state ------------------------------------------------

  common::Clock& clock() const { return *clock_; }
  const Timings& timings() const { return timings_; }

  std::mutex& opMu() { return opMu_; }
  std::mutex& ruleSetMu() { return ruleSetMu_; }
  std::mutex& geoMu() { return geoMu_; }
  std::mutex& exitMu() { return exitMu_; }
  std::mutex& autoLogMu() { return autoLogMu_; }
  // The state lock `mu` with what it guards.
  common::Guarded<RunState>& state() { return state_; }
  const common::Guarded<RunState>& state() const { return state_; }

  bool autoStarted() const { return autoStarted_; }
  // The program runs with administrator rights.
  bool elevated() const { return isElevated_ && isElevated_(); }
  sys::SystemProxy& systemProxy() const { return *systemProxy_; }
  // Opens folders and web addresses for the user.
  platform::ShellOpener& opener() const { return *opener_; }
  const service::Client& serviceClient() const { return *service_; }
  common::SysTime bootTime() const;
  bool reconnect() const { return reconnect_; }
  bool serviceOK() const { return serviceOK_.load(); }
  void setServiceOK(bool ok) { serviceOK_.store(ok); }
  // Sets the flag; its value before.
  bool exchangeServiceOK(bool ok) { return serviceOK_.exchange(ok); }

  // ---- Helpers ------------------------------------------------------------------------

  LogBuffer& logs() { return logs_; }
  // One application line: local "15:04:05", " [GUI] ", the text.
  void log(std::string_view text);

  // Sends an event with a JSON text payload.
  void emit(std::string_view name, std::string json);
  // Sends an event whose payload the JSON writer makes of v; a value that
  // cannot be written is logged and not sent.
  template <class T>
  void emitValue(std::string_view name, const T& v) {
    auto text = encodeResult(v);
    if (!text) {
      logEncodeError(name, text.error());
      return;
    }
    emit(name, std::move(*text));
  }
  // "state" with GetState(), then the state listeners (the tray).
  void emitState();
  // "profiles" with the group id whose nodes changed, then the listeners.
  void emitProfiles(std::int64_t groupId);
  void emitError(std::string_view text);
  // kind is "info" or "success".
  void notice(std::string_view text, std::string_view kind);
  // Called after every "state" and "profiles" event; added while App is
  // being built.
  void addStateListener(std::function<void()> fn);

  bool isRunning() const;
  // When a core runs, a full connect and its error; otherwise nothing.
  [[nodiscard]] common::Status restartIfRunning();
  // The restart that restartIfRunning runs, set by the connection while App
  // is built; it checks again under opMu that a core still runs, so a
  // restart racing a disconnect does not connect again.
  void setRestart(std::function<common::Status()> fn);

  // Logs the skipped import entries and returns the suffix import messages
  // append ("" for none).
  std::string skipNote(const std::vector<std::string>& skipped);

  void ShowWindow();
  void hideWindow();

  // ---- Exported operations ------------------------------------------------------------

  // Never fails: without a store the stored parts are the defaults.
  StateInfo GetState() const;
  [[nodiscard]] common::Status OpenDataDir();
  [[nodiscard]] common::Status OpenCoreDir();
  // Only http and https addresses with a host.
  [[nodiscard]] common::Status OpenURL(std::string_view url);

  // ---- Components ------------------------------------------------------------------------

  // The installed component of type C, or nullptr.
  template <class C>
  C* find() const {
    auto it = componentIndex_.find(std::type_index(typeid(C)));
    return it == componentIndex_.end() ? nullptr : static_cast<C*>(it->second);
  }

 private:
  template <class C, class... A>
  C& install(A&&... args) {
    auto c = std::make_unique<C>(*this, std::forward<A>(args)...);
    C& ref = *c;
    componentIndex_.emplace(std::type_index(typeid(C)), c.get());
    components_.push_back(std::move(c));
    return ref;
  }
  // Builds every component (components.cpp).
  void installComponents();
  void logEncodeError(std::string_view name, const common::Error& e);
  std::shared_ptr<EventSink> events() const;

  const std::filesystem::path baseDir_;
  common::Clock* const clock_;
  const Timings timings_;
  platform::ShellOpener* const opener_;
  const std::function<bool()> isElevated_;
  const std::function<std::uint32_t()> windowsBuild_;
  sys::SystemProxy* const systemProxy_;
  const service::Client* const service_;
  const std::function<common::SysTime()> bootTime_;
  const bool autoStarted_;
  const bool reconnect_;
  std::atomic<bool> serviceOK_{false};

  LogBuffer logs_;
  Registry ops_;

  std::mutex opMu_;
  std::mutex ruleSetMu_;
  std::mutex geoMu_;
  std::mutex exitMu_;
  std::mutex autoLogMu_;
  common::Guarded<RunState> state_;

  // What the host attached; its lock is a leaf.
  struct Attached {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<Window> window;
    std::function<common::Status()> restart;
  };
  mutable common::Locked<Attached> attached_;

  // The store with its wait; shared with the wait's timer, which may fire
  // after the wait ended.
  struct StoreSlot {
    std::mutex mu;  // leaf
    std::condition_variable cv;
    std::shared_ptr<store::Store> store;
  };
  const std::shared_ptr<StoreSlot> store_ = std::make_shared<StoreSlot>();

  std::vector<std::function<void()>> stateListeners_;

  // Last: components go first, while everything they use still exists.
  std::unordered_map<std::type_index, Component*> componentIndex_;
  std::vector<std::unique_ptr<Component>> components_;
};

// Code of the error of an operation called before the store was opened.
inline constexpr std::string_view kNotReadyCode = "app.notReady";

// The core's local mixed listener as host:port: 127.0.0.1 for an empty,
// "0.0.0.0" or "::" listen address or when LAN access is on, else the
// address (an IPv6 one in brackets).
std::string proxyAddr(const store::Settings& s);

// Whether two values have the same JSON encoding (free maps with sorted
// keys). A value that cannot be written compares as its empty encoding.
template <class T>
bool sameJSON(const T& a, const T& b) {
  auto x = encodeResult(a);
  auto y = encodeResult(b);
  return (x ? *x : std::string()) == (y ? *y : std::string());
}

}  // namespace corvane::app
