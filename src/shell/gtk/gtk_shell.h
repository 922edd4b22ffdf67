#pragma once
// The Linux desktop host: a GTK 3 window holding a WebKitGTK web view. The
// page is served from the scheme corvane://app/ out of the embedded files
// (the fallback handler answers the rest); the runtime script is injected
// before the page's scripts and reaches the program through the script
// message handler "corvane"; replies and events go back by evaluating
// window.__corvaneReceive(<message>) in the page.
//
// Safety: navigation outside corvane://app/ and new windows are refused,
// messages are taken only while the view shows our own origin, the page's
// HTML carries a Content-Security-Policy, developer tools exist only in
// debug builds.
//
// Threads: Run owns GTK's loop; every other function may be called from
// any thread and passes its work to the loop through one queue.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/bridge.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace corvane::shell {

inline constexpr std::string_view kPageOrigin = "corvane://app";

class GtkShell final : public Shell {
 public:
  explicit GtkShell(WindowOptions opts);
  ~GtkShell() override;

  [[nodiscard]] common::Status Run() override;
  void Show() override;
  void Hide() override;
  void Quit() override;
  [[nodiscard]] common::Result<std::string> OpenFileDialog(const OpenFileOptions& opts) override;
  [[nodiscard]] common::Result<std::string> SaveFileDialog(const SaveFileOptions& opts) override;
  void Emit(std::string_view name, std::string json) override;

  // Whether the window is on screen (mapped).
  bool shown() const { return shown_.load(); }
  // Blocks until the window is on screen.
  void waitShown();

 private:
  struct Press {
    int button = 1;
    int x = 0, y = 0;
    unsigned time = 0;
  };

  // Runs fn on the loop's thread; false when the loop has ended (fn is
  // dropped).
  bool post(std::function<void()> fn);
  // Runs fn on the loop's thread and waits for its result.
  template <class R>
  common::Result<R> onLoop(std::function<common::Result<R>()> fn);
  static int drainQueue(void* self);
  void drainNow();

  void build();
  void toPage(std::string message);
  Reply shellCall(std::string_view name, const json& args);
  void serve(WebKitURISchemeRequest* request);
  void onPageMessage(std::string text);
  bool onDelete();
  void onDrop(std::vector<std::string> paths);

  WindowOptions opts_;
  std::atomic<bool> shown_{false};
  std::mutex shownMu_;  // leaf: with shownCv_ for waitShown
  std::condition_variable shownCv_;
  std::atomic<bool> quitting_{false};

  std::mutex queueMu_;  // leaf: queue_, accepting_, scheduled_
  std::deque<std::function<void()>> queue_;
  bool accepting_ = true;
  bool scheduled_ = false;

  mutable std::mutex bridgeMu_;  // leaf: bridge_ (the pointer only)
  std::shared_ptr<Bridge> bridge_;

  // Loop thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Press lastPress_;
  int reloads_ = 0;
  bool loopEnded_ = false;

  friend struct GtkCallbacks;
};

}  // namespace corvane::shell
