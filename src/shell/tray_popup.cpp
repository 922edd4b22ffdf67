/*
 * Shows the tray menu as a web page in a pop-up window. The first Show starts the surface and
 * waits for it; after that, public calls post their work to the surface's thread. An opening sends
 * the view to the page as script, and the window is placed only when the page answers "ready".
 * Closing runs the other way: the page is told first, and its "hidden" message or a timer hides
 * the window. pending_ marks an opening under way, shown_ an open menu.
 */
#include "shell/tray_popup.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "shell/page.h"

namespace corvane::shell {

using namespace std::chrono_literals;

namespace {

constexpr common::Duration kStartWait = 10s;
constexpr common::Duration kAnswerWait = 3s;
// How long hideNow gives the page to answer "hidden" before the window is hidden regardless.
constexpr common::Duration kHideGrace = 300ms;
// The click that asks for the menu may already have dismissed it. A Show 150 ms after the hide
// therefore opens nothing, one after 200 ms does.
constexpr common::Duration kReopenPause = 200ms;
constexpr std::string_view kFontsMarker = "/*FONTS*/";

// The slash after the origin is required, so a longer host name that merely begins with the same
// text does not match.
bool startsWithOrigin(std::string_view url, std::string_view origin) {
  return url.size() > origin.size() && url.substr(0, origin.size()) == origin && url[origin.size()] == '/';
}

// A path that names no file: empty, or with an empty, "." or ".." element.
bool badPath(std::string_view path) {
  if (path.empty()) return true;
  for (const auto& part : common::split(path, "/")) {
    if (part.empty() || part == "." || part == "..") return true;
  }
  // A backslash separates folders on Windows, and the split above would take "a\..\b" for one
  // harmless element.
  return path.find('\\') != std::string_view::npos;
}

}  // namespace

// The middle itself counts as top: in a work area from 0 to 1040, y = 520 gives "top" and 521
// "bottom".
std::string edgeAt(Point p, Rect work) { return p.y <= (work.top + work.bottom) / 2 ? "top" : "bottom"; }

// Names the sides on which the point lies outside the work area, as over a taskbar; a point inside
// gives "". Right and bottom are exclusive: with a bottom of 1040, y = 1040 is already outside.
std::string flushAt(Point p, Rect work) {
  std::vector<std::string> sides;
  if (p.y >= work.bottom) sides.emplace_back("bottom");
  if (p.y < work.top) sides.emplace_back("top");
  if (p.x < work.left) sides.emplace_back("left");
  if (p.x >= work.right) sides.emplace_back("right");
  return common::join(sides, " ");
}

// Sizes scale with the dpi, multiplied before dividing to keep whole numbers exact: 96 gives a
// width of 312, 144 gives 468. For anchor (1900, 1060), work area 0,0 to 1920,1040, dpi 96 and
// edge "bottom", x is 1608, the height 620 and y 420.
Placement placePopup(Point anchor, Rect work, int dpi, std::string_view edge) {
  if (dpi <= 0) dpi = 96;
  Placement p;
  p.w = dpi * 312 / 96;
  const std::int32_t m = dpi * 12 / 96;
  const std::int32_t hmax = dpi * 620 / 96;
  // The left limit is applied last, so it wins when the work area is narrower than the pop-up.
  p.x = std::max(std::min(work.right - p.w, anchor.x - m), work.left);
  if (edge == "bottom") {
    const std::int32_t lower = std::min(anchor.y + m, work.bottom);
    p.h = std::min(lower - work.top, hmax);
    p.y = lower - p.h;
  } else {
    p.y = std::max(work.top, anchor.y - m);
    p.h = std::min(work.bottom - p.y, hmax);
  }
  return p;
}

// The page's CRC-32 is part of the address, so a changed page gets a new one. servePopup drops the
// query before it compares paths.
std::string menuAddress(std::string_view origin, std::string_view page) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // The page is a few tens of kilobytes: one call.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(page.data()), static_cast<uInt>(page.size()));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc));
  return std::string(origin) + "/menu?v=" + hex;
}

