/*
 * Runs the shell's `App` on GTK and WebKitGTK: one window whose web view shows the application's
 * page, with native menus and dialogs around it. `start` settles which instance owns the
 * application and builds the window, then `loop` runs the GLib main loop until `quit_loop`. The
 * page calls in through three URI schemes, for its own files, commands and asset files; command
 * answers from workers and scripts for the page go through the main queue, so that WebKit is used
 * on the main thread. `Impl` holds the widgets and is the `self` of the signal handlers, so it
 * must outlive the window.
 */
#include "platform/shell/gtk/gtk_app.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "base/hash.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "platform/arguments/argument_values.h"
#include "platform/shell/dropped_files.h"
#include "platform/shell/glib_wake.h"
#include "platform/shell/headless.h"
#include "platform/shell/ipc_http.h"
#include "platform/shell/shim.h"
#include "platform/shell/soup_headers.h"
#include "platform/shell/window_state.h"

namespace quorvel::shell {
namespace {

// The origin of the application's own page. The scheme handlers, the navigation policy and the
// CORS headers compare with or send this same text, so it must agree with the "quorvel" scheme
// registered in `build_window`.
constexpr std::string_view kAppOrigin = "quorvel://localhost";

// A missing header and a null header list both give an empty string, so callers cannot tell an
// absent header from an empty one.
std::string header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

// Finishes a scheme request with a whole body.
// Answers with `length` bytes of `stream` (taking a reference of its own).
void finish_with_stream(WebKitURISchemeRequest* request, int status, const std::string& mime,
                        GInputStream* stream, std::uint64_t length,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  // The response holds its own reference to the stream, so the caller still drops the one it made.
  // The length is told up front because a stream does not know its own size.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(out, name.c_str(), value.c_str());
  // The response takes over the header list, which is why `out` is not released here while
  // `response` is.
  webkit_uri_scheme_response_set_http_headers(response, out);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& mime,
            const std::string& body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // The bytes are copied out of `body`, because WebKit reads the stream after this function has
  // returned and the caller's string may be gone by then.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(request, status, mime, stream, body.size(), headers);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The web view reads the stream off the main loop. A whole file is read
// from its descriptor as it goes; a part (at most a media player's chunk)
// is read here, since the stream has no end of its own before the file's.
void finish_with_file(WebKitURISchemeRequest* request, int status, const std::string& mime,
                      const FilePart& part,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  // Whole means that the part starts at 0 and is as long as the file is now. For a file of 1000
  // bytes, offset 0 with length 1000 is streamed, while offset 0 with length 500 is read into
  // memory.
  struct stat info {};
  const bool whole = part.offset == 0 && ::fstat(part.file->get(), &info) == 0 &&
                     static_cast<std::uint64_t>(info.st_size) == part.length;
  // The stream closes the descriptor it is given, so it gets a duplicate and `part.file` keeps its
  // own. A duplicate shares the file position with the original, so this way relies on that
  // position still being at the start. When duplicating fails, the part is read into memory
  // instead.
  const int copy = whole ? ::fcntl(part.file->get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (copy < 0) {
    std::string bytes(part.length, '\0');
    std::uint64_t done = 0;
    // One read may give less than was asked for, so the loop goes on from `done`. A piece of 0
    // bytes before the end means that the file has become shorter; it counts as a failure, since
    // otherwise the loop would not end.
    while (done < part.length) {
      auto got = read_file_piece(part, done, bytes.data() + done, part.length - done);
      if (!got || *got == 0) {
        finish(request, 500, "text/plain; charset=utf-8", "The file cannot be read.", headers);
        return;
      }
      done += *got;
    }
    finish(request, status, mime, bytes, headers);
    return;
  }
  // TRUE hands the duplicate to the stream, which closes it when it is done.
  GInputStream* stream = g_unix_input_stream_new(copy, TRUE);
  finish_with_stream(request, status, mime, stream, part.length, headers);
  g_object_unref(stream);
}

// Page and commands have different schemes, so the web view treats a command call as cross-origin.
// Without the allowed origin the page could not read the answer, and without the exposed header
// its script would not see "x-qv-error".
std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
          {"Access-Control-Allow-Methods", "POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "*"},
          {"Access-Control-Expose-Headers", "x-qv-error"}};
}

// A failed command is marked by the "x-qv-error" header beside its status, so the page can tell an
// error text from a result. Refusals made in `on_ipc_scheme` take this way too and carry the same
// CORS headers.
void finish_answer(WebKitURISchemeRequest* request, const HttpAnswer& answer) {
  auto headers = cors_headers();
  if (answer.error) headers.emplace_back("x-qv-error", "1");
  finish(request, answer.status, answer.content_type, answer.body, headers);
}

// Reads the body to its end on the calling thread, in pieces of at most 16384 bytes: 40000 bytes
// need at least three reads. A request without a body gives an empty string.
std::string read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (!stream) return body;
  char chunk[16384];
  while (true) {
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
    if (n <= 0) break;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

// The schemes that may be handed to the user's own applications. The comparison is by exact
// lower-case prefix; passing it is not enough, as `on_decide_policy` also asks
// `opener_url_allowed`.
bool is_opener_scheme(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.starts_with(scheme)) return true;
  }
  return false;
}

bool inside_app(std::string_view uri) {
  return uri == kAppOrigin || uri.starts_with(std::string(kAppOrigin) + "/") ||
         uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace

// The GTK side of `GtkApp`. Its address is given to signal handlers, scheme handlers and queued
// scripts as a plain pointer, so the object must not move and must be destroyed after the last of
// them can run.
struct GtkApp::Impl {
  class Host;
  class Sink;

  // The wake source goes on the default main context (null), the one that `loop` runs. Members are
  // initialised in the order they are declared, so `opener` is ready when the default file manager
  // is built from it; keep `opener` declared before `file_manager`.
  Impl(GtkApp* owner, GtkDesktop desktop)
      : app(owner),
        wake(nullptr, [owner] { owner->drain_main_queue(); }),
        opener(desktop.opener ? std::move(desktop.opener) : desktop::system_opener()),
        file_manager(desktop.file_manager ? std::move(desktop.file_manager)
                                          : desktop::session_file_manager(opener)) {}

  // The window goes first, since destroying it takes the web view down while the context and the
  // application still exist. Each pointer may be null, because `start` can end before
  // `build_window` has run.
  ~Impl() {
    if (window) gtk_widget_destroy(window);
    if (context) g_object_unref(context);
    if (application) g_object_unref(application);
    if (loop) g_main_loop_unref(loop);
  }

  // Gives true when the window is built, false when another instance was activated instead and
  // this process has nothing to run, and an error when there is no display.
  Result<bool> start();
  void build_window();
  // Tells the app when the window has become hidden from the user or seen again. It uses `host`,
  // so it may run only after `build_window` has set it.
  void refresh_occlusion();
  // Opens `uri` on a worker; a failure is logged.
  void open_in_background(std::string uri);

  // The page's road in: the three schemes.
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  // Answers a command call. The answer may come long after this returns, from any thread.
  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
  // Serves files inside the asset scope, whole or by range.
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
  // Decides where a navigation goes: it stays in the view, goes to the user's own application, or
  // is dropped.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint,
                                    GtkSelectionData* data, guint, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self);
  static gboolean on_map_change(GtkWidget*, GdkEvent*, gpointer self);
  static void on_activate(GApplication*, gpointer self);

  // Runs a script without waiting for it; its result and its errors are not collected. Before the
  // view exists the script is dropped, not kept for later.
  void eval(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  GtkApp* app;
  // Lets any thread ask for the main queue to be drained. It is destroyed with `Impl`, which comes
  // before the `App` part of the owner whose queue it drains.
  GlibWake wake;
  // Null until `GtkApp::loop` makes it.
  GMainLoop* loop = nullptr;
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* header_bar = nullptr;
  WebKitWebContext* context = nullptr;
  // Owned by the window that contains it, so it is not released separately.
  WebKitWebView* view = nullptr;
  std::shared_ptr<Host> host;
  // The page's state as commands see it. Its current document changes at each committed load,
  // which is how late channel messages are recognised.
  std::shared_ptr<PageContext> page;
  // Made in `build_window`, before the drag signals that use it are connected.
  std::unique_ptr<DroppedFiles> dropped_files;
  // Borrowed: the window holds the reference once `build_window` has added the group, so this
  // pointer is good for as long as the window is.
  GtkAccelGroup* accelerators = nullptr;
  std::shared_ptr<desktop::Opener> opener;
  std::shared_ptr<desktop::FileManager> file_manager;
  // Kept from window-state events; `snapshot` and `occluded` read it.
  bool iconified = false;
  // True only while other windows cover this one completely, as the last visibility event told.
  bool obscured = false;
  // The state last reported. It starts empty, so the first event reports whatever the state is
  // then.
  std::optional<bool> last_occluded;
  // The setting found before the first `set_theme`, kept so that the page can return to it after
  // choosing a theme.
  std::optional<gboolean> system_prefers_dark;
  // Stored by `quit_loop` and returned by `loop`.
  int exit_code = 0;
};

// The window as the rest of the shell sees it. It goes straight to GTK, so its methods belong on
// the main thread. It borrows `Impl`, which is why `~GtkApp` removes it from the app before `Impl`
// goes.
class GtkApp::Impl::Host : public WindowHost {
 public:
  Host(Impl* impl, std::string label) : impl_(impl), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  GtkWindow* window() const { return GTK_WINDOW(impl_->window); }

  Result<void> show() override {
    gtk_widget_show(impl_->window);
    return ok();
  }
  Result<void> hide() override {
    gtk_widget_hide(impl_->window);
    return ok();
  }
  Result<void> minimize() override {
    gtk_window_iconify(window());
    return ok();
  }
  Result<void> unminimize() override {
    gtk_window_deiconify(window());
    return ok();
  }
  Result<void> set_focus() override {
    gtk_window_present(window());
    return ok();
  }
  Result<void> toggle_maximize() override {
    if (gtk_window_is_maximized(window())) {
      gtk_window_unmaximize(window());
    } else {
      gtk_window_maximize(window());
    }
    return ok();
  }
  // Hands the move to the window manager, as if the title bar had been gripped with button 1 at
  // the present pointer position. The manager then follows the pointer by itself, so no later
  // calls are needed.
  Result<void> start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window(), 1, x, y, GDK_CURRENT_TIME);
    return ok();
  }
  // With the system preferring light, "dark" sets the preference to TRUE and a later call without
  // a theme sets it back to FALSE. A given theme other than "dark" counts as light.
  Result<void> set_theme(std::optional<std::string> theme) override {
    GtkSettings* settings = gtk_settings_get_default();
    // Read once, before the first change. Read again later, it would give the value this method
    // had set itself, and the system's choice would be lost.
    if (!impl_->system_prefers_dark) {
      gboolean dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      impl_->system_prefers_dark = dark;
    }
    gboolean dark = theme ? *theme == "dark" : *impl_->system_prefers_dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    return ok();
  }
  Result<void> set_fullscreen(bool fullscreen) override {
    if (fullscreen) {
      gtk_window_fullscreen(window());
    } else {
      gtk_window_unfullscreen(window());
    }
    return ok();
  }
  // Reads the state afresh from GTK, except for `minimized`, which comes from the last
  // window-state event.
  WindowSnapshot snapshot() override {
    WindowSnapshot s;
    GtkWindow* w = window();
    s.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    s.visible = gtk_widget_get_visible(impl_->window);
    s.minimized = impl_->iconified;
    s.maximized = gtk_window_is_maximized(w);
    s.focused = gtk_window_is_active(w);
    // Null until the window is realized. Then `fullscreen` is false, the outer size stays equal to
    // the inner size and no monitor is set.
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    s.fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    s.decorated = gtk_window_get_decorated(w);
    s.resizable = gtk_window_get_resizable(w);
    gtk_window_get_position(w, &s.x, &s.y);
    gtk_window_get_size(w, &s.width, &s.height);
    s.inner_x = s.x;
    s.inner_y = s.y;
    s.outer_width = s.width;
    s.outer_height = s.height;
    // The frame extents include what the window manager draws around the window, so they replace
    // the size copied above when they can be had.
    if (gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      s.outer_width = frame.width;
      s.outer_height = frame.height;
    }
    s.scale_factor = gtk_widget_get_scale_factor(impl_->window);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    s.theme = dark ? "dark" : "light";
    if (gdk)
      s.monitor = monitor(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
    return s;
  }
  // One reason is enough: not mapped, minimized or fully covered. It always has an answer here, so
  // the optional is never empty.
  std::optional<bool> occluded() override {
    return !gtk_widget_get_mapped(impl_->window) || impl_->iconified || impl_->obscured;
  }
  // There may be no primary monitor, as on displays that do not mark one; the caller then gets
  // none and not a guess.
  std::optional<Monitor> primary_monitor() override {
    GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!primary) return std::nullopt;
    return monitor(primary);
  }
  std::vector<Monitor> monitors() override {
    std::vector<Monitor> all;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (auto m = monitor(gdk_display_get_monitor(display, i))) all.push_back(*m);
    }
    return all;
  }
  std::optional<std::pair<double, double>> cursor_position() override {
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::pair<double, double>(x, y);
  }

