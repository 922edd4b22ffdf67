/*
 * Keeps one notification area icon and its menu on top of a Backend that does the native work. Run
 * sets up window, icon and top menu, then gives its thread to the backend's loop, whose messages
 * come back through the handlers here. The menu exists twice, as native rows and as the list
 * visible, and both change under the menus_ lock. Hooks and the exit callback run with no lock
 * held. Quit posts a close, onClose destroys the window, and onDestroy posts the quit that ends
 * the loop.
 */
#include "tray/systray.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/format.h"
#include "common/hex.h"
#include "common/sleep.h"
#include "common/utf8.h"
#include "platform/crypto.h"

namespace corvane::tray {
namespace {

constexpr std::uint32_t kMaxId = 0xFFFF;  // a menu command carries 16 bits
constexpr std::string_view kIconFilePrefix = "systray_temp_icon_";

common::Error notReady() { return common::Error(std::string(kNotReady)); }

}  // namespace

// ---- MenuItem ---------------------------------------------------------------------

MenuItem::MenuItem(Systray& tray, std::uint32_t id, std::uint64_t seq, std::string title, std::string tooltip)
    : tray_(tray), id_(id), seq_(seq), title_(std::move(title)), tooltip_(std::move(tooltip)) {}

// The flag alone changes nothing on screen: update sends the whole row. The inner block lets go of
// the lock first, because update takes it again.
void MenuItem::Disable() {
  {
    auto m = tray_.menus_.lock();  // the fields are read under it
    disabled_ = true;
  }
  tray_.update(*this);
}

void MenuItem::Remove() { tray_.remove(*this); }

// ---- Set-up and loop ---------------------------------------------------------------

Systray::Systray(std::unique_ptr<Backend> backend, SystrayOptions opts)
    : backend_(std::move(backend)),
      clock_(opts.clock ? *opts.clock : common::systemClock()),
      log_(std::move(opts.log)),
      iconDir_(std::move(opts.iconDir)) {}

// The ready callback gets no stop signal, so it must end by itself or this join waits for good.
// The loop is not ended here: Run must have returned before.
Systray::~Systray() {
  quit_.request_stop();
  if (readyThread_.joinable()) readyThread_.join();
}

void Systray::joinReady() {
  if (readyThread_.joinable()) readyThread_.join();
}

void Systray::log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

void Systray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  if (!Register(std::move(onReady), std::move(onExit))) {
    // The window can exist although the set-up failed: the icon was refused to the end, Quit broke
    // off the retries, or the menu could not be made.
    if (windowMade_.load()) backend_->destroyWindow();
    return;
  }
  // A Quit that came while the tray was being set up found no loop yet.
  if (quit_.stop_requested()) backend_->postClose();
  if (auto st = backend_->runLoop(); !st) log("systray error: message loop failure: " + st.error().message());
}

bool Systray::Register(std::function<void()> onReady, std::function<void()> onExit) {
  if (quit_.stop_requested()) return false;  // quit before it began
  {
    // Stored before the set-up, so that a Quit during the icon retries already has a callback to
    // run.
    auto h = hooks_.lock();
    h->onExit = std::move(onExit);
  }
  exitRan_.store(false);
  if (auto st = initInstance(); !st) {
    log("systray error: unable to init instance: " + st.error().message());
    return false;
  }
  if (auto st = createMenu(); !st) {
    log("systray error: unable to create menu: " + st.error().message());
    return false;
  }
  // Set once window, icon and menu exist and before the ready thread starts, so onReady can add
  // entries at once.
  initialized_.store(true);
  if (onReady) readyThread_ = std::jthread([fn = std::move(onReady)] { fn(); });
  return true;
}

common::Status Systray::initInstance() {
  if (!backend_) return common::fail("no notification area on this system");
  if (auto st = backend_->init(*this); !st) return st;
  // Marked before the icon is tried, so that Quit can post a close during the retries and Run can
  // destroy the window after them.
  windowMade_.store(true);
  return addIconPatiently();
}

bool Systray::pause(common::Duration d) { return common::sleepFor(clock_, d, quit_.get_token()); }

