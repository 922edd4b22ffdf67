#pragma once
// The tray menu as a page: a small borderless, see-through, topmost window
// with a web view of its own, placed next to the cursor at a right click on
// the tray icon. The page (the "menu" page of the front end) draws the view
// the program hands it and posts the user's actions back as JSON messages.
//
// The logic lives here and is the same on every system: when to render,
// when to show and hide, where the window goes, what the page's own
// requests get. The window and its web view are a PopupSurface: Win32 with
// WebView2 on Windows (win/), GTK with WebKitGTK on Linux (gtk/), a fake in
// the tests. Everything that touches the surface runs on its thread,
// reached through post(); the flags other threads read are atomics.
//
//   auto popup = std::make_shared<TrayPopup>(std::move(surface), opts);
//   if (auto s = popup->Show(viewJson); !s) { /* the native menu serves */ }
//   popup->Update(viewJson);  // while shown
//   popup->Live(liveJson);    // while shown: the meters only

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"

namespace corvane::shell {

struct Point {
  std::int32_t x = 0, y = 0;
};
// A screen rectangle; right and bottom lie just outside.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct Placement {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// "top" when the point lies in the upper half of the work area, else "bottom".
std::string edgeAt(Point p, Rect work);
// The sides on which the point lies outside the work area (on the taskbar),
// in the order bottom, top, left, right, joined by single spaces.
std::string flushAt(Point p, Rect work);
// The window at dpi for a cursor at anchor: 312 x at most 620 pixels at
// 96 dpi, the card's 12 px margin starting at the cursor, inside the work
// area, anchored at its bottom when it opens upwards (edge "bottom").
Placement placePopup(Point anchor, Rect work, int dpi, std::string_view edge);

// The page's address: origin, "/menu?v=" and the CRC-32 of the page text
// as eight lower-case hex digits, so that a new page is never taken from a
// cache.
std::string menuAddress(std::string_view origin, std::string_view page);

// The front end's built files, as far as the pop-up needs them.
struct PopupFiles {
  // A file's bytes by its path ("assets/index-1a2b.css"); none when missing.
  std::function<std::optional<std::string_view>(std::string_view path)> read;
  // The names of the files in a folder, in name order.
  std::function<std::vector<std::string>(std::string_view dir)> list;
};

// The font faces of the front end, so that the page draws with the main
// window's fonts: every @font-face rule of its style sheets and a face for
// the flag font. "" without files.
std::string fontCSS(const PopupFiles* files);

struct PopupResponse {
  int status = 200;
  std::string reason = "OK";
  std::string contentType;
  std::string body;
  // "Content-Type: ...\r\nCache-Control: no-store"
  std::string headers() const;
};
// The answer to a request for url under origin: the page (its marker
// "/*FONTS*/" replaced by the font faces) for "menu", else a file of the
// front end (404 when missing or when the path climbs out).
PopupResponse servePopup(std::string_view origin, std::string_view url, std::string_view page, const PopupFiles* files);

// What the surface reports, on its thread.
class PopupEvents {
 public:
  virtual ~PopupEvents() = default;
  // The page finished loading.
  virtual void loaded() = 0;
  // A message the page posted; source is the address of the document that
  // posted it.
  virtual void received(std::string_view source, std::string_view text) = 0;
  // The window lost the focus or was asked to close.
  virtual void dismissed() = 0;
  // A request of the web view to url (the full address).
  virtual PopupResponse serve(std::string_view url) = 0;
  // An error the web view reported.
  virtual void failure(std::string_view text) = 0;
};

// The pop-up window with its web view, hidden until placed.
class PopupSurface {
 public:
  virtual ~PopupSurface() = default;
  // The origin every request of the page goes to ("http://x.invalid").
  virtual std::string origin() const = 0;
  // Starts the surface's thread (or joins the host's loop), makes the
  // window and the web view there, routes every request to the origin to
  // events.serve, opens address, then calls ready once, on any thread: ok,
  // or the error the log shows.
  virtual void start(PopupEvents& events, std::string address, std::function<void(common::Status)> ready) = 0;
  // Runs fn on the surface's thread, after the work posted before it.
  virtual void post(std::function<void()> fn) = 0;
  // The cursor in screen pixels (any thread).
  virtual Point cursor() = 0;