 private:
  // Turns GDK's description into the shell's. A null monitor gives none, so callers can pass a
  // lookup's result unchecked, and a monitor without a model name gets an empty one.
  static std::optional<Monitor> monitor(GdkMonitor* m) {
    if (!m) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(m, &area);
    const char* model = gdk_monitor_get_model(m);
    return Monitor{
        model ? model : "", area.x,      area.y,
        area.width,         area.height, static_cast<double>(gdk_monitor_get_scale_factor(m))};
  }
  Impl* impl_;
  std::string label_;
};

// Scripts into the page, on the main loop, in the order sent.
class GtkApp::Impl::Sink : public PageSink {
 public:
  explicit Sink(Impl* impl) : impl_(impl) {}
  // The name is dumped as JSON, which quotes and escapes it for the script; the payload is put in
  // as it stands and so must be JSON already. Event "tick" with payload 5 becomes a call of
  // event("tick",5). The leading test makes the script do nothing in a document where the page's
  // bridge object is missing.
  void send_event(std::string event, std::string payload_json) override {
    post(fmt::format("window.__QV__&&window.__QV__.event({},{});", Json(event).dump(),
                     payload_json));
  }
  // The document number goes with the message because channel numbers are checked together with
  // it: a message meant for the document before a reload must not reach the new one.
  void send_channel(std::uint64_t document, std::uint32_t channel, std::string json_text) override {
    post(fmt::format("window.__QV__&&window.__QV__.channel({},{});", channel, json_text), document,
         channel);
  }
  // The bytes travel as base64 text, since a script is text and arbitrary bytes could not stand in
  // it. The text needs no escaping between the quotes.
  void send_channel_bytes(std::uint64_t document, std::uint32_t channel,
                          std::string bytes) override {
    post(fmt::format("window.__QV__&&window.__QV__.channelBytes({},\"{}\");", channel,
                     hash::base64_encode(bytes)),
         document, channel);
  }
  void eval(std::string script) override { post(std::move(script)); }