std::string fontCSS(const PopupFiles* files) {
  if (!files || !files->list || !files->read) return "";
  std::string out;
  for (const auto& name : files->list("assets")) {
    if (common::hasPrefix(name, "index-") && common::hasSuffix(name, ".css")) {
      auto css = files->read("assets/" + name);
      if (!css) continue;
      // Every "@font-face{...}" rule, as the minified style sheet has them.
      constexpr std::string_view kRule = "@font-face{";
      for (std::size_t at = css->find(kRule); at != std::string_view::npos; at = css->find(kRule, at)) {
        // A font-face rule has no nested braces, so the first closing brace ends it.
        const std::size_t end = css->find('}', at + kRule.size());
        if (end == std::string_view::npos) break;
        out.append(css->substr(at, end + 1 - at));
        out += '\n';
        at = end + 1;
      }
    } else if (common::hasPrefix(name, "TwemojiCountryFlags") && common::hasSuffix(name, ".woff2")) {
      // The unicode-range limits this font to the characters flags are made of; other text keeps
      // its own font.
      out +=
          "@font-face{font-family:'Twemoji Country Flags';unicode-range:U+1F1E6-1F1FF,U+1F3F4,U+E0062-E0063,U+E0065,"
          "U+E0067,U+E006C,U+E006E,U+E0073-E0074,U+E0077,U+E007F;src:url(/assets/" +
          name + ") format('woff2');font-display:block}\n";
    }
  }
  return out;
}

std::string PopupResponse::headers() const { return "Content-Type: " + contentType + "\r\nCache-Control: no-store"; }

PopupResponse servePopup(std::string_view origin, std::string_view url, std::string_view page,
                         const PopupFiles* files) {
  // Origin, query and one leading slash are cut off in this order, so the full menu address ends
  // up as "menu".
  std::string_view path = url;
  if (common::hasPrefix(path, origin)) path.remove_prefix(origin.size());
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (common::hasPrefix(path, "/")) path.remove_prefix(1);

  PopupResponse r;
  if (path == "menu") {
    r.contentType = "text/html; charset=utf-8";
    r.body = std::string(page);
    if (auto at = r.body.find(kFontsMarker); at != std::string::npos) {
      r.body.replace(at, kFontsMarker.size(), fontCSS(files));
    }
    return r;
  }
  r.contentType = std::string(contentTypeFor(path));
  if (!files || !files->read) return r;
  // The path is checked before read is called, so one with ".." never reaches it and gets the 404.
  std::optional<std::string_view> body = badPath(path) ? std::nullopt : files->read(path);
  if (!body) {
    r.status = 404;
    r.reason = "Not Found";
    return r;
  }
  r.body = std::string(*body);
  return r;
}

// ---- The pop-up ------------------------------------------------------------------------------

TrayPopup::TrayPopup(std::unique_ptr<PopupSurface> surface, PopupOptions opts)
    : surface_(std::move(surface)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : common::systemClock()),
      origin_(surface_->origin()),
      address_(menuAddress(origin_, opts_.page)) {}

TrayPopup::~TrayPopup() { stop(); }

// stopped is set under the same lock that arm takes, so no timer can be created after this.
// Calling it again does no harm, as the destructor does after an explicit stop.
void TrayPopup::stop() {
  auto t = timers_.lock();
  t->stopped = true;
  t->hide.reset();
  t->watch.reset();
}

void TrayPopup::logf(std::string_view text) const {
  if (opts_.log) opts_.log("[tray menu] " + std::string(text));
}

// The functions posted here capture a plain this, so the weak pointer is tried first and work left
// over from a destroyed pop-up is dropped. The object must be owned by a shared_ptr, or nothing
// posted here runs.
void TrayPopup::doOnThread(std::function<void()> fn) {
  surface_->post([weak = weak_from_this(), fn = std::move(fn)] {
    if (weak.lock()) fn();
  });
}

