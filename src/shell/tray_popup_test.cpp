/*
 * Checks the pop-up's placing, addressing and serving helpers with tables, then drives TrayPopup
 * through a fake surface and a fake clock. Calls such as Show post their work into the fake's
 * queue, where it waits until drain() runs it; the test then plays the page by calling loaded(),
 * received() and dismissed() itself. What the pop-up asks of the window lands in a Record held by
 * both the fixture and the fake, and the tests compare that. A normal opening needs the order
 * Show, drain, loaded, "ready"; timeouts pass when a test moves the clock.
 */
#include "shell/tray_popup.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "testing/fake_clock.h"
#include "testing/latch.h"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// Has no trailing slash, so paths are appended with their own. The .invalid ending is reserved and
// never resolves.
constexpr char kOrigin[] = "http://menu.test.invalid";

// The window starts 12 px left of the cursor and, at edge "top", 12 px above it; at edge "bottom"
// its lower side lies 12 px below it. The work area then limits the result. Margin and size both
// grow with the dpi.
TEST(TrayPopupPlaceTest, EdgeFlushAndWindow) {
  struct Case {
    const char* what;
    Point cursor;
    Rect work;
    int dpi;
    // The edge serves twice: as the result wanted from edgeAt and as the input of placePopup, so a
    // wrong edgeAt does not upset the placement checks of the same row.
    std::string edge, flush;
    Placement want;
  };
  // Inside: x is 1700 - 12 = 1688, pulled back to 1920 - 312 = 1608; the lower side is 990 + 12 =
  // 1002, so y is 1002 - 620 = 382. At 144 dpi all sizes grow by 1.5: x is 1000 - 18 = 982 and y
  // is 1040 - 930 = 110. Right taskbar: y is 500 - 12 = 488 and only 1080 - 488 = 592 pixels
  // remain, so the window gets shorter instead of moving up. A dpi of 0 counts as 96.
  const std::vector<Case> cases = {
      // Taskbar at the bottom, cursor on the icon near the right edge: the
      // window's right and bottom edges are the work area's.
      {"bottom taskbar", {1800, 1060}, {0, 0, 1920, 1040}, 96, "bottom", "bottom", {1608, 420, 312, 620}},
      {"bottom taskbar 144 dpi", {1000, 1060}, {0, 0, 1920, 1040}, 144, "bottom", "bottom", {982, 110, 468, 930}},
      // Taskbar on the left: flush left, the half from the cursor's height.
      {"left taskbar, lower half", {20, 700}, {48, 0, 1920, 1080}, 96, "bottom", "left", {48, 92, 312, 620}},
      {"left taskbar, upper half", {20, 100}, {48, 0, 1920, 1080}, 96, "top", "left", {48, 88, 312, 620}},
      // A pop-out of hidden icons: the cursor lies inside the work area.
      {"inside", {1700, 990}, {0, 0, 1920, 1040}, 96, "bottom", "", {1608, 382, 312, 620}},
      // Taskbar at the top and on the right.
      {"top taskbar", {900, 10}, {0, 40, 1920, 1080}, 96, "top", "top", {888, 40, 312, 620}},
      {"right taskbar", {1900, 500}, {0, 0, 1860, 1080}, 96, "top", "right", {1548, 488, 312, 592}},
      // A work area less tall than the greatest height.
      {"short, upwards", {100, 520}, {0, 0, 1920, 500}, 96, "bottom", "bottom", {88, 0, 312, 500}},
      {"short, downwards", {100, 10}, {0, 30, 1920, 530}, 96, "top", "top", {88, 30, 312, 500}},
      {"no dpi", {100, 10}, {0, 30, 1920, 1000}, 0, "top", "top", {88, 30, 312, 620}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(edgeAt(c.cursor, c.work), c.edge);
    EXPECT_EQ(flushAt(c.cursor, c.work), c.flush);
    const Placement p = placePopup(c.cursor, c.work, c.dpi, c.edge);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
    EXPECT_EQ(p.w, c.want.w);
    EXPECT_EQ(p.h, c.want.h);
  }
  // A corner outside on two sides.
  EXPECT_EQ(flushAt({-1, 2000}, {0, 0, 100, 100}), "bottom left");
}

TEST(TrayPopupServeTest, AddressCarriesTheChecksum) {
  // These nine digits are the usual check input for CRC-32, with the known result cbf43926. The
  // empty page below gives zero and shows that the sum is padded to eight digits.
  EXPECT_EQ(menuAddress("http://h.invalid", "123456789"), "http://h.invalid/menu?v=cbf43926");
  EXPECT_EQ(menuAddress("http://h.invalid", ""), "http://h.invalid/menu?v=00000000");
}

// Both functions keep a reference to tree, and read returns a view into its strings, so the map
// must outlive the PopupFiles and stay unchanged while a view is in use.
PopupFiles frontEnd(std::map<std::string, std::string>& tree) {
  PopupFiles f;
  f.read = [&tree](std::string_view path) -> std::optional<std::string_view> {
    auto it = tree.find(std::string(path));
    if (it == tree.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  f.list = [&tree](std::string_view dir) {
    std::vector<std::string> names;
    // The slash keeps a folder such as "assets2" from matching "assets". Names come out in order
    // because the map is sorted by path.
    const std::string prefix = std::string(dir) + "/";
    for (const auto& [path, body] : tree) {
      if (common::hasPrefix(path, prefix)) names.push_back(path.substr(prefix.size()));
    }
    return names;
  };
  return f;
}

TEST(TrayPopupServeTest, PageFontsAndFiles) {
  std::map<std::string, std::string> tree = {
      {"assets/index-a1.css",
       "body{margin:0}@font-face{font-family:A;src:url(/assets/a.woff2)}p{x:1}@font-face{font-family:B}"},
      {"assets/TwemojiCountryFlags-9.woff2", "flags"},
      {"assets/a.woff2", "font-a"},
      {"assets/other.css", "@font-face{font-family:Ignored}"},
      {"assets/blob.xyz", "?"},
  };
  const PopupFiles files = frontEnd(tree);
  const std::string css = fontCSS(&files);
  // The flag face comes first, then the sheet's own rules in their order, one to a line. Ordinary
  // rules such as body and p are left out, a face without a src is kept as it stands, and nothing
  // is taken from other.css.
  EXPECT_EQ(css,
            "@font-face{font-family:'Twemoji Country Flags';unicode-range:U+1F1E6-1F1FF,U+1F3F4,U+E0062-E0063,"
            "U+E0065,U+E0067,U+E006C,U+E006E,U+E0073-E0074,U+E0077,U+E007F;src:url(/assets/"
            "TwemojiCountryFlags-9.woff2) format('woff2');font-display:block}\n"
            "@font-face{font-family:A;src:url(/assets/a.woff2)}\n@font-face{font-family:B}\n");
  EXPECT_EQ(fontCSS(nullptr), "");

  // Two markers show that just the first one is replaced; the second must reach the page as plain
  // text.
  const std::string page = "<style>/*FONTS*/</style><style>/*FONTS*/</style>";
  // The v value is not compared with the page's checksum: it serves to make the address differ,
  // and any value gets the page.
  PopupResponse r = servePopup(kOrigin, std::string(kOrigin) + "/menu?v=anything", page, &files);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<style>" + css + "</style><style>/*FONTS*/</style>");
  EXPECT_EQ(r.headers(), "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store");

  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
  // The query is cut off before the lookup. The type follows the file extension even for a 404,
  // and an unknown or absent extension gives application/octet-stream. A path with "." or ".."
  // parts is refused although it would resolve to the existing a.woff2.
  const std::vector<Case> cases = {
      {"/assets/a.woff2", 200, "font/woff2", "font-a"},
      {"/assets/a.woff2?x=1", 200, "font/woff2", "font-a"},
      {"/assets/blob.xyz", 200, "application/octet-stream", "?"},
      {"/assets/missing.css", 404, "text/css; charset=utf-8", ""},
      {"/assets/../assets/a.woff2", 404, "font/woff2", ""},
      {"/./assets/a.woff2", 404, "font/woff2", ""},
      {"/", 404, "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    r = servePopup(kOrigin, kOrigin + c.path, page, &files);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.status == 200 ? "OK" : "Not Found");
    EXPECT_EQ(r.contentType, c.type);
    EXPECT_EQ(r.body, c.body);
  }
  // Without the front end's files: an empty answer, and a page without fonts.
  r = servePopup(kOrigin, std::string(kOrigin) + "/assets/a.woff2", page, nullptr);
  // Null files give status 200 with an empty body, unlike a file tree that lacks the path, which
  // gives 404.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(servePopup(kOrigin, std::string(kOrigin) + "/menu", page, nullptr).body,
            "<style></style><style>/*FONTS*/</style>");
}

// The window and its web view, played by the test: posted work waits until
// the test runs it, as a message loop would run it later.
class FakeSurface final : public PopupSurface {
 public:
  // Lives in a shared_ptr of its own because the pop-up takes ownership of the surface; the test
  // can still read and steer it from outside. The mutex covers the queue alone.
  struct Record {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    std::vector<std::string> scripts;
    std::vector<std::pair<Placement, bool>> places;
    int hides = 0, activations = 0;
    std::vector<std::string> navigations;
    PopupEvents* events = nullptr;
    std::function<void(common::Status)> ready;
    std::optional<common::Status> answer = common::Status{};  // none: never answers
    testing::Latch started{1};
    int starts = 0;
  };
  explicit FakeSurface(std::shared_ptr<Record> r) : r_(std::move(r)) {}

  std::string origin() const override { return kOrigin; }
  // With an answer set, ready is called before start returns, so Show does not have to wait. A
  // copy of ready is stored in any case, which lets a test answer late. The latch opens after the
  // fields are filled, so a thread that waited on it sees them.
  void start(PopupEvents& events, std::string address, std::function<void(common::Status)> ready) override {
    r_->events = &events;
    r_->navigations.push_back(std::move(address));
    r_->starts++;
    r_->ready = ready;
    r_->started.count_down();
    if (r_->answer) ready(*r_->answer);
  }
  // Only queues the work, so a test can look at the state between a call and its effect.
  void post(std::function<void()> fn) override {
    std::lock_guard lock(r_->mu);
    r_->queue.push_back(std::move(fn));
  }
  Point cursor() override { return cursorAt; }
  Rect workArea(Point) override { return {0, 0, 1920, 1040}; }
  int dpi() override { return 96; }
  void place(Placement at, bool show) override { r_->places.emplace_back(at, show); }
  void activate() override { r_->activations++; }
  void hide() override { r_->hides++; }
  void navigate(const std::string& address) override { r_->navigations.push_back(address); }
  void eval(const std::string& script) override { r_->scripts.push_back(script); }

  // Lies 20 px below the work area's bottom at 1040, hence the 'bottom', 'bottom' in the render
  // scripts the tests expect.
  Point cursorAt{1800, 1060};

 private:
  std::shared_ptr<Record> r_;
};

class TrayPopupTest : public ::testing::Test {
 protected:
  // The answer must be set before the first Show, since the surface is started once. The spawn
  // option stays unset, so onMessage runs inside page() on the test's thread and actions_ needs no
  // lock; log_ has one because a test calls Show from a second thread.
  void make(std::optional<common::Status> answer = common::Status{}) {
    rec_->answer = std::move(answer);
    PopupOptions o;
    o.page = "<html>menu</html>";
    o.onMessage = [this](std::string m) { actions_.push_back(std::move(m)); };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    };
    o.clock = &clock_;
    popup_ = std::make_shared<TrayPopup>(std::make_unique<FakeSurface>(rec_), std::move(o));
  }
  // Runs the work posted to the surface's thread, as its loop would.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(rec_->mu);
        if (rec_->queue.empty()) return;
        // The function is taken out under the lock but run after its release: work that posts more
        // work would otherwise lock the same mutex twice. The loop runs such added work too.
        fn = std::move(rec_->queue.front());
        rec_->queue.pop_front();
      }
      fn();
    }
  }
  // Timers that fire while the clock moves may post work, so the queue is run afterwards.
  void advance(common::Duration d) {
    clock_.advance(d);
    drain();
  }
  // Calls received() directly, as the surface's thread would, and does not drain. The default
  // source has a v that is not the page's real checksum, since the origin is what counts.
  void page(std::string_view message, std::string source = std::string(kOrigin) + "/menu?v=1") {
    rec_->events->received(source, message);
  }
  // Opens the pop-up with a loaded page; "ready" places it.
  void openShown(std::string view = R"({"v":1})") {
    ASSERT_TRUE(popup_->Show(view));
    drain();
    // The page loads once per fixture, and later openings reuse it. A test that calls loaded()
    // itself does not set this flag. The ASSERT lines here leave this helper alone, not the
    // calling test.
    if (!loaded_) {
      rec_->events->loaded();
      loaded_ = true;
    }
    page(R"({"a":"ready"})");
    ASSERT_TRUE(popup_->open());
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  testing::FakeClock clock_;
  std::shared_ptr<FakeSurface::Record> rec_ = std::make_shared<FakeSurface::Record>();
  std::shared_ptr<TrayPopup> popup_;
  bool loaded_ = false;
  std::vector<std::string> actions_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(TrayPopupTest, FirstOpeningWaitsForThePageThenShowsOnReady) {
  make();
  ASSERT_TRUE(popup_->Show(R"({"running":true})"));
  drain();
  EXPECT_EQ(rec_->navigations, std::vector<std::string>{popup_->address()});
  EXPECT_TRUE(rec_->scripts.empty());  // the page has not loaded yet
  rec_->events->loaded();
  ASSERT_EQ(rec_->scripts.size(), 1u);
  // The view is passed on unchanged; true marks the first drawing of an opening, followed by edge
  // and flush. The window.tvk guard makes the script do nothing when the page has not defined that
  // object.
  EXPECT_EQ(rec_->scripts[0], R"(window.tvk && tvk.render({"running":true}, true, 'bottom', 'bottom'))");
  EXPECT_FALSE(popup_->open());
  EXPECT_TRUE(rec_->places.empty());

  page(R"({"a":"ready"})");
  ASSERT_EQ(rec_->places.size(), 1u);
  EXPECT_TRUE(rec_->places[0].second);  // shown by the move
  EXPECT_EQ(rec_->places[0].first.x, 1608);
  EXPECT_EQ(rec_->activations, 1);
  EXPECT_EQ(rec_->scripts.back(), "window.tvk && tvk.opened()");
  EXPECT_TRUE(popup_->open());

  // A later "ready" (a redraw) moves the shown window without showing it again.
  page(R"({"a":"ready"})");
  EXPECT_EQ(rec_->places.size(), 1u);
  EXPECT_EQ(rec_->starts, 1);
}

TEST_F(TrayPopupTest, MessagesFromAnotherOriginAreIgnored) {
  make();
  ASSERT_TRUE(popup_->Show("{}"));
  drain();
  rec_->events->loaded();
  // The second source begins with the origin's text but is another host, so a plain prefix
  // comparison would let it in. The bare origin without a slash is refused as well.
  for (const std::string source : {"http://evil.invalid/menu", "http://menu.test.invalid.evil.invalid/x",
                                   "http://menu.test.invalid", "", "file:///menu"}) {
    SCOPED_TRACE(source);
    page(R"({"a":"ready"})", source);
    page(R"({"a":"quit"})", source);
  }
  EXPECT_TRUE(rec_->places.empty());
  EXPECT_TRUE(actions_.empty());
  // From the page itself: the action goes on unchanged; what is not an
  // object is dropped.
  page(R"({"a":"node","id":7})");
  page("not json");
  page("[1]");
  EXPECT_EQ(actions_, std::vector<std::string>{R"({"a":"node","id":7})"});
}

TEST_F(TrayPopupTest, RightClickWhileShownClosesAndDoesNotReopenAtOnce) {
  make();
  openShown();
  const std::size_t scripts = rec_->scripts.size();
  // Show also reports success when it closes the pop-up: the click was dealt with, and the caller
  // must not open the native menu.
  ASSERT_TRUE(popup_->Show("{}"));
  drain();
  EXPECT_FALSE(popup_->open());
  ASSERT_EQ(rec_->scripts.size(), scripts + 1);
  EXPECT_EQ(rec_->scripts.back(), "window.tvk && tvk.hidden()");

  // The click that took the focus away hid it: a click within 200 ms opens nothing.
  advance(150ms);
  ASSERT_TRUE(popup_->Show("{}"));
  drain();
  EXPECT_EQ(rec_->scripts.size(), scripts + 1);
  // The page never answered "hidden": the window goes after 300 ms all the same.
  EXPECT_EQ(rec_->hides, 0);
  // Now 300 ms have passed since the hide began: the fallback timer hides the window, and the 200
  // ms pause is over too, so the next Show opens.
  advance(150ms);
  EXPECT_EQ(rec_->hides, 1);
  // Later a click opens it again.
  ASSERT_TRUE(popup_->Show(R"({"again":1})"));
  drain();
  EXPECT_EQ(rec_->scripts.back(), R"(window.tvk && tvk.render({"again":1}, true, 'bottom', 'bottom'))");
}

TEST_F(TrayPopupTest, HiddenAfterReopeningIsIgnored) {
  make();
  openShown();
  page(R"({"a":"hide"})");
  EXPECT_FALSE(popup_->open());
  // 250 ms is past the 200 ms in which a click is swallowed but before the 300 ms fallback, so the
  // old hide is still unfinished when Show reopens. The 100 ms further on carry the clock over
  // that old deadline.
  advance(250ms);
  ASSERT_TRUE(popup_->Show("{}"));  // opened again before the page answered
  drain();
  page(R"({"a":"hidden"})");
  advance(100ms);  // nor does the timer of the old hide hide it
  EXPECT_EQ(rec_->hides, 0);
  page(R"({"a":"ready"})");
  EXPECT_TRUE(popup_->open());

  // The normal end: "hidden" after the fade hides the window.
  rec_->events->dismissed();
  page(R"({"a":"hidden"})");
  EXPECT_EQ(rec_->hides, 1);
}

TEST_F(TrayPopupTest, UpdatesAndFiguresReachOnlyAShownPopup) {
  make();
  popup_->Update(R"({"v":0})");
  popup_->Live(R"({"up":1})");
  drain();
  EXPECT_TRUE(rec_->scripts.empty());  // not started, nothing to draw into

  openShown();
  popup_->Update(R"({"v":2})");
  popup_->Live(R"({"up":3})");
  drain();
  // The opening has already run two scripts, render and opened, so two elements from the end
  // exist. An update's render passes false and no edge or flush.
  const std::vector<std::string> tail(rec_->scripts.end() - 2, rec_->scripts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{R"(window.tvk && tvk.render({"v":2}, false))",
                                            R"(window.tvk && tvk.live({"up":3}))"}));
  popup_->Hide();
  drain();
  EXPECT_FALSE(popup_->open());
  const std::size_t scripts = rec_->scripts.size();
  popup_->Update(R"({"v":4})");
  popup_->Live(R"({"up":5})");
  drain();
  EXPECT_EQ(rec_->scripts.size(), scripts);
}