 private:
  // Queues the script from whatever thread the sender is on. Document 0 marks scripts tied to no
  // channel, such as events and plain evaluation, and they skip the channel check. The queued
  // closure holds `Impl` as a plain pointer and not this sink, so it must not run once `Impl` is
  // gone.
  void post(std::string script, std::uint64_t document = 0, std::uint32_t channel = 0) {
    Impl* impl = impl_;
    // The check happens when the closure runs and not when it is queued, because the page may load
    // a new document or close the channel in between.
    impl_->app->run_on_main([impl, script = std::move(script), document, channel] {
      // A channel message is dropped once its document or channel is gone.
      if (document != 0 && !impl->page->channel_open(document, channel)) return;
      impl->eval(script);
    });
  }
  Impl* impl_;
};

Result<bool> GtkApp::Impl::start() {
  // Has to succeed before any other GTK call; the plain `gtk_init` would end the process where
  // this one returns false.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(
        "No display is available for the window; run quorvel --browser to use a browser instead.");
  }
  // Unique over the session bus when there is one; a second launch then
  // activates this instance. Without a bus every launch stands alone.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Set but empty counts as no bus.
  bool unique = bus && *bus;
  std::string id = app->settings().info.identifier;
  application =
      gtk_application_new(unique ? id.c_str() : nullptr,
                          unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  // Registering decides which instance is the first, so it must come before the remote check. When
  // it fails, the application is replaced by a non-unique one and this launch carries on alone, so
  // the user still gets a window.
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    log::warn(log::kAppLogTarget, "[shell] running without the session bus: {}",
              error ? error->message : "unknown error");
    g_clear_error(&error);
    g_object_unref(application);
    application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(application), nullptr, nullptr);
  }
  // Another instance already owns the name. Activating reaches that one, whose `on_activate` may
  // bring its window back, and false tells the caller that no window was built here.
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    g_application_activate(G_APPLICATION(application));
    return false;
  }
  // Connected before the main loop runs, so an activation from a later launch is not missed. The
  // handler uses `window`, which is built next, before any event is handled.
  g_signal_connect(application, "activate", G_CALLBACK(&Impl::on_activate), this);
  build_window();
  return true;
}