// The slot picks which timer, hide or watch, is set. The timer does not run fn itself but passes
// it to the surface's thread, where the state it reads is changed.
void TrayPopup::arm(std::unique_ptr<common::Timer> Timers::*slot, common::Duration d, std::function<void()> fn) {
  auto t = timers_.lock();
  if (t->stopped) return;
  // A new timer of the same kind replaces the old one: its check would find
  // the state it waited for overtaken anyway.
  (*t).*slot = clock_.afterFunc(d, [weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) self->doOnThread(fn);
  });
}

// Only the first call starts the surface; calls made meanwhile wait in call_once. The outcome is
// kept, so a failed start is not tried again.
bool TrayPopup::start() {
  std::call_once(once_, [this] {
    struct Result {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<common::Status> value;
      bool timedOut = false;
    };
    // Shared with the callbacks, because the surface may answer after the wait has timed out and
    // this frame is gone.
    auto result = std::make_shared<Result>();
    // An empty optional comes from the timer, a value from the surface; whichever is first
    // decides.
    auto done = [result](std::optional<common::Status> v) {
      {
        std::lock_guard lock(result->mu);
        if (result->value || result->timedOut) return;  // a late answer is never read
        if (v) {
          result->value = std::move(v);
        } else {
          result->timedOut = true;
        }
      }
      result->cv.notify_all();
    };
    auto timer = clock_.afterFunc(kStartWait, [done] { done(std::nullopt); });
    surface_->start(*this, address_, [done](common::Status s) { done(std::move(s)); });
    std::unique_lock lock(result->mu);
    result->cv.wait(lock, [&] { return result->value || result->timedOut; });
    timer->stop();
    if (result->timedOut) {
      failed_.store(true);
      // Released before logging, so a late answer need not wait for the log handler.
      lock.unlock();
      logf("WebView2 did not start within 10 s");
      return;
    }
    if (!*result->value) {
      failed_.store(true);
      const std::string why = result->value->error().message();
      lock.unlock();
      logf(why);
      return;
    }
    // Set only after a good start; until then Update, Live and Hide do nothing.
    web_.store(true);
  });
  return !failed_.load();
}

common::Status TrayPopup::Show(std::string view) {
  if (!start()) return common::fail(std::string(kPopupUnavailable));
  // Read now, not on the surface's thread, where the cursor may have moved on by the time opening
  // runs.
  const Point at = surface_->cursor();
  doOnThread([this, at, view = std::move(view)]() mutable { opening(at, std::move(view)); });
  return {};
}

void TrayPopup::Update(std::string view) {
  if (failed_.load() || !web_.load()) return;
  doOnThread([this, view = std::move(view)] {
    // shown_ is checked when the work runs, not when it is posted. A view for a closed menu is
    // dropped, since each Show brings its own.
    if (shown_) render(view, false);
  });
}

void TrayPopup::Live(std::string live) {
  if (failed_.load() || !web_.load()) return;
  doOnThread([this, live = std::move(live)] {
    // The text goes into the script as it is, so live must be a valid JavaScript value such as
    // JSON. The window.tvk test skips the call while the page has not defined its object.
    if (shown_) surface_->eval("window.tvk && tvk.live(" + live + ")");
  });
}

void TrayPopup::Hide() {
  if (!web_.load()) return;
  doOnThread([this] { hideNow(); });
}

// ---- On the surface's thread -------------------------------------------------------------------