common::Status Systray::addIconPatiently() {
  // The whole of it under muNID: nothing else touches the icon meanwhile.
  auto nid = nid_.lock();
  // Set before the first try: an add reported as failed may have placed the icon, and Quit must
  // then delete it.
  nid->made = true;
  auto first = backend_->addIcon(nid->data);
  if (first) return {};
  if (backend_->modifyIcon(nid->data)) {
    log(common::sprintf("systray: adding the icon reported %v, but it is there", first.error().message()));
    return {};
  }
  // One add before the loop and up to 20 in it make at most 21, with 20 pauses of 3 s, a minute in
  // all.
  for (int tries = 1; tries <= kAddRetries; ++tries) {
    // The lock is open during the pause, so Quit can take it to delete the icon. Quit's stop
    // request ends the pause and with it the set-up.
    if (!nid.unlocked([&] { return pause(kAddRetryPause); })) return common::fail(first.error());
    if (backend_->addIcon(nid->data) || backend_->modifyIcon(nid->data)) {
      log(common::sprintf("systray: icon added after %d retries (first error: %v)", tries, first.error().message()));
      return {};
    }
  }
  return common::fail(first.error());
}

common::Status Systray::createMenu() {
  auto top = backend_->createTopMenu();
  if (!top) return common::fail(top.error());
  auto m = menus_.lock();
  m->top = *top;
  m->visible.clear();
  return {};
}

// ---- The window's messages -----------------------------------------------------------

void Systray::runExit() {
  // Quit, onDestroy and onEndSession all come here, perhaps on different threads; the exchange
  // lets the first one through.
  if (exitRan_.exchange(true)) return;
  std::function<void()> fn = hooks_.lock()->onExit;
  if (fn) fn();
}

void Systray::onDestroy() {
  {
    auto nid = nid_.lock();
    (void)backend_->deleteIcon(nid->data);  // the icon may be gone already
  }
  runExit();
  backend_->postQuit();
}

void Systray::onEndSession(bool ending) {
  // Only the end of the log-on itself: a cancelled one leaves us running.
  if (!ending) return;
  {
    auto nid = nid_.lock();
    (void)backend_->deleteIcon(nid->data);
  }
  // No quit is posted: the loop goes on until Quit, whose own runExit then does nothing.
  runExit();
}

void Systray::onClose() { backend_->destroyWindow(); }

// The shared pointer copied under the lock keeps the entry alive if another thread removes it
// before the offer. A command that arrives after the removal finds no entry and is only logged.
void Systray::onCommand(std::uint32_t id) {
  std::shared_ptr<MenuItem> item;
  {
    auto m = menus_.lock();
    auto it = m->items.find(id);
    if (it != m->items.end()) item = it->second;
  }
  if (!item) {
    log(common::sprintf("systray error: no menu item with ID %d", id));
    return;
  }
  item->clicked_.offer();
}

void Systray::onLeftClick() {
  // The hook is copied and the lock is released at the end of this statement, so a hook may
  // replace itself through SetOnTapped.
  std::function<void()> hook = hooks_.lock()->left;
  if (hook) {
    hook();
  } else if (auto st = ShowMenu(); !st) {
    log("systray error: unable to show menu: " + st.error().message());
  }
}

void Systray::onRightClick() {
  std::function<void()> hook = hooks_.lock()->right;
  if (hook) {
    hook();
  } else if (auto st = ShowMenu(); !st) {
    log("systray error: unable to show menu: " + st.error().message());
  }
}

void Systray::onTaskbarCreated() {
  // The data still holds the last icon and tooltip, so this one add brings back both.
  auto nid = nid_.lock();
  (void)backend_->addIcon(nid->data);  // a refused add is seen at the next one
}

void Systray::SetOnTapped(std::function<void()> fn) { hooks_.lock()->left = std::move(fn); }
void Systray::SetOnSecondaryTapped(std::function<void()> fn) { hooks_.lock()->right = std::move(fn); }

common::Status Systray::ShowMenu() {
  if (!initialized_.load()) return common::fail(notReady());
  // Only the handle is read under the lock: trackMenu returns when the menu closes, and changes to
  // the menu would have to wait that long.
  const MenuHandle top = menus_.lock()->top;
  return backend_->trackMenu(top);
}

void Systray::Quit() {
  // Must come first: it ends a retry pause, makes a later Run return at once, and is what Run
  // checks when the close was posted before its loop began.
  quit_.request_stop();
  if (backend_ && windowMade_.load()) {
    backend_->postClose();
    auto nid = nid_.lock();
    if (nid->made) (void)backend_->deleteIcon(nid->data);
  }
  runExit();
}

// ---- Icon and tooltip ------------------------------------------------------------------