// The work area of the monitor under the kept window's centre, else of the
// primary monitor (or the first, where none is marked primary).
static WorkArea work_area_for(const std::optional<SavedWindowState>& saved) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (saved) {
    // The centre stands for the window: with x 100 and width 1000 the point asked for is at 100 +
    // 1000 / 2 = 600. A window lying across two monitors thus belongs to the one that has its
    // middle.
    monitor = gdk_display_get_monitor_at_point(display, saved->x + saved->width / 2,
                                               saved->y + saved->height / 2);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  // Without any monitor there is nothing to measure, so the caller gets a default `WorkArea`.
  if (!monitor) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

// Builds the window from the outside in: frame and header bar, size and place, web context and
// view, then signals, and last the host and the page. The loading of the page and the showing come
// at the end, when what their handlers use is in place.
void GtkApp::Impl::build_window() {
  const WindowSettings& settings = app->settings().window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The extra reference keeps the widget's memory in being while `Impl` holds the pointer.
  g_object_ref_sink(window);
  gtk_application_add_window(application, GTK_WINDOW(window));
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  GdkScreen* screen = gtk_widget_get_screen(window);
  // Transparency needs both a visual with an alpha channel and a compositor; without either the
  // window stays opaque. The visual must be chosen before the window is realized, so this cannot
  // move below the showing.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
      rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  // The overlay title bar becomes a header bar with the window's title. The
  // button position and the "sidebar" material have no Linux meaning.
  header_bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_bar), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(header_bar), settings.title.c_str());
  gtk_window_set_titlebar(GTK_WINDOW(window), header_bar);
  // The size, position and maximized flag of the last run, when kept, fitted
  // to the monitor the window opens on.
  std::optional<SavedWindowState> saved;
  if (auto dir = app->paths().config_dir()) saved = load_window_state(*dir, "main");
  // Used when nothing was kept: the size from the settings, and a position of 0, 0 that counts as
  // unset, since `fit_to_work_area` is told whether a saved state exists.
  SavedWindowState placed{0, 0, settings.width, settings.height, false};
  if (saved) placed = *saved;
  // The default size is the content's; the header bar comes on top of it.
  WorkArea area = work_area_for(saved);
  int bar_height = 0;
  // The bar is shown before it is measured because GTK gives a hidden widget a preferred height of
  // 0. With a work area 1040 high and a bar of 46, the content is fitted into 994.
  gtk_widget_show_all(header_bar);
  gtk_widget_get_preferred_height(header_bar, nullptr, &bar_height);
  area.height -= bar_height;
  placed =
      fit_to_work_area(placed, saved.has_value(), area, settings.min_width, settings.min_height);
  gtk_window_set_default_size(GTK_WINDOW(window), placed.width, placed.height);
  gtk_window_move(GTK_WINDOW(window), placed.x, placed.y);
  // The size and position are set first even for a maximized window, so that it has somewhere to
  // return to when the user restores it.
  if (placed.maximized) gtk_window_maximize(GTK_WINDOW(window));
  // The window takes a reference of its own when the group is added, so the one made here is
  // dropped at once. `apply_menu` adds the shortcuts later.
  accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
  g_object_unref(accelerators);

  // The schemes are registered before the view is created and loads its first address; otherwise
  // the entry page itself could not be served.
  context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "quorvel", &Impl::on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", &Impl::on_ipc_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", &Impl::on_asset_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the schemes as secure, as https is, so that the page is not held to have insecure
  // content and keeps the features the web view allows only in secure contexts.
  for (const char* scheme : {"quorvel", "ipc", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  }
  // The page fetches from these two as another origin, so they must take part in CORS. "quorvel"
  // is the page's own origin and needs no such mark.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string shim = shim_script("webkit");
  // Injected at the start of the document, so the shim is there before the page's own scripts run.
  // Frames inside the page do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The context and the content manager can be given only at construction, hence `g_object_new`
  // with properties in place of a simple constructor and setters.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web_settings, developer_tools_allowed());
  // A transparent page background lets the window's own transparency show wherever the page paints
  // nothing.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  // The minimum size is the content's: the header bar and the frame come on top.
  gtk_widget_set_size_request(GTK_WIDGET(view), settings.min_width, settings.min_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
  // Both run before the web view's own handlers, so the page's drop finds
  // the dropped files readable.
  dropped_files = std::make_unique<DroppedFiles>(app->asset_scope());
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
  // GTK windows do not ask for visibility events by default; without this mask `on_visibility`
  // would not be called and a covered window would pass for a visible one.
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(&Impl::on_visibility), this);
  g_signal_connect(window, "map-event", G_CALLBACK(&Impl::on_map_change), this);
  g_signal_connect(window, "unmap-event", G_CALLBACK(&Impl::on_map_change), this);

  // The host is set before the window is shown because the map, state and visibility handlers
  // reach it through `refresh_occlusion`.
  host = std::make_shared<Host>(this, settings.label);
  app->add_window(host);
  page =
      std::make_shared<PageContext>(settings.label, settings.label, std::make_shared<Sink>(this));
  // The page is known to the app before the load begins: `on_load_changed` and the first command
  // calls use it.
  app->add_page(page);
  std::string entry = fmt::format("{}/{}", kAppOrigin, settings.entry);
  webkit_web_view_load_uri(view, entry.c_str());
  gtk_widget_show_all(window);
}

// For links the user followed, where no page call waits for the answer. The worker has its own
// share of the opener and its own copy of the address, so it does not touch `Impl`.
void GtkApp::Impl::open_in_background(std::string uri) {
  app->spawn([opener = opener, uri = std::move(uri)] {
    if (auto opened = opener->open_uri(uri); !opened) {
      log::warn(log::kAppLogTarget, "[opener] {}", opened.error().chain());
    }
  });
}

// Several signals can follow one change, such as a state event and an unmap for one minimizing;
// comparing with the last report lets a single notice through. The new value is stored before the
// app is told, so a call back into here finds nothing changed.
void GtkApp::Impl::refresh_occlusion() {
  auto now = host->occluded();
  if (now == last_occluded) return;
  last_occluded = now;
  app->presentation_changed(std::nullopt);
}

void GtkApp::Impl::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  const auto& serve = impl->app->settings().serve_app_asset;
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The scheme alone is not enough: the host must be localhost as well. A shell that was given no
  // asset function answers 404 to everything.
  if (!uri.starts_with(std::string(kAppOrigin) + "/") || !serve) {
    finish(request, 404, "text/plain", "Not found.", {});
    return;
  }
  // An address with an empty path asks for the root, "/".
  AssetResponse answer = serve(path.empty() ? "/" : path);
  finish(request, answer.status, answer.mime, answer.bytes, answer.headers);
}