TEST_F(TrayPopupTest, APageThatDoesNotAnswerIsReloaded) {
  make();
  ASSERT_TRUE(popup_->Show("{}"));
  drain();
  rec_->events->loaded();
  // One millisecond short of the 3 s limit nothing may happen; the next one triggers the reload.
  // The first navigation is the address given to start.
  advance(2999ms);
  EXPECT_EQ(rec_->navigations.size(), 1u);
  advance(1ms);
  ASSERT_EQ(rec_->navigations.size(), 2u);
  EXPECT_EQ(rec_->navigations[1], popup_->address());
  EXPECT_EQ(logLines(), std::vector<std::string>{"[tray menu] the menu page did not answer; reloading it"});
  // A late "ready" opens nothing; the next click waits for the reloaded page.
  page(R"({"a":"ready"})");
  EXPECT_FALSE(popup_->open());
  const std::size_t scripts = rec_->scripts.size();
  ASSERT_TRUE(popup_->Show(R"({"n":2})"));
  drain();
  // The reload puts the page back to not loaded, so the view is kept until loaded() comes. No time
  // has passed since the reload, which shows that giving up an opening does not start the 200 ms
  // pause.
  EXPECT_EQ(rec_->scripts.size(), scripts);
  rec_->events->loaded();
  EXPECT_EQ(rec_->scripts.back(), R"(window.tvk && tvk.render({"n":2}, true, 'bottom', 'bottom'))");
  page(R"({"a":"ready"})");
  EXPECT_TRUE(popup_->open());
  advance(3s);  // an answered opening is left alone
  EXPECT_EQ(rec_->navigations.size(), 2u);
}