void Systray::SetIcon(std::string_view ico) {
  // The file is named by its content, so an existing one is taken to hold these bytes. It is
  // written before the ready check: a call that comes too early leaves the file but sets no icon.
  auto digest = platform::crypto::md5(ico);
  common::Result<std::filesystem::path> dir = iconDir_.empty() ? iconFileDir() : iconDir_;
  if (!digest || !dir) {
    log("systray error: unable to write icon data to temp file: " +
        (!digest ? digest.error().message() : dir.error().message()));
    return;
  }
  const std::filesystem::path file =
      *dir / common::pathFromUtf8(std::string(kIconFilePrefix) + common::hexLower(*digest));
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    // Whole or not at all: a reader never loads half an icon.
    if (auto st = common::writeFileAtomic(file, ico, 0644); !st) {
      log("systray error: unable to write icon data to temp file: " + st.error().message());
      return;
    }
  }
  if (!initialized_.load()) {
    log("systray error: unable to set icon: " + std::string(kNotReady));
    return;
  }
  IconHandle icon = 0;
  {
    auto images = loadedImages_.lock();
    if (auto it = images->find(file); it != images->end()) icon = it->second;
  }
  if (!icon) {
    auto loaded = backend_->loadIcon(file);
    if (!loaded) {
      log("systray error: unable to set icon: " + loaded.error().message());
      return;
    }
    icon = *loaded;
    loadedImages_.lock()->emplace(file, icon);
  }
  auto nid = nid_.lock();
  // Stored before the modify, so an icon refused now still goes out with the next add or modify.
  nid->data.icon = icon;
  nid->data.hasIcon = true;
  if (auto st = backend_->modifyIcon(nid->data); !st) log("systray error: unable to set icon: " + st.error().message());
}

void Systray::SetTooltip(std::string_view text) {
  if (!initialized_.load()) {
    log("systray error: unable to set tooltip: " + std::string(kNotReady));
    return;
  }
  if (text.find('\0') != std::string_view::npos) {
    log("systray error: unable to set tooltip: the text holds a zero character");
    return;
  }
  std::u16string tip = common::toUtf16(text);
  // For example, 126 letters and an emoji make 128 units. The cut to 127 leaves the emoji's first
  // half at the end; it is dropped too, which gives 126.
  if (tip.size() > kTooltipUnits) {
    tip.resize(kTooltipUnits);
    // Never the first half of a pair without its second.
    if (tip.back() >= 0xD800 && tip.back() <= 0xDBFF) tip.pop_back();
  }
  auto nid = nid_.lock();
  nid->data.tooltip = std::move(tip);
  nid->data.hasTip = true;
  if (auto st = backend_->modifyIcon(nid->data); !st)
    log("systray error: unable to set tooltip: " + st.error().message());
}

// ---- Menu ------------------------------------------------------------------------------------

std::pair<std::uint64_t, std::uint32_t> Systray::nextIdLocked(Menus& m) {
  // Ids wrap within 1..0xFFFF; one still in use (more than 65535 rows made
  // since it) is passed over.
  for (;;) {
    const std::uint64_t seq = ++m.seq;
    // With id 1 still live, seq 65536 gives 65535 % 65535 + 1 = 1, which is skipped, and seq 65537
    // gives 2.
    const auto id = static_cast<std::uint32_t>((seq - 1) % kMaxId) + 1;
    // Separators, and rows the menu refused to delete, are not in items, so visible is searched as
    // well.
    const bool used =
        m.items.count(id) || std::any_of(m.visible.begin(), m.visible.end(), [&](const Row& r) { return r.id == id; });
    if (!used) return {seq, id};
  }
}

std::shared_ptr<MenuItem> Systray::newItem(std::string title, std::string tooltip, bool checkable, bool checked) {
  std::shared_ptr<MenuItem> item;
  {
    auto m = menus_.lock();
    auto [seq, id] = nextIdLocked(*m);
    item = std::make_shared<MenuItem>(*this, id, seq, std::move(title), std::move(tooltip));
    item->isCheckable_ = checkable;
    item->checked_ = checked;
    // The entry is kept even if its row cannot be shown yet, as before the set-up; a later update
    // inserts it.
    m->items.emplace(id, item);
  }
  update(*item);
  return item;
}

std::shared_ptr<MenuItem> Systray::AddMenuItem(std::string title, std::string tooltip) {
  return newItem(std::move(title), std::move(tooltip), false, false);
}

std::shared_ptr<MenuItem> Systray::AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked) {
  return newItem(std::move(title), std::move(tooltip), true, checked);
}