// The checks run from cheap to costly: the preflight, then method and name, then the caller's
// origin, then the body. The command is invoked only when they have passed. The paths that return
// early finish the request on the spot, and the last one leaves that to the `Reply`.
void GtkApp::Impl::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  std::string method = webkit_uri_scheme_request_get_http_method(request)
                           ? webkit_uri_scheme_request_get_http_method(request)
                           : "GET";
  // The web view asks this before the real call and sends no command with it, so the permission
  // headers are the whole answer. The origin is checked on the POST that follows.
  if (method == "OPTIONS") {
    finish(request, 204, "text/plain", "", cors_headers());
    return;
  }
  // Only the application's own page in the main web view may call (the
  // origin of a page elsewhere, a frame of another origin or a followed
  // link differs).
  bool own_page = header(headers, "Origin") == kAppOrigin &&
                  webkit_uri_scheme_request_get_web_view(request) == impl->view;
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The leading slash is cut off: "/greet" is looked up as "greet". An empty path is passed as it
  // is, since cutting one character from it would throw.
  auto name = command_from_path(path.empty() ? "" : std::string_view(path).substr(1));
  if (method != "POST" || !name) {
    finish_answer(request,
                  http_refusal(405, "Commands are POST requests to ipc://localhost/<name>."));
    return;
  }
  // This comes after the name is known, so that both the log and the refusal can say which command
  // was meant.
  if (!own_page) {
    log::warn(log::kAppLogTarget, "[ipc] refused {} from {}", *name, header(headers, "Origin"));
    finish_answer(request, http_refusal(403, not_allowed_text(*name)));
    return;
  }
  auto all = lower_case_headers(headers);
  // The body is read only now, so refused calls cost no reading. How it is decoded depends on its
  // content type and on the headers, whose names are lower case in `all`.
  auto payload = payload_from_body(header(headers, "Content-Type"), read_body(request), all);
  if (!payload) {
    finish_answer(request, http_refusal(400, payload.error().text()));
    return;
  }
  // WebKit's reference lasts only for this call, while the answer may come later. The extra one
  // taken here is given back by the deleter of `held`, once the last copy of the reply's closure
  // is gone.
  g_object_ref(request);
  GtkApp* owner = impl->app;
  auto held = std::shared_ptr<WebKitURISchemeRequest>(
      request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  // Commands may answer from a worker, but a request must be finished on the main thread. There
  // the answer is sent directly; from elsewhere it is queued, and the queued closure shares `held`
  // so that the request lives until then.
  Reply reply(*name, [owner, held](ReplyValue value) {
    HttpAnswer answer = http_answer(std::move(value));
    if (owner->on_main_thread()) {
      finish_answer(held.get(), answer);
    } else {
      owner->run_on_main([held, answer = std::move(answer)] { finish_answer(held.get(), answer); });
    }
  });
  impl->app->invoke(InvokeRequest{*name, std::move(*payload), std::move(reply), impl->page,
                                  impl->app->settings().window.label, true, call_headers(all)});
}

void GtkApp::Impl::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  std::string range = header(headers, "Range");
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty Range header is passed as none, which asks for the whole file.
  auto answer =
      serve_asset_file(impl->app->asset_scope(), path,
                       range.empty() ? std::nullopt : std::optional<std::string_view>(range));
  const AssetResponse& head = answer.response;
  auto all = head.headers;
  // The page has another origin than the asset scheme, so without this header its scripts could
  // not read the file's contents.
  all.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  // With a file, the response holds just status, type and headers and the bytes come from the file
  // part. Without one, the response brings its own body.
  if (answer.file) {
    finish_with_file(request, head.status, head.mime, *answer.file, all);
    return;
  }
  finish(request, head.status, head.mime, head.bytes, all);
}

// The web view asks for a drag's data as soon as it is over the window; its
// files become readable to the page only at the drop.
void GtkApp::Impl::on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint,
                                         GtkSelectionData* data, guint, guint, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  std::vector<std::string> offered;
  // GTK gives null when the data holds no addresses, such as dragged text. The empty list is still
  // passed on, so that files held from before do not stay for this drag.
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) offered.emplace_back(*uri);
    // Frees the array and its strings, which were copied into `offered` before.
    g_strfreev(uris);
  }
  impl->dropped_files->offered(drag, offered);
}

gboolean GtkApp::Impl::on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint,
                                    gpointer self) {
  // The files are let in here, or when their data arrives if it is not there yet.
  static_cast<Impl*>(self)->dropped_files->dropped(drag);
  return FALSE;  // the web view's handler delivers the drop to the page
}

gboolean GtkApp::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // Other decisions, such as how to treat a response, are left to the web view's default by
  // returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation in this view may stay. A request for a new window is not opened here, even
  // for an address of the application, since the shell shows its page in one window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && inside_app(uri)) return FALSE;
  // The decision is taken before anything is handed on, so the page stays where it is whether or
  // not the address is opened elsewhere.
  webkit_policy_decision_ignore(decision);
  // A link the user followed goes to the user's own application.
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const auto& allowed = impl->app->settings().opener_url_allowed;
  // All four must hold: a real click, a known scheme, a predicate that is set, and its consent.
  // The predicate is tested before it is called because an empty function would throw. A script
  // that navigates by itself fails at the first and is only logged.
  if (clicked && is_opener_scheme(uri) && allowed && allowed(uri)) {
    impl->open_in_background(uri);
  } else {
    log::info(log::kAppLogTarget, "[shell] blocked navigation to {}", uri);
  }
  // TRUE says that the decision was made here; the default handler would otherwise take it again.
  return TRUE;
}

void GtkApp::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: the old one's channels and resources are gone.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(self)->page->new_document();
}

// Both ways return TRUE, which keeps GTK from destroying the window. `close_requested` giving
// false means that the app dealt with the request itself, and no exit is asked for.
gboolean GtkApp::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  Window window(impl->app, impl->host);
  if (!impl->app->close_requested(window)) return TRUE;
  impl->app->request_exit(0);
  return TRUE;  // the window stays until the exit handler ends the process
}

