/*
 * Connects App to the host that draws the page. Calls from the page enter through bridgeCall and
 * run as App operations, while App's show, hide and event calls leave through a HostWindow that
 * forwards them to the host. runShell keeps that binding for the length of the host's Run. The
 * host pointer and the show timer share one lock, and host() copies the pointer out so that the
 * lock is not held during calls on the host.
 */
#include "app/window.h"

#include <utility>

#include "common/files.h"
#include "shell/background.h"
#include "shell/page.h"

namespace corvane::app {

namespace {

// App's window and event sink, passed on to the host.
class HostWindow final : public Window, public EventSink {
 public:
  explicit HostWindow(std::shared_ptr<shell::Shell> host) : host_(std::move(host)) {}
  void Show() override { host_->Show(); }
  void Hide() override { host_->Hide(); }
  void Emit(std::string_view name, std::string json) override { host_->Emit(name, std::move(json)); }

 private:
  std::shared_ptr<shell::Shell> host_;
};

}  // namespace

WindowOps::WindowOps(App& app) : app_(app) {
  Registry& ops = app.ops();
  ops.add("UIReady", [this] { UIReady(); });
  ops.add("PickBackground", [this] { return PickBackground(); });
  ops.add("ClearBackground", [this] { ClearBackground(); });
}

WindowOps::~WindowOps() {
  // Stopped outside the lock.
  std::unique_ptr<common::Timer> timer = std::move(bound_.lock()->showTimer);
}

void WindowOps::UIReady() {
  if (app_.autoStarted()) return;
  // The exchange reads and sets the flag in one step, so the page's report and the timer cannot
  // both show the window.
  if (firstShow_.exchange(true)) return;
  app_.ShowWindow();
}

common::Result<std::string> WindowOps::PickBackground() {
  auto h = host();
  if (!h) return common::fail("no window");
  auto path = h->OpenFileDialog(shell::backgroundDialog());
  if (!path) return common::fail(path.error());
  // Cancelling counts as success with an empty name, and the stored background stays untouched.
  if (path->empty()) return std::string();
  return shell::storeBackground(app_.dataDir(), common::pathFromUtf8(*path), app_.clock().now());
}

void WindowOps::ClearBackground() { shell::removeBackgrounds(app_.dataDir(), ""); }

void WindowOps::showAnyway() {
  auto timer = app_.clock().afterFunc(app_.timings().showAnyway, [this] { UIReady(); });
  // The lock ends with this statement, but the replaced timer lives until the function returns, so
  // it is destroyed unlocked.
  std::unique_ptr<common::Timer> old = std::exchange(bound_.lock()->showTimer, std::move(timer));
}

void WindowOps::quitShell() {
  if (auto h = host()) h->Quit();
}

void WindowOps::attach(std::shared_ptr<shell::Shell> host) {
  // Copied here because the next line moves the pointer away.
  bound_.lock()->host = host;
  auto bound = std::make_shared<HostWindow>(std::move(host));
  app_.setWindow(bound);
  app_.setEvents(bound);
}

void WindowOps::detach() {
  app_.setEvents(nullptr);
  app_.setWindow(nullptr);
  bound_.lock()->host.reset();
}

std::shared_ptr<shell::Shell> WindowOps::host() const { return bound_.lock()->host; }

shell::CallFunc bridgeCall(App& app) {
  // Holds App by reference, so App must outlive the returned function.
  return [&app](std::string_view name, const json& args) { return app.ops().call(name, args); };
}

common::Status runShell(App& app, const std::shared_ptr<shell::Shell>& host) {
  auto* w = app.find<WindowOps>();
  if (!w) return common::fail("App has no window part");
  w->attach(host);
  auto result = host->Run();
  w->detach();
  return result;
}

shell::WindowOptions windowOptions(App& app, WindowStart start) {
  const bool mica = app.GetState().micaSupported;
  shell::WindowOptions o;
  o.title = "Corvane";
  o.width = 1080;
  o.height = 680;
  o.minWidth = 920;
  o.minHeight = 620;
  o.frameless = true;  // the page draws its own title bar
  o.startHidden = true;
  // Mica shows only through a transparent background; without it the colour is opaque.
  o.background = mica ? shell::Colour{0, 0, 0, 0} : shell::Colour{250, 241, 246, 255};
  o.translucent = mica;
  o.mica = mica;
  o.fileDrop = true;
  o.storageDir = app.dataDir() / "webview";
  o.assets = start.assets ? std::move(start.assets) : shell::placeholderAsset;
  o.fallback = [dataDir = app.dataDir()](const shell::Request& req) { return shell::serveBackground(dataDir, req); };
  o.singleInstanceId = std::string(kSingleInstanceId);
  o.args = std::move(start.args);
  o.call = bridgeCall(app);
  o.hooks = std::move(start.hooks);
  return o;
}

}  // namespace corvane::app