TEST_F(TrayPopupTest, AWebViewThatFailsLeavesThePopupFailed) {
  make(common::Status(common::fail("WebView2 could not be set up")));
  auto st = popup_->Show("{}");
  ASSERT_FALSE(st);
  // The caller gets the fixed text, while the web view's own error goes to the log.
  EXPECT_EQ(st.error().message(), kPopupUnavailable);
  EXPECT_TRUE(popup_->failed());
  EXPECT_EQ(logLines(), std::vector<std::string>{"[tray menu] WebView2 could not be set up"});
  EXPECT_FALSE(popup_->Show("{}"));
  EXPECT_EQ(rec_->starts, 1);
  popup_->Update("{}");
  popup_->Hide();
  std::lock_guard lock(rec_->mu);
  // Neither the failed Show calls nor Update and Hide may post anything, as no surface is there to
  // run it.
  EXPECT_TRUE(rec_->queue.empty());
}

TEST_F(TrayPopupTest, AWebViewThatNeverStartsFailsAfterTenSeconds) {
  make(std::nullopt);
  std::optional<common::Status> shown;
  // Show blocks until the surface answers or the fake clock reaches 10 s, so it needs a thread of
  // its own while the test moves the clock.
  std::thread opener([&] { shown = popup_->Show("{}"); });
  rec_->started.wait();
  clock_.advance(9999ms);
  EXPECT_FALSE(popup_->failed());
  clock_.advance(1ms);
  // The join must come before shown is read, because the other thread writes it without a lock.
  opener.join();
  ASSERT_TRUE(shown.has_value());
  EXPECT_FALSE(*shown);
  EXPECT_TRUE(popup_->failed());
  // An answer after the wait is never read.
  rec_->ready(common::Status{});
  EXPECT_TRUE(popup_->failed());
  EXPECT_EQ(logLines(), std::vector<std::string>{"[tray menu] WebView2 did not start within 10 s"});
}

}  // namespace
}  // namespace corvane::shell
