/*
 * Hosts the program's page in a GTK window with a WebKitGTK view and joins the two through a
 * Bridge. Run does everything on one thread: it builds the window, runs GTK's loop and takes it
 * all down again. Other threads reach the widgets only through post, which queues a job for the
 * loop, or onLoop, which also waits for the job's result. Page messages go from the script message
 * handler to the bridge, and answers and events come back through toPage as scripts. At the end
 * the queue is closed first and drained after, so no caller is left waiting.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "shell/desktop.h"
#include "shell/gtk/webkit_checks.h"
#include "shell/page.h"

namespace corvane::shell {

namespace {

constexpr char kScheme[] = "corvane";
constexpr char kHandler[] = "corvane";
// Reloads after the web view's process ended.
constexpr int kMaxReloads = 3;

// Goes through unsigned char because toupper is undefined for negative values, which non-ASCII
// bytes are where char is signed.
std::string upperCased(std::string_view pattern) {
  std::string out(pattern);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ok tells whether e was an edge; the north returned with ok false only fills the return value and
// must not be used.
GdkWindowEdge edgeOf(std::string_view e, bool& ok) {
  ok = true;
  if (e == "n") return GDK_WINDOW_EDGE_NORTH;
  if (e == "s") return GDK_WINDOW_EDGE_SOUTH;
  if (e == "e") return GDK_WINDOW_EDGE_EAST;
  if (e == "w") return GDK_WINDOW_EDGE_WEST;
  if (e == "ne") return GDK_WINDOW_EDGE_NORTH_EAST;
  if (e == "nw") return GDK_WINDOW_EDGE_NORTH_WEST;
  if (e == "se") return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (e == "sw") return GDK_WINDOW_EDGE_SOUTH_WEST;
  ok = false;
  return GDK_WINDOW_EDGE_NORTH;
}

std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Error";
  }
}

// Takes over the caller's reference to body and drops it at the end. The response and stream keep
// references of their own for as long as WebKit reads them, so the local ones can go as soon as
// the request is finished.
void finish(WebKitURISchemeRequest* request, int status, std::string_view contentType,
            const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), std::string(reasonOf(status)).c_str());
  if (!contentType.empty()) webkit_uri_scheme_response_set_content_type(response, std::string(contentType).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

// The C callbacks of GTK and WebKit; each passes on to the shell.
struct GtkCallbacks {
  static void uriScheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
  }

  // The slash added to the origin makes the match end at the host: an address that merely begins
  // with the same letters and goes on with more of a host name is refused.
  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Only our own page may talk to the program.
    const char* uri = shell->view_ ? webkit_web_view_get_uri(shell->view_) : nullptr;
    if (!uri || !common::hasPrefix(uri, std::string(kPageOrigin) + "/")) return;
    if (auto message = scriptText(result)) shell->onPageMessage(std::move(*message));
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    return keepToOrigin(decision, type, kPageOrigin);
  }

  // Returning no view refuses the request, so window.open in the page opens nothing.
  static GtkWidget* createWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<GtkShell*>(self)->onDelete() ? TRUE : FALSE;
  }

  // The flag is set under shownMu_ so that waitShown cannot test it, find it false and then miss
  // the notification. unmapEvent needs no lock, as the wait is only for true.
  static gboolean mapEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    {
      std::lock_guard lock(shell->shownMu_);
      shell->shown_.store(true);
    }
    shell->shownCv_.notify_all();
    return FALSE;
  }

  static gboolean unmapEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->shown_.store(false);
    return FALSE;
  }

  // Kept for the drag and resize calls, which arrive later as page messages and carry no press.
  // GTK wants the button, the screen position and the time of the press that began the drag.
  // Written and read on the loop only, so it has no lock.
  static gboolean buttonPress(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto& p = static_cast<GtkShell*>(self)->lastPress_;
    p.button = static_cast<int>(e->button);
    p.x = static_cast<int>(e->x_root);
    p.y = static_cast<int>(e->y_root);
    p.time = e->time;
    return FALSE;  // the page gets the press too
  }

  static void dragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                               gpointer self) {
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    if (!paths.empty()) static_cast<GtkShell*>(self)->onDrop(std::move(paths));
  }

  static void webProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    // A page that keeps crashing its process is not loaded forever.
    int& reloads = static_cast<GtkShell*>(self)->reloads_;
    std::fprintf(stderr, "shell: the web view's process ended (%d)%s\n", static_cast<int>(reason),
                 reloads < kMaxReloads ? "; reloading the page" : "");
    // The count goes up after the test: ends one to three see 0, 1 and 2 and reload, the fourth
    // sees 3 and leaves the view as it is.
    if (reloads++ < kMaxReloads) webkit_web_view_reload(view);
  }
};

GtkShell::GtkShell(WindowOptions opts) : opts_(std::move(opts)) {}

GtkShell::~GtkShell() {
  // Run has ended (or never ran): nothing is queued for the loop any more.
  std::lock_guard lock(queueMu_);
  accepting_ = false;
  queue_.clear();
}

// ---- The loop's queue ---------------------------------------------------------------

bool GtkShell::post(std::function<void()> fn) {
  std::lock_guard lock(queueMu_);
  if (!accepting_) return false;
  queue_.push_back(std::move(fn));
  // One idle source serves the whole queue: three posts before the loop comes round add one source
  // and run in one drain, in the order they were posted.
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drainQueue, this, nullptr);
  }
  return true;
}

int GtkShell::drainQueue(void* self) {
  static_cast<GtkShell*>(self)->drainNow();
  return G_SOURCE_REMOVE;
}

// The jobs are taken out under the lock and run without it, so a job may post again. Clearing
// scheduled_ in the same step makes such a post add a new source. That also matters when a job
// runs a loop of its own, as a file dialog does: later posts are then still served inside it.
void GtkShell::drainNow() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(queueMu_);
    jobs.swap(queue_);
    scheduled_ = false;
  }
  for (auto& job : jobs) job();
}

template <class R>
common::Result<R> GtkShell::onLoop(std::function<common::Result<R>()> fn) {
  auto promise = std::make_shared<std::promise<common::Result<R>>>();
  auto future = promise->get_future();
  if (!post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) {
    return common::fail("the window has closed");
  }
  return future.get();
}

// ---- Building the window -----------------------------------------------------------

void GtkShell::build() {
  WebKitWebsiteDataManager* data = nullptr;
  // Without a storage directory cookies, local storage and the like stay in memory and end with
  // the program.
  if (opts_.storageDir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string dir = opts_.storageDir.string();
    const std::string cache = (opts_.storageDir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkCallbacks::uriScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // CORS-enabled lets the page use fetch and module scripts on its own scheme.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The copy gives the script the closing zero the C call needs. It runs in the top frame at
  // document start, so the bridge's functions exist before the page's own scripts, and frames
  // inside the page do not get them.
  const std::string runtime(runtimeScript());
  WebKitUserScript* script = webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  // The part after the colons must equal kHandler.
  g_signal_connect(content, "script-message-received::corvane", G_CALLBACK(&GtkCallbacks::scriptMessage), this);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  // GDK wants each channel from 0 to 1: 51 becomes 0.2. This colour is seen until the page paints.
  const GdkRGBA bg{opts_.background.r / 255.0, opts_.background.g / 255.0, opts_.background.b / 255.0,
                   opts_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkCallbacks::decidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkCallbacks::createWindow), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkCallbacks::buttonPress), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkCallbacks::webProcessTerminated), this);
  if (opts_.fileDrop) g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkCallbacks::dragDataReceived), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
  // One limit is enough to set the hint; both values then go in as given.
  if (opts_.minWidth > 0 || opts_.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = opts_.minWidth;
    hints.min_height = opts_.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window_), opts_.frameless ? FALSE : TRUE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkCallbacks::deleteEvent), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&GtkCallbacks::mapEvent), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(&GtkCallbacks::unmapEvent), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is shown here. The window waits for Show, so a program that starts hidden still
  // loads its page.
  gtk_widget_show(GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/index.html").c_str());
}

// ---- Serving the page -------------------------------------------------------------------

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  std::string path = rawPath ? rawPath : "/";
  Request req;
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  req.path = path;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  // Paths arrive percent-encoded; servePage decodes them once.
  const Response r = servePage(opts_.assets, opts_.fallback, req);
  // g_bytes_new copies the body out of r, and finish takes over the copy.
  finish(request, r.status, r.contentType, r.headers, g_bytes_new(r.body.data(), r.body.size()));
}

// ---- The bridge ---------------------------------------------------------------------------

void GtkShell::toPage(std::string message) {
  post([this, message = std::move(message)] {
    if (!view_) return;
    // The message is JSON from our writer (U+2028 and U+2029 escaped), so
    // it is also a valid script expression.
    const std::string script = "window.__corvaneReceive && window.__corvaneReceive(" + message + ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// The bridge is copied under the lock and used outside it, so it stays alive for the call and may
// call back into the shell without a deadlock. Before Run sets it and after Run takes it away the
// text is dropped; Emit works the same way.
void GtkShell::onPageMessage(std::string text) {
  std::shared_ptr<Bridge> bridge;
  {
    std::lock_guard lock(bridgeMu_);
    bridge = bridge_;
  }
  if (bridge) bridge->receive(text);
}

void GtkShell::Emit(std::string_view name, std::string json) {
  std::shared_ptr<Bridge> bridge;
  {
    std::lock_guard lock(bridgeMu_);
    bridge = bridge_;
  }
  if (bridge) bridge->emit(name, json);
}

// The page gets the paths as one JSON array, such as ["/tmp/a.png","/tmp/b.png"]. If the writer
// reports an error, no event is sent.
void GtkShell::onDrop(std::vector<std::string> paths) {
  common::JsonWriter w;
  w.beginArray();
  for (const auto& p : paths) w.string(p);
  w.endArray();
  if (auto text = std::move(w).result()) Emit("shell:files-dropped", std::move(*text));
}

// Serves the page's calls to the host by name; an answer is JSON text, such as null, true or a
// quoted string. It reaches the widgets through onLoop, so it must run off the loop's thread and
// waits there until the loop has done the work.
Reply GtkShell::shellCall(std::string_view name, const json& args) {
  // For calls without a result: the answer is null even if the window is already gone, and an
  // error only when the queue is closed.
  auto simple = [this](std::function<void(GtkWindow*)> fn) -> Reply {
    auto r = onLoop<bool>([this, fn = std::move(fn)]() -> common::Result<bool> {
      if (window_) fn(GTK_WINDOW(window_));
      return true;
    });
    if (!r) return common::fail(r.error());
    return std::string("null");
  };
  if (name == "minimise") return simple([](GtkWindow* w) { gtk_window_iconify(w); });
  if (name == "toggleMaximise") {
    return simple([](GtkWindow* w) {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
    });
  }
  if (name == "isMaximised") {
    auto r = onLoop<bool>(
        [this]() -> common::Result<bool> { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); });
    if (!r) return common::fail(r.error());
    return std::string(*r ? "true" : "false");
  }
  if (name == "setTheme") {
    if (args.size() != 1 || !args[0].is_string()) return common::fail("setTheme: want \"dark\" or \"light\"");
    const bool dark = args[0].get<std::string>() == "dark";
    return simple([dark](GtkWindow*) {
      // The preference is set on GTK's default settings and not on this window alone.
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
  }
  if (name == "clipboardGet") {
    auto r = onLoop<std::string>([]() -> common::Result<std::string> {
      // Waits for the clipboard's owner in a loop of its own, so other events and jobs may run
      // before it returns. Null, for a clipboard without text, becomes the empty string.
      gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string out = text ? text : "";
      g_free(text);
      return out;
    });
    // A closed window reads as an empty clipboard, not as an error.
    return common::jsonQuote(r ? *r : std::string());
  }
  if (name == "clipboardSet") {
    if (args.size() != 1 || !args[0].is_string()) return common::fail("clipboardSet: want one text");
    const std::string text = args[0].get<std::string>();
    auto r = onLoop<bool>([text]() -> common::Result<bool> {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
      return true;
    });
    return std::string(r && *r ? "true" : "false");
  }
  if (name == "drag") {
    return simple([this](GtkWindow* w) {
      // Uses the press that buttonPress stored, so the window manager takes over the drag the user
      // has already begun.
      gtk_window_begin_move_drag(w, lastPress_.button, lastPress_.x, lastPress_.y, lastPress_.time);
    });
  }
  if (name == "resize") {
    // Starts false so that a missing argument or one that is no string, for which edgeOf is not
    // called, ends in the same error as an unknown edge such as "north".
    bool ok = false;
    const GdkWindowEdge edge =
        args.size() == 1 && args[0].is_string() ? edgeOf(args[0].get<std::string>(), ok) : GDK_WINDOW_EDGE_NORTH;
    if (!ok) return common::fail("resize: want an edge (n, s, e, w, ne, nw, se, sw)");
    return simple([this, edge](GtkWindow* w) {
      gtk_window_begin_resize_drag(w, edge, lastPress_.button, lastPress_.x, lastPress_.y, lastPress_.time);
    });
  }
  return common::fail("unknown host function " + common::jsonQuote(name));
}

// ---- Shell ----------------------------------------------------------------------------------

void GtkShell::waitShown() {
  std::unique_lock lock(shownMu_);
  shownCv_.wait(lock, [this] { return shown_.load(); });
}

// Covers each state the window may be in: show for a hidden one, deiconify for a minimised one,
// present to bring it forward.
void GtkShell::Show() {
  post([this] {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkShell::Hide() {
  post([this] {
    if (window_) gtk_widget_hide(window_);
  });
}

void GtkShell::Quit() {
  // Set at once and not in the job, so that a close arriving before the job runs no longer asks
  // beforeClose.
  quitting_.store(true);
  post([this] {
    // Both this and onDelete can end the loop; the flag, used on the loop's thread only, keeps
    // gtk_main_quit to one call.
    if (!loopEnded_) {
      loopEnded_ = true;
      gtk_main_quit();
    }
  });
}

// A true from beforeClose cancels the close and the program runs on. Once quitting_ is set the
// hook is not asked again.
bool GtkShell::onDelete() {
  if (!quitting_.load() && opts_.hooks.beforeClose && opts_.hooks.beforeClose()) return true;
  quitting_.store(true);
  if (!loopEnded_) {
    loopEnded_ = true;
    gtk_main_quit();
  }
  return true;  // the window goes when Run ends
}

namespace {

void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.displayName.c_str());
    // Patterns are matched by case on Linux; pictures often have upper-case names.
    for (const auto& p : common::split(f.pattern, ";")) {
      gtk_file_filter_add_pattern(filter, p.c_str());
      // The pattern "*.png;*.jpg" thus gives *.png, *.PNG, *.jpg and *.JPG.
      gtk_file_filter_add_pattern(filter, upperCased(p).c_str());
    }
    // The chooser takes over the new filter's floating reference, so nothing is freed here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Runs the dialog and frees it: the chosen path, "" when cancelled.
std::string runChooser(GtkFileChooserNative* dialog) {
  std::string path;
  // Runs a loop of its own until the dialog closes, so the page is still served and new jobs still
  // run. The jobs left in the batch this one came from wait until then.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return path;
}

}  // namespace

// Holds the calling thread until the user has answered, so it must not be called on the loop's
// thread. Cancelling is a success with an empty path.
common::Result<std::string> GtkShell::OpenFileDialog(const OpenFileOptions& o) {
  return onLoop<std::string>([this, o]() -> common::Result<std::string> {
    // Jobs still run while Run shuts down; a dialog opened then would hold up the end of the
    // program.
    if (loopEnded_) return common::fail("the window has closed");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(o.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    addFilters(GTK_FILE_CHOOSER(dialog), o.filters);
    return runChooser(dialog);
  });
}

common::Result<std::string> GtkShell::SaveFileDialog(const SaveFileOptions& o) {
  return onLoop<std::string>([this, o]() -> common::Result<std::string> {
    if (loopEnded_) return common::fail("the window has closed");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(o.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    // GTK asks before an existing file is chosen, so the path returned has the user's consent to
    // overwrite.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!o.defaultName.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), o.defaultName.c_str());
    addFilters(GTK_FILE_CHOOSER(dialog), o.filters);
    return runChooser(dialog);
  });
}

// The calling thread becomes GTK's thread until this returns.
common::Status GtkShell::Run() {
  std::unique_ptr<InstanceLock> instance;
  // Done before GTK starts, so a second copy needs no display. An error fails Run and a null lock
  // means the arguments were handed over; otherwise this copy keeps the lock until Run returns,
  // after the window is gone.
  if (!opts_.singleInstanceId.empty()) {
    auto lock =
        acquireInstance(opts_.singleInstanceId, opts_.args, [this](std::vector<std::string> args, std::string cwd) {
          if (opts_.hooks.secondInstance) opts_.hooks.secondInstance(std::move(args), std::move(cwd));
        });
    if (!lock) return common::fail(common::Error("single instance: " + lock.error().message(), lock.error()));
    if (!*lock) return {};  // handed to the running copy
    instance = std::move(*lock);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return common::fail("cannot open the display; is a desktop session (or Xvfb) running?");
  }
  build();
  {
    // build has already asked for the page, but its messages are delivered only when the loop
    // runs, so the bridge is there in time.
    auto bridge = std::make_shared<Bridge>(
        opts_.call, [this](std::string_view name, const json& args) { return shellCall(name, args); },
        [this](std::string message) { toPage(std::move(message)); });
    std::lock_guard lock(bridgeMu_);
    bridge_ = std::move(bridge);
  }
  if (!opts_.startHidden) Show();

  std::jthread startup;
  // A thread of its own lets the hook use calls that wait for the loop, such as the file dialogs;
  // on this thread they would wait for themselves.
  if (opts_.hooks.startup) startup = std::jthread([this] { opts_.hooks.startup(); });
  gtk_main();
  loopEnded_ = true;

  // Start-up first: shut-down expects what it opened. Work it left for the
  // loop still runs here.
  while (startup.joinable()) {
    drainNow();
    if (g_main_context_iteration(nullptr, FALSE)) continue;
    startup.join();
  }
  // The queue is still open here, so what this hook posts is run by the drain below.
  if (opts_.hooks.shutdown) opts_.hooks.shutdown();
  std::shared_ptr<Bridge> bridge;
  {
    std::lock_guard lock(bridgeMu_);
    // From here Emit and onPageMessage find no bridge, while the local pointer keeps it alive
    // until the queue is closed and drained.
    bridge = std::move(bridge_);
  }
  {
    std::lock_guard lock(queueMu_);
    // Closing before the last drain leaves no gap: a job is either in the queue and runs now, or
    // is refused. A call waiting in onLoop gets its answer either way, which it needs in order to
    // finish when the bridge goes.
    accepting_ = false;
  }
  drainNow();
  // Calls still running finish; their replies have no page to go to.
  bridge.reset();
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
  // Handles what is still pending, such as an idle source whose jobs drainNow has already run.
  // That source holds a bare pointer to the shell, so it must go while the shell still lives.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return {};
}

// Only stores the options; GTK is not touched before Run.
common::Result<std::shared_ptr<Shell>> makeDesktopShell(WindowOptions opts) {
  return std::shared_ptr<Shell>(std::make_shared<GtkShell>(std::move(opts)));
}

}  // namespace corvane::shell