  // The rest on the surface's thread only.
  virtual Rect workArea(Point p) = 0;
  virtual int dpi() = 0;
  // Moves and sizes the window (topmost), shows it when show, and fits the
  // web view to it.
  virtual void place(Placement at, bool show) = 0;
  // Brings the window to the front and gives the web view the focus.
  virtual void activate() = 0;
  virtual void hide() = 0;
  virtual void navigate(const std::string& address) = 0;
  virtual void eval(const std::string& script) = 0;
};

struct PopupOptions {
  // The page text, with the marker "/*FONTS*/" in its first style element.
  std::string page;
  // The front end's files (fonts); null: none.
  std::shared_ptr<const PopupFiles> files;
  // The user's actions, as the page sent them; called on a thread of its own.
  std::function<void(std::string message)> onMessage;
  // One log line (the pop-up adds "[tray menu] ").
  std::function<void(std::string_view line)> log;
  // The timers; null: the system clock.
  common::Clock* clock = nullptr;
  // Runs fn on a task of its own (each action message); unset: at once,
  // on the surface's thread.
  std::function<void(std::function<void()> fn)> spawn;
};

inline constexpr std::string_view kPopupUnavailable = "tray popup unavailable";

class TrayPopup final : private PopupEvents, public std::enable_shared_from_this<TrayPopup> {
 public:
  TrayPopup(std::unique_ptr<PopupSurface> surface, PopupOptions opts);
  ~TrayPopup() override;
  TrayPopup(const TrayPopup&) = delete;
  TrayPopup& operator=(const TrayPopup&) = delete;

  // Starts the surface once and waits for it (up to 10 s); true when the
  // pop-up can be used. A pop-up that failed stays failed.
  bool start();
  // Opens the pop-up at the cursor with the view (JSON); a right click while
  // it is shown, or just after it began to hide, closes it instead. Fails
  // with kPopupUnavailable when the pop-up cannot be used.
  [[nodiscard]] common::Status Show(std::string view);
  // A new view or new live figures; drawn only while shown, dropped else.
  void Update(std::string view);
  void Live(std::string live);
  void Hide();

  bool open() const { return open_.load(); }
  bool failed() const { return failed_.load(); }
  // The page's address.
  const std::string& address() const { return address_; }

  // Stops the timers and the waits; the surface is left to its owner.
  void stop();

 private:
  struct Timers {
    bool stopped = false;
    std::unique_ptr<common::Timer> hide, watch;
  };

  // PopupEvents, on the surface's thread.
  void loaded() override;
  void received(std::string_view source, std::string_view text) override;
  void dismissed() override;
  PopupResponse serve(std::string_view url) override;
  void failure(std::string_view text) override;

  void doOnThread(std::function<void()> fn);
  void opening(Point at, std::string view);
  void render(const std::string& view, bool first);
  void placeNow();
  void hideNow();
  void watchShow();
  void logf(std::string_view text) const;
  void arm(std::unique_ptr<common::Timer> Timers::*slot, common::Duration d, std::function<void()> fn);

  const std::unique_ptr<PopupSurface> surface_;
  PopupOptions opts_;
  common::Clock& clock_;
  const std::string origin_;
  const std::string address_;

  std::once_flag once_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> web_{false};  // the web view is up
  std::atomic<bool> open_{false};

  // The surface's thread only.
  bool loaded_ = false;
  std::string state_;  // a view kept until the page has loaded
  Point anchor_{};
  bool pending_ = false;
  bool shown_ = false;
  std::string edge_ = "top";
  std::string flush_;
  std::optional<common::SteadyTime> hidAt_;
  int hiding_ = 0;

  common::Locked<Timers> timers_;
};

}  // namespace corvane::shell
