// The tray pop-up on Linux: a see-through, undecorated, topmost GTK window
// holding a WebKitGTK web view of its own, on the loop of the Linux desktop
// host (GTK wants one thread). The page is served from the scheme
// corvane-menu://tray/; its messages come through the script message
// handler "corvaneMenu" and are taken only while the view shows that
// origin.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "common/text.h"
#include "shell/desktop.h"
#include "shell/gtk/webkit_checks.h"
#include "shell/tray_popup.h"

namespace corvane::shell {

namespace {

// The three names are tied together: the scheme registered in build must be the one kOrigin begins
// with, and kHandler must be the name the page posts to under window.webkit.messageHandlers.
constexpr char kScheme[] = "corvane-menu";
constexpr char kOrigin[] = "corvane-menu://tray";
constexpr char kHandler[] = "corvaneMenu";

class GtkPopupSurface;

// GTK and WebKit take plain function pointers, so these are static functions that get the surface
// back from the last argument. They are declared ahead of the class because build connects them,
// and defined after it because they use its members.
struct Callbacks {
  static void uriScheme(WebKitURISchemeRequest* request, gpointer self);
  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
  static gboolean focusOut(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self);
};

// Runs fn on GTK's loop.
void onLoop(std::function<void()> fn) {
  // The job lives on the heap until GLib drops the source. The destroy function frees it, not the
  // callback, so it is also freed if the source is removed before it ran.
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Each job has a source of its own that runs once; G_SOURCE_CONTINUE here would run the
        // same job over and over.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class GtkPopupSurface final : public PopupSurface {
 public:
  ~GtkPopupSurface() override {
    // The widgets belong to GTK's loop, which may have ended: they go with
    // the process. The callbacks hold this surface only while it lives.
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  }

  std::string origin() const override { return kOrigin; }

  // Returns at once; the outcome comes later through ready, on GTK's loop. The surface keeps only
  // a pointer to events, so events must outlive every callback. After a failure window_ and view_
  // stay null, and place, activate, hide, navigate and eval then do nothing.
  void start(PopupEvents& events, std::string address, std::function<void(common::Status)> ready) override {
    // Set before the job is queued, so the callbacks that build connects find it in place.
    events_ = &events;
    onLoop([this, address = std::move(address), ready = std::move(ready)] {
      if (!gdk_display_get_default()) {
        ready(common::fail("no display for the menu window"));
        return;
      }
      build(address);
      ready({});
    });
  }

  void post(std::function<void()> fn) override { onLoop(std::move(fn)); }

  Point cursor() override {
    // Shared with the job, because the job may run after the wait below has given up and this call
    // has returned.
    auto where = std::make_shared<std::promise<Point>>();
    auto got = where->get_future();
    // GDK may only be asked on its own thread, so the question goes there and this thread waits.
    // Called on the loop's thread it would hold up its own answer for the full two seconds.
    onLoop([where] {
      Point p;
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      // Without a display, a seat or a pointer device p keeps its initial value, and the promise
      // is still fulfilled, so the caller does not wait in vain.
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
      }
      where->set_value(p);
    });
    // A loop that has ended answers nothing: the menu opens at the corner.
    if (got.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
    return got.get();
  }

  // Asks GDK directly, without onLoop, so it must be called on GTK's loop.
  Rect workArea(Point p) override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* mon = display ? gdk_display_get_monitor_at_point(display, p.x, p.y) : nullptr;
    if (!mon) return {0, 0, 1024, 768};
    GdkRectangle r;
    gdk_monitor_get_workarea(mon, &r);
    // GDK gives a size, Rect wants the far edges: a work area at 1920,27 of 1920 by 1053 becomes
    // {1920, 27, 3840, 1080}.
    return {r.x, r.y, r.x + r.width, r.y + r.height};
  }

  // GDK places in logical pixels.
  int dpi() override { return 96; }

  void place(Placement at, bool show) override {
    if (!window_) return;
    gtk_window_move(GTK_WINDOW(window_), at.x, at.y);
    gtk_window_resize(GTK_WINDOW(window_), at.w, at.h);
    // show_all and not show, because build leaves the web view inside the window unshown. With
    // show false the window is only moved and resized.
    if (show) gtk_widget_show_all(window_);
  }

  void activate() override {
    if (!window_) return;
    gtk_window_present(GTK_WINDOW(window_));
    // Presenting the window gives it the focus among windows; the view must also be the focused
    // widget inside it, or key presses would not reach the page.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  void hide() override {
    // Hiding keeps the window and the loaded page, so the next place can show them again without a
    // load.
    if (window_) gtk_widget_hide(window_);
  }

  void navigate(const std::string& address) override {
    if (view_) webkit_web_view_load_uri(view_, address.c_str());
  }

  void eval(const std::string& script) override {
    if (view_) {
      // No callback is given, so the script's result and any error in it are dropped.
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

 private:
  friend struct Callbacks;

  // Makes the view and the window once, on GTK's loop, and leaves the window hidden until place
  // shows it. The ephemeral context keeps the page's data in memory, apart from the main window's.
  void build(const std::string& address) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, &Callbacks::uriScheme, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content_, kHandler);
    // The part after the colons must equal kHandler, or the page's messages would not arrive.
    g_signal_connect(content_, "script-message-received::corvaneMenu", G_CALLBACK(&Callbacks::scriptMessage), this);
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_, nullptr));
    // The view holds its own reference to the context by now.
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    const GdkRGBA clear{0, 0, 0, 0};
    // Transparency takes three steps: a clear view background here, and below a window visual with
    // alpha and a window that leaves its background to the program.
    webkit_web_view_set_background_color(view_, &clear);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Callbacks::loadChanged), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Callbacks::decidePolicy), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    gtk_window_set_default_size(GTK_WINDOW(window_), 288, 300);
    // The visual has to be set before the window is first shown. Where the screen has none with
    // alpha, the window keeps its normal opaque background.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, rgba);
      gtk_widget_set_app_paintable(window_, TRUE);
    }
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&Callbacks::focusOut), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Callbacks::deleteEvent), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Last, so that the scheme, the message handler and the signals are in place when the page
    // starts to load.
    webkit_web_view_load_uri(view_, address.c_str());
  }

  PopupEvents* events_ = nullptr;
  // GTK's loop only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
};

void Callbacks::uriScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* s = static_cast<GtkPopupSurface*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const PopupResponse r = s->events_->serve(uri ? uri : "");
  // g_bytes_new copies the body, so r may go at the end of this function even if WebKit reads the
  // stream later.
  GBytes* body = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.contentType.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Nothing is kept in a cache, so each load asks serve again.
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void Callbacks::scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* s = static_cast<GtkPopupSurface*>(self);
  const char* uri = s->view_ ? webkit_web_view_get_uri(s->view_) : nullptr;
  auto message = scriptText(result);
  if (!message) return;
  // The pop-up checks that the document is its own page.
  s->events_->received(uri ? uri : "", *message);
}

void Callbacks::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // The signal also comes when a load starts and commits; only the finished one counts as loaded.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkPopupSurface*>(self)->events_->loaded();
}

gboolean Callbacks::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  return keepToOrigin(decision, type, kOrigin);
}

gboolean Callbacks::focusOut(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkPopupSurface*>(self)->events_->dismissed();
  // FALSE lets GTK's own focus handling run as well.
  return FALSE;
}

gboolean Callbacks::deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkPopupSurface*>(self)->events_->dismissed();
  return TRUE;  // the window stays for the next opening
}

}  // namespace

std::unique_ptr<PopupSurface> makePopupSurface() { return std::make_unique<GtkPopupSurface>(); }

}  // namespace corvane::shell
