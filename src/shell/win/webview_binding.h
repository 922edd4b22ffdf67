#pragma once
// The web view inside the Windows host's window, behind one small
// interface so that the binding to the system's web view is one file
// (webview2_binding.cpp). The host owns the window and its loop; the
// binding owns the web view and calls back on the loop's thread.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/shell.h"

namespace corvane::shell::win {

struct WebViewConfig {
  // The page's origin as the web view sees it, and the page to open.
  std::string origin;     // "https://corvane.app"
  std::string startPath;  // "/index.html"
  // Injected before the page's own scripts (shell/page.h runtimeScript).
  std::string_view runtimeScript;
  // Answers every request to the origin: the page's files, then the
  // fallback (the host builds it from WindowOptions).
  std::function<Response(const Request&)> serve;
  // A message of the page; called only for messages from the origin.
  std::function<void(std::string text)> onMessage;
  // Transparent page background (translucent windows).
  bool transparent = false;
  Colour background;
  // Developer tools: debug builds only.
  bool devTools = false;
  // Where the web view keeps its profile (local storage); empty: beside
  // the program as the system chooses.
  std::wstring userDataDir;
  // Extra switches for the browser process ("--disable-features=...").
  std::string browserArguments;
  // A navigation finished (the page has loaded).
  std::function<void()> onLoaded;
  // An error the web view reported after it was made.
  std::function<void(std::string text)> onError;
};

class WebViewBinding {
 public:
  virtual ~WebViewBinding() = default;
  // Makes the web view in parent and opens the start page; done (or the
  // error) is reported through ready on the loop's thread.
  virtual void create(HWND parent, WebViewConfig config, std::function<void(common::Status)> ready) = 0;
  // Fits the web view to the parent's client area.
  virtual void resize(const RECT& bounds) = 0;
  // Hands a bridge message (JSON text) to the page's runtime.
  virtual void postToPage(std::string_view message) = 0;
  // Runs a script in the page; its result is not awaited.
  virtual void evaluate(std::string_view script) = 0;
  // Opens another page of the origin (the address in full).
  virtual void navigate(std::string_view address) = 0;
  // Shows or hides the web view, gives it the focus, and tells it that its
  // parent window moved (pop-up windows placed anew at every opening).
  virtual void setVisible(bool visible) = 0;
  virtual void focus() = 0;
  virtual void parentMoved() = 0;
  // Releases the web view (before the parent window goes).
  virtual void close() = 0;
};

// The binding to the Edge WebView2 runtime.
std::unique_ptr<WebViewBinding> makeWebView2Binding();

}  // namespace corvane::shell::win