gboolean GtkApp::Impl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // The new state is taken whole and not as a difference, so a missed event cannot leave the flag
  // wrong for long.
  impl->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  impl->refresh_occlusion();
  return FALSE;
}

gboolean GtkApp::Impl::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  // A window that is partly covered still counts as seen.
  impl->obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  impl->refresh_occlusion();
  return FALSE;
}

// Serves both mapping and unmapping: `occluded` asks GTK for the present state, so the kind of
// event does not matter.
gboolean GtkApp::Impl::on_map_change(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Impl*>(self)->refresh_occlusion();
  return FALSE;
}

void GtkApp::Impl::on_activate(GApplication*, gpointer self) {
  // A second launch: bring the hidden window back through the run event.
  auto* impl = static_cast<Impl*>(self);
  // A window that is minimized or behind others is still visible to GTK, so only a hidden one
  // leads to `reopen`.
  if (!gtk_widget_get_visible(impl->window)) impl->app->reopen();
}

// `Impl` is handed `this` while the object is still being built; its constructor only stores the
// pointer and makes no call through it.
GtkApp::GtkApp(ShellSettings settings, GtkDesktop desktop)
    : App(std::move(settings)), impl_(std::make_unique<Impl>(this, std::move(desktop))) {}

// The order matters. Workers are joined first because their replies may still post to the main
// queue; then the queue is closed, since its closures hold `Impl` as a plain pointer. The page and
// the window leave the app before `Impl`, to which their sink and host point, is destroyed.
GtkApp::~GtkApp() {
  join_workers();
  close_main_queue();
  if (impl_->page) remove_page(impl_->page);
  if (impl_->host) remove_window(impl_->host);
  impl_.reset();
}

Result<bool> GtkApp::start() { return impl_->start(); }

// Blocks until `quit_loop` and then gives the code passed to it. `start` must have returned true
// before, as the loop has no window to serve otherwise.
int GtkApp::loop() {
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop);
  return impl_->exit_code;
}

void GtkApp::quit_loop(int code) {
  // Stored before the loop is stopped, since `loop` reads it as soon as it returns.
  impl_->exit_code = code;
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

// Callable from any thread: it only sets the ready time of a GLib source, and the queue is then
// drained on the main loop.
void GtkApp::wake_main() { impl_->wake.wake(); }

namespace {

// The data of one signal or shortcut handler. The closure owns it and frees it through
// `delete_menu_action`, so two closures must not share one.
struct MenuAction {
  GtkApp* app;
  std::string id;
};

// The window and the view are borrowed from `Impl`; the name and version are copies, since the
// menu outlives the call that built it.
struct PredefinedAction {
  GtkWidget* window;
  WebKitWebView* view;
  PredefinedItem item;
  std::string name;
  std::string version;
};

// Null means that the item has no place in a menu here, and `apply_menu` then leaves it out.
const char* predefined_title(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::About:
      return "About";
    case PredefinedItem::Cut:
      return "Cut";
    case PredefinedItem::Copy:
      return "Copy";
    case PredefinedItem::Paste:
      return "Paste";
    case PredefinedItem::SelectAll:
      return "Select All";
    case PredefinedItem::Fullscreen:
      return "Toggle Full Screen";
    case PredefinedItem::Minimize:
      return "Minimize";
    case PredefinedItem::Maximize:
      return "Zoom";
    case PredefinedItem::CloseWindow:
      return "Close Window";
    // Services, Hide, Hide Others and Show All are macOS menus with no Linux meaning.
    case PredefinedItem::Services:
    case PredefinedItem::Hide:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
      return nullptr;
  }
  return nullptr;
}

void run_predefined(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<PredefinedAction*>(data);
  GtkWindow* window = GTK_WINDOW(action->window);
  // Null while the window is not realized. The full-screen toggle then takes the window as not
  // full screen and asks for full screen.
  GdkWindow* gdk = gtk_widget_get_window(action->window);
  switch (action->item) {
    case PredefinedItem::About:
      gtk_show_about_dialog(window, "program-name", action->name.c_str(), "version",
                            action->version.c_str(), nullptr);
      break;
    case PredefinedItem::Cut:
      // Editing commands go through the web view and act on whatever is focused or selected in the
      // page, so the menu needs no knowledge of the page's fields.
      webkit_web_view_execute_editing_command(action->view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PredefinedItem::Copy:
      webkit_web_view_execute_editing_command(action->view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case PredefinedItem::Paste:
      webkit_web_view_execute_editing_command(action->view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PredefinedItem::SelectAll:
      webkit_web_view_execute_editing_command(action->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedItem::Fullscreen:
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      break;
    case PredefinedItem::Minimize:
      gtk_window_iconify(window);
      break;
    case PredefinedItem::Maximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      break;
    case PredefinedItem::CloseWindow: {
      // As the close button: the window-event handler decides (it hides).
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      gboolean handled = FALSE;
      // Goes through the same signal as the close button, so `on_delete` runs with its question to
      // the app. `handled` only receives the result; the window is not destroyed here whatever it
      // says.
      g_signal_emit_by_name(action->window, "delete-event", event, &handled);
      gdk_event_free(event);
      break;
    }
    default:
      break;
  }
}

// Collects the flags into one mask: control with shift gives GDK_CONTROL_MASK | GDK_SHIFT_MASK,
// and no flags give 0. Alt is MOD1 in GDK.
GdkModifierType modifiers(const Accelerator& accelerator) {
  int mods = 0;
  if (accelerator.control) mods |= GDK_CONTROL_MASK;
  if (accelerator.shift) mods |= GDK_SHIFT_MASK;
  if (accelerator.alt) mods |= GDK_MOD1_MASK;
  if (accelerator.super) mods |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(mods);
}

// Called by GLib when the closure goes, with the menu item or with the accelerator group's entry.
void delete_menu_action(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }
void delete_predefined_action(gpointer data, GClosure*) {
  delete static_cast<PredefinedAction*>(data);
}

// Puts a move-only answer on the heap, so that it can travel through a GTK callback as a plain
// pointer. Whoever takes the pointer also has to free it.
struct HeldReply {
  Reply reply;
};

// Turns GTK's response into the word the page expects. Closing the dialog by Escape or by its
// window button gives some other response and so counts as "Cancel", even where only an Ok button
// was shown.
std::string message_answer(int response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return "Ok";
    case GTK_RESPONSE_YES:
      return "Yes";
    case GTK_RESPONSE_NO:
      return "No";
    default:
      return "Cancel";
  }
}

}  // namespace

// Builds the menu as a popup behind a button in the header bar. The header bar and the accelerator
// group come from `build_window`, so `start` must have succeeded first.
void GtkApp::apply_menu(const Menu& menu) {
  GtkWidget* root = gtk_menu_new();
  for (const auto& submenu : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(root), top);
    for (const auto& entry : submenu.items) {
      GtkWidget* item = nullptr;
      if (std::holds_alternative<Separator>(entry)) {
        item = gtk_separator_menu_item_new();
      } else if (const auto* own = std::get_if<OwnItem>(&entry)) {
        item = gtk_menu_item_new_with_label(own->title.c_str());
        // The unary plus turns the lambda into a plain function pointer, the form that G_CALLBACK
        // can cast.
        g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                auto* action = static_cast<MenuAction*>(data);
                                action->app->menu_event(action->id);
                              }),
                              new MenuAction{this, own->id}, &delete_menu_action, GConnectFlags(0));
        // An accelerator text that cannot be parsed leaves the item without one.
        if (auto accelerator = parse_accelerator(own->accelerator)) {
          // GDK answers an unknown key name with VoidSymbol; such an item keeps its title and its
          // click but gets no shortcut.
          guint key = gdk_keyval_from_name(accelerator->key.c_str());
          if (key != GDK_KEY_VoidSymbol && key != 0) {
            // The shortcut has a closure of its own on the window's group, so it works while the
            // menu is closed. Its `MenuAction` is a second one, because each closure deletes its
            // data. TRUE stops the key press from going further to the page.
            GClosure* closure =
                g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                              gpointer data) -> gboolean {
                                 auto* action = static_cast<MenuAction*>(data);
                                 action->app->menu_event(action->id);
                                 return TRUE;
                               }),
                               new MenuAction{this, own->id}, &delete_menu_action);
            gtk_accel_group_connect(impl_->accelerators, key, modifiers(*accelerator),
                                    GTK_ACCEL_VISIBLE, closure);
            // This only draws the shortcut beside the title; the connection above is what makes it
            // work.
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key,
                                      modifiers(*accelerator));
          }
        }
      } else {
        auto predefined = std::get<PredefinedItem>(entry);
        const char* title = predefined_title(predefined);
        // Skips the entry before a widget is made, so nothing is left over and no gap shows in the
        // menu.
        if (!title) continue;
        item = gtk_menu_item_new_with_label(title);
        g_signal_connect_data(item, "activate", G_CALLBACK(&run_predefined),
                              new PredefinedAction{impl_->window, impl_->view, predefined,
                                                   settings().info.name, settings().info.version},
                              &delete_predefined_action, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
    }
  }
  // The popup is not inside the window's widget tree, so showing the window would not show its
  // items.
  gtk_widget_show_all(root);
  GtkWidget* button = gtk_menu_button_new();
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), root);
  gtk_header_bar_pack_end(GTK_HEADER_BAR(impl_->header_bar), button);
  gtk_widget_show_all(button);
}

