/*
 * Gives the tray its page pop-up through the makePopup hook. usePagePopup stores a closure that
 * reads the menu page, picks a surface and wraps the shell's pop-up in an adapter with the tray's
 * interface. Where the page or the surface is missing, a substitute surface reports the reason
 * once started, so the tray gets a failed pop-up and not a null pointer.
 */
#include "app/tray_popup.h"

#include <optional>
#include <string>
#include <utility>

#include "app/tray.h"

namespace corvane::app {

namespace {

// The tray's view of the shell's pop-up.
class PagePopup final : public TrayPopup {
 public:
  explicit PagePopup(std::shared_ptr<shell::TrayPopup> popup) : popup_(std::move(popup)) {}
  // The body runs before popup_ is released, so stop() still has a live object.
  ~PagePopup() override { popup_->stop(); }

  bool open() const override { return popup_->open(); }
  bool failed() const override { return popup_->failed(); }
  common::Status Show(std::string view) override { return popup_->Show(std::move(view)); }
  void Hide() override { popup_->Hide(); }
  void Update(std::string view) override { popup_->Update(std::move(view)); }
  void Live(std::string live) override { popup_->Live(std::move(live)); }

 private:
  std::shared_ptr<shell::TrayPopup> popup_;
};

// A surface whose web view never comes: the pop-up fails at its first use.
class MissingSurface final : public shell::PopupSurface {
 public:
  explicit MissingSurface(std::string why) : why_(std::move(why)) {}
  std::string origin() const override { return "http://tray.corvane.invalid"; }
  void start(shell::PopupEvents&, std::string, std::function<void(common::Status)> ready) override {
    // Answers inside start itself, so the caller has the failure before start returns.
    ready(common::fail(why_));
  }
  void post(std::function<void()>) override {}
  shell::Point cursor() override { return {}; }
  shell::Rect workArea(shell::Point) override { return {}; }
  int dpi() override { return 96; }
  void place(shell::Placement, bool) override {}
  void activate() override {}
  void hide() override {}
  void navigate(const std::string&) override {}
  void eval(const std::string&) override {}

 private:
  std::string why_;
};

}  // namespace

void usePagePopup(App& app, PagePopupParts parts) {
  auto* tray = app.find<Tray>();
  if (!tray) return;
  // The closure keeps app by reference, so app must outlive the hook; parts is moved in and owned.
  tray->hooks().makePopup = [&app, parts = std::move(parts)](
                                std::function<void(std::string)> onMessage,
                                std::function<void(std::function<void()>)> spawn) -> std::shared_ptr<TrayPopup> {
    shell::PopupOptions o;
    std::optional<std::string_view> page;
    if (parts.files && parts.files->read) page = parts.files->read(kMenuPageFile);
    // Copied, because a string_view does not own its text.
    if (page) o.page = std::string(*page);
    o.files = parts.files;
    o.onMessage = std::move(onMessage);
    o.spawn = std::move(spawn);
    o.log = [&app](std::string_view line) { app.log(line); };
    o.clock = &app.clock();
    std::unique_ptr<shell::PopupSurface> surface;
    // The page is checked first: without it parts.surface is not called.
    if (!page) {
      surface = std::make_unique<MissingSurface>("the menu page is not built into this program");
    } else if (parts.surface) {
      surface = parts.surface();
    }
    // Covers both an empty parts.surface and one that returned null.
    if (!surface) surface = std::make_unique<MissingSurface>("this system has no menu window");
    return std::make_shared<PagePopup>(std::make_shared<shell::TrayPopup>(std::move(surface), std::move(o)));
  };
}

}  // namespace corvane::app
