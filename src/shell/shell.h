#pragma once
// The window shell: what the program asks of the host of its page, whether
// that is the desktop window (gtk/, win/) or the headless host. The host
// carries the bridge (bridge.h) between the page and App's operations.
//
// Threads: every function may be called from any thread; hosts with an OS
// message loop pass the work to their loop's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "shell/bridge.h"

namespace corvane::shell {

struct FileFilter {
  std::string displayName;  // "图片 (*.png;*.jpg)"
  std::string pattern;      // "*.png;*.jpg"
};

struct OpenFileOptions {
  std::string title;
  std::vector<FileFilter> filters;
};

struct SaveFileOptions {
  std::string title;
  std::string defaultName;  // the file name offered first
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the host until it quits: starts the startup hook, serves the page,
  // then runs the shutdown hook. Called once, on the thread that owns the
  // host's loop.
  [[nodiscard]] virtual common::Status Run() = 0;

  // Shows the window, un-minimises it and brings it to the front.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Asks the host to quit: beforeClose is not asked again, the loop ends,
  // shutdown runs and Run returns.
  virtual void Quit() = 0;
  // The chosen file's path, "" when the user cancelled.
  [[nodiscard]] virtual common::Result<std::string> OpenFileDialog(const OpenFileOptions& opts) = 0;
  // The path the user chose to save to (an existing file only after they
  // agreed to replace it), "" when they cancelled. A host without such a
  // dialog fails.
  [[nodiscard]] virtual common::Result<std::string> SaveFileDialog(const SaveFileOptions& opts) {
    (void)opts;
    return common::fail("this window has no save dialog");
  }
  // Sends an event to the page (payload: JSON text).
  virtual void Emit(std::string_view name, std::string json) = 0;
};

// What the program hands every host.
struct Hooks {
  // Runs on a task of its own once the host's loop runs; the page may call
  // operations before it has finished.
  std::function<void()> startup;
  // Asked when the user closes the window: true keeps the program running
  // (the handler hid the window).
  std::function<bool()> beforeClose;
  // Runs after the loop has ended, before Run returns.
  std::function<void()> shutdown;
  // Another copy was started with these arguments in that working folder.
  std::function<void(std::vector<std::string> args, std::string cwd)> secondInstance;
};

// One asset of the page: served as the body with its content type.
struct Asset {
  std::string contentType;
  std::string_view body;
};

// A request the page makes to its own origin.
struct Request {
  std::string method = "GET";
  std::string path;  // as sent: percent-encoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers the paths the page's own files do not hold.
using RequestHandler = std::function<Response(const Request&)>;

// Red, green, blue, alpha; each 0-255.
struct Colour {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// The window a desktop host opens. A host keeps what it cannot do (a
// translucent window where the system has none) to its default.
struct WindowOptions {
  std::string title;
  int width = 1024, height = 768;
  int minWidth = 0, minHeight = 0;
  bool frameless = false;
  bool startHidden = false;
  Colour background;
  bool translucent = false;  // transparent web view and translucent window
  bool mica = false;         // Windows 11 backdrop
  bool fileDrop = false;     // dropped files reach the page as "shell:files-dropped"
  // Where the web view keeps the page's local storage; empty: nowhere (it
  // is lost at exit).
  std::filesystem::path storageDir;
  // The page's files by path ("index.html", "assets/app.js").
  std::function<const Asset*(std::string_view path)> assets;
  RequestHandler fallback;
  // Non-empty: one running copy per user; a second start hands its
  // arguments over and its Run returns at once (see single_instance.h).
  std::string singleInstanceId;
  std::vector<std::string> args;  // this copy's arguments, for the hand-over
  // App's operations.
  CallFunc call;
  Hooks hooks;
};

}  // namespace corvane::shell
