/*
 * Imitates the system's tray for tests: Handle implements Backend on a state it shares with
 * FakeBackend. Test calls such as leftClick() queue a function, and the thread inside runLoop()
 * takes these one at a time and passes them to the window handler. One mutex guards the state and
 * is released before a handler, hook or queued function runs, since these may call back into the
 * backend. One condition variable announces new work, finished work, quitting and the end of the
 * loop.
 */
#include "tray/fake_backend.h"

#include <algorithm>
#include <utility>

namespace corvane::tray {

class FakeBackend::Handle final : public Backend {
 public:
  explicit Handle(std::shared_ptr<FakeBackend> f) : f_(std::move(f)) {}

  common::Status init(WindowHandler& handler) override {
    std::lock_guard lock(f_->mu_);
    if (f_->s_.failInit) return common::fail("cannot register the window class");
    f_->s_.handler = &handler;
    return {};
  }
  common::Status addIcon(const NotifyData& nid) override {
    std::lock_guard lock(f_->mu_);
    auto& s = f_->s_;
    // Counts attempts, refused ones included. After refuseAdds(2) the first two adds fail and the
    // third shows the icon, with adds at 3.
    ++s.icon.adds;
    if (s.refuseAdds > 0) {
      --s.refuseAdds;
      return common::fail("the taskbar refused the icon");
    }
    s.icon.shown = true;
    show(nid);
    return {};
  }
  common::Status modifyIcon(const NotifyData& nid) override {
    std::lock_guard lock(f_->mu_);
    auto& s = f_->s_;
    ++s.icon.modifies;
    // Checked before the icon's presence, so a modify without an icon uses up a refusal too.
    if (s.refuseModifies > 0) {
      --s.refuseModifies;
      return common::fail("the taskbar refused the change");
    }
    if (!s.icon.shown) return common::fail("no such icon");
    show(nid);
    return {};
  }
  common::Status deleteIcon(const NotifyData&) override {
    std::lock_guard lock(f_->mu_);
    ++f_->s_.icon.deletes;
    if (!f_->s_.icon.shown) return common::fail("no such icon");
    // File and tooltip keep their last values; only the shown flag tells that the icon is gone.
    f_->s_.icon.shown = false;
    return {};
  }
  common::Result<IconHandle> loadIcon(const std::filesystem::path& file) override {
    std::lock_guard lock(f_->mu_);
    // Icons and menus draw on one counter, so their handles never coincide. The file is not
    // opened, and a missing one gives no error.
    const IconHandle h = f_->s_.nextHandle++;
    f_->s_.icons[h] = file;
    return h;
  }
  common::Result<MenuHandle> createTopMenu() override {
    std::lock_guard lock(f_->mu_);
    const MenuHandle h = f_->s_.nextHandle++;
    // The subscript alone creates the empty menu.
    f_->s_.menus[h];
    f_->s_.top = h;
    return h;
  }
  common::Status insertRow(MenuHandle menu, std::size_t position, const MenuRow& row) override {
    std::lock_guard lock(f_->mu_);
    auto it = f_->s_.menus.find(menu);
    if (it == f_->s_.menus.end()) return common::fail("no such menu");
    if (f_->s_.failInserts) return common::fail("the menu refused the row");
    // A position equal to the row count is allowed and appends.
    if (position > it->second.size()) return common::fail("position past the end");
    it->second.insert(it->second.begin() + static_cast<std::ptrdiff_t>(position), row);
    return {};
  }
  common::Status updateRow(MenuHandle menu, const MenuRow& row) override {
    std::lock_guard lock(f_->mu_);
    MenuRow* r = find(menu, row.id);
    if (!r) return common::fail("no such row");
    *r = row;
    return {};
  }
  common::Status deleteRow(MenuHandle menu, std::uint32_t id) override {
    std::lock_guard lock(f_->mu_);
    auto it = f_->s_.menus.find(menu);
    if (it == f_->s_.menus.end()) return common::fail("no such menu");
    // Finding no row with the id still counts as success, as Backend promises.
    std::erase_if(it->second, [&](const MenuRow& r) { return r.id == id; });
    return {};
  }
  void destroyMenu(MenuHandle menu) override {
    std::lock_guard lock(f_->mu_);
    f_->s_.menus.erase(menu);
    if (f_->s_.top == menu) f_->s_.top = 0;
  }
  common::Status trackMenu(MenuHandle menu) override {
    std::function<void()> fn;
    {
      std::lock_guard lock(f_->mu_);
      if (!f_->s_.menus.count(menu)) return common::fail("no such menu");
      ++f_->s_.tracked;
      // Copied under the lock and run after its release, so the hook can call methods such as
      // menu() or command().
      fn = f_->s_.onTrack;
    }
    if (fn) fn();
    return {};
  }
  common::Status runLoop() override {
    std::unique_lock lock(f_->mu_);
    auto& s = f_->s_;
    s.running = true;
    f_->cv_.notify_all();
    while (!s.quit) {
      // Quitting goes before queued work: functions still in the queue at that point are never
      // run.
      f_->cv_.wait(lock, [&] { return s.quit || !s.queue.empty(); });
      if (s.quit) break;
      auto fn = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      // Counted only after the function has returned, so waitIdle() cannot wake while the last one
      // is still at work.
      ++s.handled;
      f_->cv_.notify_all();
    }
    s.running = false;
    s.ended = true;
    f_->cv_.notify_all();
    return {};
  }
  void postClose() override {
    // Goes through the queue, so onClose runs on the loop's thread, and not at all once the window
    // is destroyed.
    f_->postToWindow([](WindowHandler& h) { h.onClose(); });
  }
  void destroyWindow() override {
    WindowHandler* h = nullptr;
    {
      std::lock_guard lock(f_->mu_);
      if (f_->s_.destroyed) return;
      // Set before onDestroy is called, so a nested or repeated destroyWindow() returns early and
      // the handler hears of it once.
      f_->s_.destroyed = true;
      h = f_->s_.handler;
    }
    // As DestroyWindow sends WM_DESTROY before it returns.
    if (h) h->onDestroy();
  }
  void postQuit() override {
    std::lock_guard lock(f_->mu_);
    f_->s_.quit = true;
    f_->cv_.notify_all();
  }

