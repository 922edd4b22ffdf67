// The binding to the Edge WebView2 runtime.
//
// NOT BUILT YET: it needs the WebView2 SDK, which cannot be had on the
// machines this code is built on, and no SDK header may be copied:
//   - WebView2.h (ICoreWebView2Environment, ICoreWebView2Controller,
//     ICoreWebView2, ICoreWebView2Settings, ICoreWebView2WebResourceRequest
//     and their handler interfaces) and WebView2EnvironmentOptions.h;
//   - WebView2LoaderStatic.lib (or WebView2Loader.dll beside the program)
//     for CreateCoreWebView2EnvironmentWithOptions.
// Until then create() reports that, and the host's Run fails with it.
//
// With the SDK, create() does, on the loop's thread:
//   1. CreateCoreWebView2EnvironmentWithOptions(nullptr, userDataDir, options),
//      then CreateCoreWebView2Controller(parent); put_Bounds to the client area.
//   2. Settings: put_AreDevToolsEnabled(devTools), put_AreDefaultContextMenusEnabled(devTools),
//      put_IsStatusBarEnabled(false), put_AreHostObjectsAllowed(false), put_IsZoomControlEnabled(false);
//      ICoreWebView2Controller2::put_DefaultBackgroundColor (alpha 0 when transparent).
//   3. AddScriptToExecuteOnDocumentCreated(runtimeScript) (the runtime finds
//      window.chrome.webview and listens to its "message" event).
//   4. add_WebMessageReceived: take TryGetWebMessageAsString only when
//      get_Source begins with origin + "/", and call onMessage.
//   5. AddWebResourceRequestedFilter(origin + "/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)
//      and add_WebResourceRequested: build a Request (method, path as sent,
//      headers), call serve, answer with CreateWebResourceResponse (an
//      IStream over the body from SHCreateMemStream, status, reason, the
//      headers joined with CRLF; HTML carries kContentSecurityPolicy).
//   6. add_NavigationStarting: Cancel any URI outside origin + "/";
//      add_NewWindowRequested: put_Handled(TRUE) so no window opens.
//   7. add_NavigationCompleted: onLoaded; add_ProcessFailed: onError with
//      the failure kind. The environment options carry browserArguments.
//   8. Navigate(origin + startPath); report ready.
// postToPage is PostWebMessageAsString (the runtime parses it); evaluate is
// ExecuteScript with no completion handler; navigate is Navigate; resize is
// put_Bounds; setVisible is put_IsVisible; focus is MoveFocus(PROGRAMMATIC);
// parentMoved is NotifyParentWindowPositionChanged; close is
// ICoreWebView2Controller::Close.
#include "shell/win/webview_binding.h"

namespace corvane::shell::win {

namespace {

class WebView2Binding final : public WebViewBinding {
 public:
  void create(HWND, WebViewConfig, std::function<void(common::Status)> ready) override {
    ready(
        common::fail("the web view is not available in this build: the WebView2 binding needs the WebView2 SDK "
                     "(WebView2.h and its loader)"));
  }
  void resize(const RECT&) override {}
  void postToPage(std::string_view) override {}
  void evaluate(std::string_view) override {}
  void navigate(std::string_view) override {}
  void setVisible(bool) override {}
  void focus() override {}
  void parentMoved() override {}
  void close() override {}
};

}  // namespace

std::unique_ptr<WebViewBinding> makeWebView2Binding() { return std::make_unique<WebView2Binding>(); }

}  // namespace corvane::shell::win