void Systray::update(MenuItem& item) {
  auto m = menus_.lock();
  auto it = m->items.find(item.id_);
  // Ids come round again after a wrap, so the object is compared too: a removed entry must not
  // change the row of a newer one.
  if (it == m->items.end() || it->second.get() != &item) return;  // removed meanwhile
  if (auto st = updateLocked(*m, item); !st) {
    log("systray error: unable to addOrUpdateMenuItem: " + st.error().message());
  }
}

common::Status Systray::insertRowLocked(Menus& m, const Row& row, const MenuRow& menuRow) {
  // The index in visible is also the native position, so both must hold the same rows in the same
  // order. With seq 1 and 4 shown, seq 3 goes to position 1.
  auto at = std::lower_bound(m.visible.begin(), m.visible.end(), row.seq,
                             [](const Row& r, std::uint64_t seq) { return r.seq < seq; });
  const auto position = static_cast<std::size_t>(at - m.visible.begin());
  m.visible.insert(at, row);
  if (auto st = backend_->insertRow(m.top, position, menuRow); !st) {
    // Taken back when the menu refused the row, or later positions would be off by one. The insert
    // made the iterator at invalid, hence the index.
    m.visible.erase(m.visible.begin() + static_cast<std::ptrdiff_t>(position));
    return st;
  }
  return {};
}

common::Status Systray::updateLocked(Menus& m, MenuItem& item) {
  if (!initialized_.load()) return common::fail(notReady());
  MenuRow row{.id = item.id_, .title = item.title_, .disabled = item.disabled_, .checked = item.checked_};
  const bool shown = std::any_of(m.visible.begin(), m.visible.end(), [&](const Row& r) { return r.seq == item.seq_; });
  if (shown && backend_->updateRow(m.top, row)) return {};
  if (shown) {
    // The row is in our list but the menu refused it: insert it anew.
    std::erase_if(m.visible, [&](const Row& r) { return r.seq == item.seq_; });
  }
  return insertRowLocked(m, Row{item.seq_, item.id_, false}, row);
}

// A separator uses up a seq and an id but is not kept in items. One asked for before the set-up is
// therefore lost, where an entry could still appear later.
void Systray::AddSeparator() {
  auto m = menus_.lock();
  auto [seq, id] = nextIdLocked(*m);
  common::Status st = initialized_.load()
                          ? insertRowLocked(*m, Row{seq, id, true}, MenuRow{.id = id, .separator = true})
                          : common::Status(common::fail(notReady()));
  if (!st) log("systray error: unable to addSeparator: " + st.error().message());
}

void Systray::remove(MenuItem& item) {
  std::shared_ptr<MenuItem> keep;  // the entry lives until its queue is closed
  {
    auto m = menus_.lock();
    auto it = m->items.find(item.id_);
    if (it == m->items.end() || it->second.get() != &item) return;
    keep = it->second;
    auto row = std::find_if(m->visible.begin(), m->visible.end(), [&](const Row& r) { return r.seq == item.seq_; });
    if (row != m->visible.end()) {
      // If the menu keeps the row, visible keeps it too, so positions stay right and its id is not
      // given out again. The entry itself goes either way.
      if (auto st = backend_->deleteRow(m->top, item.id_); !st) {
        log("systray error: unable to removeMenuItem: " + st.error().message());
      } else {
        m->visible.erase(row);
      }
    }
    m->items.erase(it);
  }
  item.clicked_.takePending();
  item.clicked_.close();
}

void Systray::ResetMenu() {
  std::vector<std::shared_ptr<MenuItem>> old;
  std::uint64_t upTo = 0;
  {
    auto m = menus_.lock();
    upTo = m->seq;
    for (const auto& [id, item] : m->items) old.push_back(item);
  }
  for (const auto& item : old) {
    if (item->seq_ <= upTo) remove(*item);
  }
  MenuHandle gone = 0;
  {
    auto m = menus_.lock();
    gone = m->top;
    // Zeroed before the native menu is destroyed, so that nobody reads the dead handle here. The
    // clear also drops the separators, which remove does not handle. m->seq counts on, so new
    // entries do not start again at id 1.
    m->top = 0;
    m->visible.clear();
  }
  if (gone) backend_->destroyMenu(gone);
  if (!initialized_.load()) return;
  if (auto st = createMenu(); !st) log("systray error: unable to create menu: " + st.error().message());
}

}  // namespace corvane::tray