void TrayPopup::opening(Point at, std::string view) {
  // A right click while the menu is open (or closing) closes it.
  if (shown_ || (hidAt_ && clock_.steadyNow() - *hidAt_ < kReopenPause)) {
    hideNow();
    return;
  }
  anchor_ = at;
  // Stays true until placeNow shows the window or the watch timer gives up.
  pending_ = true;
  const Rect work = surface_->workArea(at);
  edge_ = edgeAt(at, work);
  flush_ = flushAt(at, work);
  if (loaded_) {
    render(view, true);
  } else {
    // The page cannot render yet; loaded picks the view up from here.
    state_ = std::move(view);
  }
  watchShow();
}

void TrayPopup::render(const std::string& view, bool first) {
  if (first) {
    // edge_ and flush_ hold only the fixed words of edgeAt and flushAt, so they need no escaping
    // inside the quotes.
    surface_->eval("window.tvk && tvk.render(" + view + ", true, '" + edge_ + "', '" + flush_ + "')");
  } else {
    surface_->eval("window.tvk && tvk.render(" + view + ", false)");
  }
}

void TrayPopup::watchShow() {
  arm(&Timers::watch, kAnswerWait, [this] {
    if (!pending_ || shown_) return;
    pending_ = false;
    logf("the menu page did not answer; reloading it");
    // Until the reload has finished, a new Show has to store its view instead of calling into the
    // old page.
    loaded_ = false;
    surface_->navigate(address_);
  });
}

void TrayPopup::loaded() {
  loaded_ = true;
  if (!state_.empty()) {
    // Emptied as it is taken, so a later reload does not open with an old view.
    std::string view = std::exchange(state_, std::string());
    render(view, true);
  }
}

void TrayPopup::received(std::string_view source, std::string_view text) {
  // Only the menu page itself may act for the user.
  if (!startsWithOrigin(source, origin_)) return;
  auto msg = common::parseJson(text, 8);
  if (!msg || !msg->is_object()) return;
  const auto a = msg->find("a");
  const std::string kind = a != msg->end() && a->is_string() ? a->get<std::string>() : std::string();
  if (kind == "ready") {
    // A "ready" that comes after the watch timer gave up opens nothing.
    if (pending_) placeNow();
  } else if (kind == "hidden") {
    // A late "hidden" from the last closing must not hide a menu that is opening again.
    if (!shown_ && !pending_) surface_->hide();
  } else if (kind == "hide") {
    hideNow();
  } else if (opts_.onMessage) {
    // Copies the handler and the text, since a spawned task may run after this call has returned
    // and the view has ended.
    auto fn = [onMessage = opts_.onMessage, message = std::string(text)] { onMessage(message); };
    if (opts_.spawn) {
      opts_.spawn(std::move(fn));
    } else {
      fn();
    }
  }
}

void TrayPopup::dismissed() { hideNow(); }

PopupResponse TrayPopup::serve(std::string_view url) { return servePopup(origin_, url, opts_.page, opts_.files.get()); }

void TrayPopup::failure(std::string_view text) { logf(text); }

void TrayPopup::placeNow() {
  const Placement p = placePopup(anchor_, surface_->workArea(anchor_), surface_->dpi(), edge_);
  surface_->place(p, !shown_);
  if (shown_) return;
  pending_ = false;
  // Set before activate, so a dismissal that follows from it finds the menu open and can close it.
  shown_ = true;
  open_.store(true);
  surface_->activate();
  surface_->eval("window.tvk && tvk.opened()");
}

void TrayPopup::hideNow() {
  if (!shown_) return;
  pending_ = false;
  shown_ = false;
  open_.store(false);
  hidAt_ = clock_.steadyNow();
  // Numbers this closing. If the menu is reopened and closed again, hiding_ is 2 and a check left
  // over from closing 1 does nothing.
  const int n = ++hiding_;
  surface_->eval("window.tvk && tvk.hidden()");
  // The page answers "hidden" after its fade; this hides the window also
  // when it never does.
  arm(&Timers::hide, kHideGrace, [this, n] {
    if (hiding_ == n && !shown_ && !pending_) surface_->hide();
  });
}

}  // namespace corvane::shell