// Each platform command is one entry of the table: its module, its name
// and the handler that answers `call`.
bool GtkApp::platform_plugin(std::string_view module, std::string_view command, const Json& args,
                             CommandCall& call) {
  using Handler =
      void (*)(GtkApp & app, std::string_view command, const Json& args, CommandCall& call);
  struct Entry {
    std::string_view module;
    std::string_view command;
    Handler handle;
  };
  // "open" and "save": the file chooser, for files or a folder.
  static constexpr Handler file_dialog = [](GtkApp& app, std::string_view command, const Json& args,
                                            CommandCall& call) {
    // Members are read first and checked for errors once, before any widget exists, so a bad
    // argument needs no clean-up.
    command::arg::OptionalMembers read(args, command);
    const bool save = command == "save";
    const bool folder = read.yes_no("directory").value_or(false);
    const std::string title = read.text("title").value_or(save ? "Save" : "Open");
    // Saving names one file, so "multiple" is not even read for it. In the same way a save ignores
    // "directory" when the action is chosen.
    const bool multiple = !save && read.yes_no("multiple").value_or(false);
    const std::optional<std::string> default_path = read.text("defaultPath");
    if (read.error()) {
      call.reply.error(*read.error());
      return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(app.impl_->window),
                                    save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                             : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    if (default_path) {
      const std::string& path = *default_path;
      // Saving suggests only the last part of the path, so "/tmp/notes.txt" proposes "notes.txt"
      // in whichever folder the chooser shows. Opening takes the whole path as the folder to start
      // in.
      if (save) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser),
                                          std::filesystem::path(path).filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), path.c_str());
      }
    }
    // What the user opens becomes readable to the page (previews of
    // attached pictures), the way files the user names are everywhere.
    struct Pending {
      Reply reply;
      bool multiple;
      // Null when saving: a file the user is about to write is not made readable to the page.
      AssetScope* opened_scope;
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* shown, int response, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          // Leaving the chooser without choosing is an answer and not an error: the page gets
          // null.
          if (response != GTK_RESPONSE_ACCEPT) {
            pending->reply.ok(nullptr);
          } else {
            Json chosen = Json::array();
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(shown));
            for (GSList* f = files; f; f = f->next) {
              const char* name = static_cast<char*>(f->data);
              chosen.push_back(name);
              // Done before the reply is given, so the page can load the file as soon as it learns
              // the name.
              if (pending->opened_scope) pending->opened_scope->allow_directory(name, true);
            }
            // The list and the names in it belong to this handler; the names were copied into
            // `chosen` before.
            g_slist_free_full(files, g_free);
            // The shape follows what the page asked for and not how many files were chosen: with
            // "multiple" one file still comes as an array of one, without it as a bare string.
            if (pending->multiple) {
              pending->reply.ok(chosen);
            } else {
              pending->reply.ok(chosen.empty() ? Json(nullptr) : chosen[0]);
            }
          }
          // Drops the reference made at creation, which ends the chooser. It comes last because
          // the handler's data goes with the closure.
          g_object_unref(shown);
        }),
        new Pending{std::move(call.reply), multiple, save ? nullptr : &app.asset_scope()},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    // Returns at once and the answer comes through "response". Waiting here would hold up the main
    // loop, and with it the page.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  };
  static constexpr Entry kCommands[] = {
      {"dialog", "message",
       [](GtkApp& app, std::string_view command, const Json& args, CommandCall& call) {
         // Kinds and button sets that are not known fall back to an information box with an Ok
         // button, the same as when they are left out.
         command::arg::OptionalMembers read(args, command);
         const std::string kind = read.text("kind").value_or("info");
         const std::string buttons = read.text("buttons").value_or("Ok");
         const std::string message = read.text("message").value_or("");
         const std::optional<std::string> title = read.text("title");
         if (read.error()) {
           call.reply.error(*read.error());
           return;
         }
         GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                               : kind == "warning" ? GTK_MESSAGE_WARNING
                                                   : GTK_MESSAGE_INFO;
         GtkButtonsType set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                              : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                    : GTK_BUTTONS_OK;
         // The text is passed as an argument to "%s", since this parameter is a printf format and
         // a "%" in the message would otherwise be read as one.
         GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(app.impl_->window), GTK_DIALOG_MODAL,
                                                    type, set, "%s", message.c_str());
         if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
         g_signal_connect_data(
             dialog, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
               // Answered before the dialog is destroyed, because destroying it frees the
               // `HeldReply` along with the signal's closure.
               static_cast<HeldReply*>(data)->reply.ok(message_answer(response));
               gtk_widget_destroy(GTK_WIDGET(shown));
             }),
             new HeldReply{std::move(call.reply)},
             [](gpointer data, GClosure*) { delete static_cast<HeldReply*>(data); },
             GConnectFlags(0));
         gtk_widget_show(dialog);
       }},
      {"dialog", "open", file_dialog},
      {"dialog", "save", file_dialog},
      {"clipboard-manager", "read_text",
       [](GtkApp&, std::string_view, const Json&, CommandCall& call) {
         // Reading is asynchronous: the text comes from the application that owns the clipboard,
         // and that may take a while.
         GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
         gtk_clipboard_request_text(
             clipboard,
             [](GtkClipboard*, const char* text, gpointer data) {
               // GTK calls this once per request and has no hook for freeing the data, so
               // ownership is taken here and the reply is freed on either way out.
               std::unique_ptr<HeldReply> held(static_cast<HeldReply*>(data));
               if (text) {
                 held->reply.ok(text);
               } else {
                 held->reply.error("The clipboard holds no text.");
               }
             },
             new HeldReply{std::move(call.reply)});
       }},
      {"clipboard-manager", "write_text",
       [](GtkApp&, std::string_view command, const Json& args, CommandCall& call) {
         command::arg::OptionalMembers read(args, command);
         const std::string text = read.text("text").value_or("");
         if (read.error()) {
           call.reply.error(*read.error());
           return;
         }
         // The length is given in bytes, so GTK does not have to look for the end. It copies the
         // text, which may therefore go with this call.
         gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                                static_cast<gint>(text.size()));
         call.reply.ok(nullptr);
       }},
      {"opener", "open_url",
       [](GtkApp& app, std::string_view, const Json& args, CommandCall& call) {
         // The check is handed the reply as well, and nothing more is answered here when it gives
         // no address. Otherwise the reply moves to the worker, which answers once the opener has
         // returned, so a slow opener does not stop the window.
         if (auto url = allowed_open_url(app.settings(), args, call.reply)) {
           app.spawn([opener = app.impl_->opener, url = std::move(*url),
                      reply = std::move(call.reply)]() mutable {
             auto opened = opener->open_uri(url);
             if (opened) {
               reply.ok(nullptr);
             } else {
               reply.error(opened.error().text());
             }
           });
         }
       }},
      {"opener", "reveal_item_in_dir",
       [](GtkApp& app, std::string_view command, const Json& args, CommandCall& call) {
         command::arg::OptionalMembers read(args, command);
         std::string path = read.text("path").value_or("");
         if (read.error()) {
           call.reply.error(*read.error());
           return;
         }
         // A missing path was turned into an empty one above, so both get the same answer, and no
         // worker is started for it.
         if (path.empty()) {
           call.reply.error("command reveal_item_in_dir missing required key path");
           return;
         }
         // The file manager may take up to its time limit to answer: a worker waits.
         app.spawn([files = app.impl_->file_manager, path = std::move(path),
                    reply = std::move(call.reply)]() mutable {
           auto shown = files->show_item(path);
           if (shown) {
             reply.ok(nullptr);
           } else {
             reply.error(shown.error().text());
           }
         });
       }},
      {"webview", "internal_toggle_devtools",
       [](GtkApp& app, std::string_view, const Json&, CommandCall& call) {
         // The same condition as for the developer extras in `build_window`, so the command cannot
         // open what the view was set up without.
         if (!developer_tools_allowed()) {
           call.reply.error(std::string(kDevtoolsUnavailable));
           return;
         }
         WebKitWebInspector* inspector = webkit_web_view_get_inspector(app.impl_->view);
         // The inspector has a web view of its own only while it is open, so this tells which way
         // to toggle.
         if (webkit_web_inspector_get_web_view(inspector)) {
           webkit_web_inspector_close(inspector);
         } else {
           webkit_web_inspector_show(inspector);
         }
         call.reply.ok(nullptr);
       }},
  };
  // The first entry with the same module and name answers. False means that no entry matched and
  // that `call` was left untouched, so the caller can still answer it. After true the reply may
  // have moved into a dialog or a worker and must not be used again.
  for (const Entry& entry : kCommands) {
    if (entry.module == module && entry.command == command) {
      entry.handle(*this, command, args, call);
      return true;
    }
  }
  return false;
}

}  // namespace quorvel::shell