 private:
  // The caller must hold the lock. A part without its flag keeps its earlier value, and an unknown
  // icon handle gives an empty path.
  void show(const NotifyData& nid) {
    auto& s = f_->s_;
    if (nid.hasIcon) s.icon.file = s.icons.count(nid.icon) ? s.icons[nid.icon] : std::filesystem::path();
    if (nid.hasTip) s.icon.tooltip = nid.tooltip;
  }
  // The caller must hold the lock for as long as it uses the pointer, which points into the menu's
  // vector and is invalidated when rows are inserted or removed.
  MenuRow* find(MenuHandle menu, std::uint32_t id) {
    auto it = f_->s_.menus.find(menu);
    if (it == f_->s_.menus.end()) return nullptr;
    auto r = std::find_if(it->second.begin(), it->second.end(), [&](const MenuRow& x) { return x.id == id; });
    return r == it->second.end() ? nullptr : &*r;
  }

  std::shared_ptr<FakeBackend> f_;
};

// The FakeBackend must already be owned by a shared_ptr, or shared_from_this() throws.
std::unique_ptr<Backend> FakeBackend::handle() { return std::make_unique<Handle>(shared_from_this()); }

void FakeBackend::refuseAdds(int n) {
  std::lock_guard lock(mu_);
  s_.refuseAdds = n;
}
void FakeBackend::refuseModifies(int n) {
  std::lock_guard lock(mu_);
  s_.refuseModifies = n;
}
// Lets a modify or delete succeed without an add before it.
void FakeBackend::iconAlreadyThere() {
  std::lock_guard lock(mu_);
  s_.icon.shown = true;
}
void FakeBackend::failInit() {
  std::lock_guard lock(mu_);
  s_.failInit = true;
}
void FakeBackend::failInserts(bool fail) {
  std::lock_guard lock(mu_);
  s_.failInserts = fail;
}
void FakeBackend::onTrack(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  s_.onTrack = std::move(fn);
}

void FakeBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    s_.queue.push_back(std::move(fn));
    ++s_.posted;
  }
  cv_.notify_all();
}

void FakeBackend::postToWindow(std::function<void(WindowHandler&)> fn) {
  // The handler is looked up when the message is handled, not when it is posted, so a message
  // queued before init() can still arrive.
  post([this, fn = std::move(fn)] {
    WindowHandler* h = nullptr;
    {
      std::lock_guard lock(mu_);
      if (s_.destroyed) return;  // a message for a window that is gone
      h = s_.handler;
    }
    if (h) fn(*h);
  });
}

void FakeBackend::leftClick() {
  postToWindow([](WindowHandler& h) { h.onLeftClick(); });
}
void FakeBackend::rightClick() {
  postToWindow([](WindowHandler& h) { h.onRightClick(); });
}
void FakeBackend::command(std::uint32_t id) {
  postToWindow([id](WindowHandler& h) { h.onCommand(id); });
}
void FakeBackend::taskbarCreated() {
  {
    // Explorer restarted: its icons are gone.
    std::lock_guard lock(mu_);
    // Cleared before the message is queued, so that an icon the handler adds again in response is
    // not wiped.
    s_.icon.shown = false;
    s_.icon.file.clear();
    s_.icon.tooltip.clear();
  }
  postToWindow([](WindowHandler& h) { h.onTaskbarCreated(); });
}
void FakeBackend::endSession(bool ending) {
  postToWindow([ending](WindowHandler& h) { h.onEndSession(ending); });
}

void FakeBackend::waitIdle() {
  std::unique_lock lock(mu_);
  // Must not be called from the loop's thread: the function running there is counted as posted but
  // not yet as handled, so the wait would never end.
  const std::size_t upTo = s_.posted;
  cv_.wait(lock, [&] { return s_.ended || (s_.running && s_.handled >= upTo && s_.queue.empty()); });
}

FakeBackend::Icon FakeBackend::icon() const {
  std::lock_guard lock(mu_);
  return s_.icon;
}
std::vector<MenuRow> FakeBackend::menu() const {
  std::lock_guard lock(mu_);
  auto it = s_.menus.find(s_.top);
  return it == s_.menus.end() ? std::vector<MenuRow>{} : it->second;
}
std::vector<std::string> FakeBackend::titles() const {
  std::vector<std::string> out;
  // Needs no lock of its own, since menu() returns a copy made under it.
  for (const auto& r : menu()) out.push_back(r.separator ? "-" : r.title);
  return out;
}
int FakeBackend::tracked() const {
  std::lock_guard lock(mu_);
  return s_.tracked;
}
int FakeBackend::loadedIcons() const {
  std::lock_guard lock(mu_);
  // Icons are never removed, so this is the number of loadIcon() calls so far.
  return static_cast<int>(s_.icons.size());
}
bool FakeBackend::windowDestroyed() const {
  std::lock_guard lock(mu_);
  return s_.destroyed;
}
bool FakeBackend::loopEnded() const {
  std::lock_guard lock(mu_);
  return s_.ended;
}

}  // namespace corvane::tray
