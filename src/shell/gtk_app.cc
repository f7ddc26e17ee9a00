/*
 * Runs the launcher's window on GTK and WebKitGTK and connects its page to native code.
 * `run_application` starts GTK, has the web context, view and window built in that order, queues
 * the start-up hook and blocks in the main loop. Page commands arrive as script messages, are
 * checked for origin and permission, and go to the framework's own commands or to the launcher's
 * handler; replies return through the UI thread. Events may come from other threads, so they are
 * queued under a mutex and evaluated later in the view. Destroying the window clears the pointers
 * to it and ends the loop.
 */
#include "shell/gtk_app.h"

#include <glob.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/builtin.h"
#include "shell/assets.h"
#include "shell/bridge_script.h"
#include "shell/extra_trust.h"
#include "shell/task_runner.h"

namespace veltrin::shell {
namespace {

constexpr char kScheme[] = "app";
// Asset requests, navigation, script injection and command calls are all compared with this
// origin, so it must keep matching `kScheme`. The comparisons add a `/`, so that a longer host
// name that merely begins with `localhost` does not match.
constexpr char kOrigin[] = "app://localhost";

Error gtk_error(const char* what) { return make_error(std::string(what) + ": no window"); }

// Window "main" as a GtkWindow; UI thread only. `window_` becomes null once it is destroyed.
class GtkWindowOps : public Window {
 public:
  explicit GtkWindowOps(GtkWindow* window) : window_(window) {}
  // Called by the window's destroy handler. From then on the operations return an error instead of
  // touching a destroyed widget.
  void forget() { window_ = nullptr; }
  bool alive() const { return window_ != nullptr; }

  Status start_dragging() override {
    if (!window_) return gtk_error("start_dragging");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (pointer == nullptr) return make_error("start_dragging: no pointer");
    // The call brings no coordinates, so the pointer's present screen position is read from the
    // seat. The 1 passed below is the primary mouse button, the one the bridge script's drag
    // region reacts to.
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return ok_status();
  }
  Status close() override {
    if (!window_) return gtk_error("close");
    gtk_window_close(window_);
    return ok_status();
  }
  Status minimize() override {
    if (!window_) return gtk_error("minimize");
    gtk_window_iconify(window_);
    return ok_status();
  }
  Result<bool> is_maximized() override {
    if (!window_) return gtk_error("is_maximized");
    return static_cast<bool>(gtk_window_is_maximized(window_));
  }
  Status maximize() override {
    if (!window_) return gtk_error("maximize");
    gtk_window_maximize(window_);
    return ok_status();
  }
  Status unmaximize() override {
    if (!window_) return gtk_error("unmaximize");
    gtk_window_unmaximize(window_);
    return ok_status();
  }
  Result<std::optional<Monitor>> current_monitor() override {
    if (!window_) return gtk_error("current_monitor");
    // A GtkWindow has a GdkWindow only after it is realised, so a call made too early ends in an
    // error rather than a null pointer passed to GDK.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return make_error("current_monitor: window not realised");
    return describe(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    if (!window_) return gtk_error("primary_monitor");
    return describe(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window_))));
  }
  Result<PhysicalSize> inner_size() override {
    if (!window_) return gtk_error("inner_size");
    int w = 0, h = 0;
    // GTK answers in logical pixels, and the scale factor turns them into physical ones: 1000 by
    // 600 at scale 2 gives 2000 by 1200. After a resize this can still be the old size until the
    // window system has carried it out.
    gtk_window_get_size(window_, &w, &h);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{static_cast<uint32_t>(w * scale), static_cast<uint32_t>(h * scale)};
  }
  Status set_min_size(double width, double height) override {
    if (!window_) return gtk_error("set_min_size");
    // These hints replace the minimum set when the window was made. Fractions are cut off, not
    // rounded: 860.7 becomes 860.
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(width);
    hints.min_height = static_cast<int>(height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    return ok_status();
  }
  Status set_size(double width, double height) override {
    if (!window_) return gtk_error("set_size");
    // The size is remembered because the resize takes effect later, while `center` may be called
    // straight after this and has to work with the new size.
    requested_w_ = static_cast<int>(width);
    requested_h_ = static_cast<int>(height);
    gtk_window_resize(window_, requested_w_, requested_h_);
    return ok_status();
  }
  Status center() override {
    if (!window_) return gtk_error("center");
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return make_error("center: window not realised");
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (monitor == nullptr) return make_error("center: no monitor");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // The last requested size is preferred, since GTK may still report the old one just after a
    // resize. Before the first `set_size` both values are 0 and the current size is read instead.
    // On a monitor that starts at x 0 and is 1920 wide, a window 1000 wide goes to x = (1920 -
    // 1000) / 2 = 460. A window wider than the monitor gets a negative offset and sticks out
    // equally on both sides.
    int w = requested_w_, h = requested_h_;
    if (w <= 0 || h <= 0) gtk_window_get_size(window_, &w, &h);
    gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return ok_status();
  }

 private:
  // GDK measures monitors in logical pixels, so the size is multiplied by the whole-number scale
  // factor: 1920 by 1080 at scale 2 is reported as 3840 by 2160. A null monitor gives nullopt,
  // which the callers return as a success without a value, not as an error.
  static std::optional<Monitor> describe(GdkMonitor* monitor) {
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor{static_cast<uint32_t>(area.width * scale),
                   static_cast<uint32_t>(area.height * scale), static_cast<double>(scale)};
  }

  GtkWindow* window_;
  // Last size given to `set_size`, in logical pixels; 0 means none yet and makes `center` ask GTK.
  int requested_w_ = 0;
  int requested_h_ = 0;
};

// Runs `fn` on the UI thread (at once when called there) and waits for it.
template <typename T>
T on_ui_thread(std::function<T()> fn) {
  // A caller inside the loop owns the default context and runs `fn` directly; queueing the job and
  // then waiting would block the very loop that has to run it. Another thread waits until the loop
  // reaches the job, so it must not hold a lock that the UI thread may need.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  };
  auto job = std::make_unique<Job>(Job{std::move(fn), {}});
  // The future has to be taken before the job is released: the callback deletes the job, possibly
  // before this thread gets to `get`.
  auto result = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        const std::unique_ptr<Job> j(static_cast<Job*>(data));
        // `set_value` needs a value, so `T` cannot be void; a caller without a result returns a
        // dummy int, as `make_reply` does.
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job.release());
  return result.get();
}

// The launcher's dark look for the GTK widgets it shows besides the page: the page's confirmation
// dialog and the list box's pop-up menu (the system theme would draw both light).
constexpr char kDarkLook[] = R"CSS(
#veltrin-dialog, #veltrin-dialog box, #veltrin-dialog .dialog-action-area {
  background-color: #10192c; background-image: none; color: #e7eefc;
}
#veltrin-dialog .dialog-action-area { margin: 0 18px 18px 18px; }
#veltrin-dialog .dialog-action-area button { margin-left: 10px; }
#veltrin-dialog label { color: #e7eefc; }
#veltrin-dialog button {
  background-color: #17233c; background-image: none; color: #e7eefc; text-shadow: none;
  border: 1px solid #31466f; border-radius: 4px; box-shadow: none; padding: 6px 18px;
}
#veltrin-dialog button:hover { background-color: #1d2c4a; }
#veltrin-dialog button:focus { border-color: #f4c14e; }
#veltrin-dialog button label { color: inherit; }
#veltrin-dialog button.suggested-action {
  background-image: linear-gradient(to bottom, #ffe27a, #e2b340); color: #1c1504;
  border-color: #e2b340;
}
#veltrin-dialog button.suggested-action label { color: #1c1504; }
menu, .menu {
  background-color: #070b14; color: #e7eefc; border: 1px solid #243352;
}
menu menuitem { color: #e7eefc; padding: 4px 12px; }
menu menuitem:hover { background-color: #121c31; color: #f4c14e; }
menu menuitem label { color: inherit; }
)CSS";

// Two style sheets with different reach. The background rule is attached to this window's own
// style context and so leaves other windows alone, while `kDarkLook` applies to the whole screen,
// because dialogs and pop-up menus are windows of their own. The first three bytes of `rgb` are
// written as hex pairs: 16, 25, 44 becomes #10192c. An alpha byte after them is not read.
void install_dark_look(GtkWidget* window, const uint8_t* rgb) {
  char frame[96];
  std::snprintf(frame, sizeof frame, "window { background-color: #%02x%02x%02x; }", rgb[0], rgb[1],
                rgb[2]);
  GtkCssProvider* own = gtk_css_provider_new();
  gtk_css_provider_load_from_data(own, frame, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(own),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the provider stays in use after ours is dropped.
  g_object_unref(own);
  GtkCssProvider* look = gtk_css_provider_new();
  gtk_css_provider_load_from_data(look, kDarkLook, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(look),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(look);
}

// The page's confirmation and alert dialogs, shown by us rather than by WebKit: WebKit's own
// carries the page's address as its title and English buttons. The answer goes back to WebKit
// when the player closes the dialog; the page's script waits until then.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer title) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves the other kinds, such as text prompts, to WebKit's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  GtkWindow* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  GtkWidget* box = gtk_dialog_new();
  gtk_widget_set_name(box, "veltrin-dialog");
  gtk_window_set_title(GTK_WINDOW(box), static_cast<const char*>(title));
  gtk_window_set_transient_for(GTK_WINDOW(box), parent);
  gtk_window_set_modal(GTK_WINDOW(box), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
  // An alert leaves nothing to refuse, so it gets the OK button alone.
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    gtk_dialog_add_button(GTK_DIALOG(box), "Отмена", GTK_RESPONSE_CANCEL);
  }
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(box), "ОК", GTK_RESPONSE_OK);
  gtk_style_context_add_class(gtk_widget_get_style_context(ok), "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* text = gtk_label_new(webkit_script_dialog_get_message(dialog));
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  g_object_set(text, "margin", 18, nullptr);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(box))), text);
  // Holding a reference is what lets the answer come after this handler has returned: WebKit then
  // waits for `webkit_script_dialog_close`. The response handler below drops the reference.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(
      box, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        auto* pending = static_cast<WebKitScriptDialog*>(data);
        // The answer may be set on a confirmation only, and must be set before the dialog is
        // closed. Escape or the window's close button arrives as a different response than OK and
        // therefore counts as a refusal.
        if (webkit_script_dialog_get_dialog_type(pending) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
          webkit_script_dialog_confirm_set_confirmed(pending, response == GTK_RESPONSE_OK);
        }
        webkit_script_dialog_close(pending);
        webkit_script_dialog_unref(pending);
        // GTK leaves a dialog open after its response, so it has to be destroyed here.
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      dialog);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(ok);
  return TRUE;
}

// True when the machine has a GPU render node; without one WebKit's GL compositor would run on
// a software GL, which costs more memory and CPU than WebKit's own software rendering.
bool has_gpu() {
  // Zeroed so that `globfree` has a valid structure to work on even when nothing matches.
  glob_t found{};
  bool any = glob("/dev/dri/renderD*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

// Holds the window's native state and the queue of events for the page. GTK and WebKit callbacks
// receive it as a raw pointer, so it must outlive the main loop; `run_application` sees to that by
// keeping a shared pointer until `gtk_main` has returned.
class GtkApp : public App {
 public:
  GtkApp(const AppContext& context, InvokeHandler handler)
      : context_(context), handler_(std::move(handler)) {}

  // --- AppHandle, any thread
  void emit(const std::string& event, const json& payload) override {
    // Builds a script that calls `_dispatch("name",payload)`. Dumping the name as JSON quotes and
    // escapes it, so it arrives as one script string. Invalid UTF-8 is replaced, since the dump
    // would throw on it otherwise. The leading test makes the script do nothing in a page without
    // the bridge.
    std::string script = "window.__VELTRIN__&&window.__VELTRIN__._dispatch(" +
                         json(event).dump(-1, ' ', false, json::error_handler_t::replace) + "," +
                         payload.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
    std::lock_guard lock(events_mu_);
    pending_events_.push_back(std::move(script));
    // One idle callback empties the whole queue, so another is added only after `drain_events` has
    // cleared the flag. Queue and flag change together under the mutex; an event pushed during a
    // drain therefore either joins the batch being taken or schedules a new callback, and none is
    // left behind.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    // The default priority puts the callback ahead of ordinary idle work, so a busy loop does not
    // hold events back for long.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_events, this, nullptr);
  }
  bool minimize_main_window() override {
    // `get_window` and the window operations belong to the UI thread, so both run inside the job.
    // A worker gets the result after it has been carried out there.
    return on_ui_thread<bool>([this] {
      Window* w = get_window(context_.window.label);
      return w != nullptr && w->minimize().ok();
    });
  }

  // --- App
  Window* get_window(const std::string& label) override {
    // Null covers three cases: another label, a window not yet made and a window already
    // destroyed. A pointer that is returned still belongs to the app.
    if (label != context_.window.label || !window_ops_ || !window_ops_->alive()) return nullptr;
    return window_ops_.get();
  }
  void spawn(std::function<void()> task) override { run_task_detached(std::move(task)); }

  // --- set-up, UI thread
  bool create_window(const std::shared_ptr<GtkApp>& self);
  void run_setup(const SetupHook& setup, const std::shared_ptr<GtkApp>& self) { setup(self); }

 private:
  static gboolean drain_events(gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    std::deque<std::string> batch;
    {
      // The lock is held just long enough to swap the queue out. Running the scripts afterwards
      // means that a thread calling `emit` does not wait for WebKit.
      std::lock_guard lock(app->events_mu_);
      batch.swap(app->pending_events_);
      app->drain_scheduled_ = false;
    }
    // Without a view, before it is made or after its window is gone, the batch is dropped and not
    // kept for later.
    if (app->view_ == nullptr) return G_SOURCE_REMOVE;
    for (const auto& script : batch) {
      webkit_web_view_evaluate_javascript(app->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_command(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer);
  // A resource WebKit refused for its certificate: when the built-in CA file vouches for it
  // (extra_trust.h), WebKit accepts that certificate for that host from then on, so the page's
  // next load (the skin look-up retries) succeeds.
  static void on_tls_failure(WebKitWebResource* resource, GTlsCertificate* certificate,
                             GTlsCertificateFlags, gpointer data);
  void handle_command(const std::string& command, const json& args,
                      const std::function<void(bool, std::string)>& reply,
                      const std::shared_ptr<GtkApp>& self);
  // Framework commands; answers false when the command is not one of ours.
  bool framework_command(const std::string& command, const json& args,
                         const std::function<void(bool, std::string)>& reply);
  // The parts of window "main", in the order `create_window` makes them.
  WebKitWebContext* make_web_context(bool lean);
  WebKitUserContentManager* make_content_manager();
  void make_view(WebKitWebContext* web_context, WebKitUserContentManager* content, bool lean);
  GtkWidget* make_main_window();

  // The app's own copy. Pointers into its strings, such as the dialog title given to WebKit, stay
  // valid as long as the app lives, provided that the strings are not changed.
  AppContext context_;
  InvokeHandler handler_;
  std::unique_ptr<GtkWindowOps> window_ops_;
  // Owned by the window it is placed in. The destroy handler sets it to null, so callbacks that
  // may run later test it first.
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<ExtraTrust> trust_;
  // Weak, because a shared pointer to itself would keep the app alive for good. `on_command` locks
  // it to give the launcher's handler an `AppPtr`.
  std::weak_ptr<GtkApp> self_;
  // Guards `pending_events_` and `drain_scheduled_`, which `emit` may touch from any thread.
  std::mutex events_mu_;
  std::deque<std::string> pending_events_;
  bool drain_scheduled_ = false;
  // Ids start at 1 and are not reused, so a late `unlisten` cannot hit a newer listener. Touched
  // by command calls on the UI thread only, hence no lock.
  int64_t next_listener_id_ = 1;
};

void GtkApp::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  // The handler is called for the whole scheme, whatever the host, so the origin is checked before
  // the path is looked up. A foreign host, an unknown path and an asset that does not decompress
  // all end in the same not-found error.
  if (uri != nullptr && std::string_view(uri).starts_with(std::string(kOrigin) + "/") &&
      path != nullptr) {
    asset = find_asset(app->context_.assets, path);
  }
  std::optional<std::string> bytes = asset ? decompress_asset(*asset) : std::nullopt;
  if (!bytes) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes stay in their string until GLib lets go of them.
  std::string* owned = std::make_unique<std::string>(std::move(*bytes)).release();
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { const std::unique_ptr<std::string> gone(static_cast<std::string*>(p)); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  std::string type = asset_content_type(path);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // A content security policy governs a document, so it is sent with HTML and left out for
  // scripts, styles and images.
  if (type == "text/html") {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                app->context_.content_security_policy.c_str());
    // The charset is given here because the plain type set above has none.
    soup_message_headers_append(headers, "Content-Type", "text/html; charset=utf-8");
    // The response takes ownership of `headers`, which is why they are not freed below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds the stream and the stream holds the bytes, so our three references can go
  // at once although WebKit may read the body later.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// Settles a page call on the UI thread, from any thread.
std::function<void(bool, std::string)> make_reply(JSCValue* message,
                                                  WebKitScriptMessageReply* reply) {
  struct Pending {
    JSCContext* context;
    WebKitScriptMessageReply* reply;
  };
  // The script context and the reply object are kept alive past the message callback, since a
  // worker may answer much later. The shared pointer makes the returned function copyable, but the
  // two references are dropped by hand when the reply is sent. The function must therefore be
  // called exactly once: a second call would use released objects, and no call at all would leak
  // them and leave the page's promise pending.
  auto pending =
      std::make_shared<Pending>(Pending{JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                        webkit_script_message_reply_ref(reply)});
  return [pending](bool ok, const std::string& text) {
    // `text` is pasted in as it stands, so it must already be valid JSON. A successful `true`
    // becomes {"ok":true,"value":true}, which the bridge script parses and resolves with true; the
    // other form makes it throw the `error` value.
    std::string envelope =
        std::string(ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + text + "}";
    // The script objects belong to the UI thread. A worker that replies waits here until the page
    // has been given its answer.
    on_ui_thread<int>([pending, envelope] {
      JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      return 0;
    });
  };
}

gboolean GtkApp::on_command(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  // Made before the message is examined, so that a malformed call can be answered too. Each path
  // below either settles the call or passes `settle` on.
  auto settle = make_reply(message, reply);
  char* text = jsc_value_to_json(message, 0);
  std::optional<json> call = text ? parse_json(text) : std::nullopt;
  g_free(text);
  auto command = call ? get_string(*call, "cmd") : std::nullopt;
  if (!command) {
    settle(false, json("malformed command call").dump());
    return TRUE;
  }
  // A call without arguments gets an empty object, the same default the bridge script fills in.
  json args = call->contains("args") ? (*call)["args"] : json::object();
  app->handle_command(*command, args, settle, app->self_.lock());
  return TRUE;
}

void GtkApp::handle_command(const std::string& command, const json& args,
                            const std::function<void(bool, std::string)>& reply,
                            const std::shared_ptr<GtkApp>& self) {
  // Only the embedded page may call anything; a page from elsewhere is refused outright.
  const char* uri = webkit_web_view_get_uri(view_);
  bool local = uri != nullptr && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
  bool framework = command.starts_with("plugin:");
  // The allow-list is consulted for framework commands alone; a launcher command is refused here
  // just for the page it comes from. Both refusals use the same text, so the page cannot tell
  // which test failed.
  if (!local || (framework && !context_.allowed_commands.contains(command))) {
    reply(false, json(acl_refusal_text(command)).dump());
    return;
  }
  if (framework) {
    if (!framework_command(command, args, reply)) {
      reply(false, json(unknown_command_text(command)).dump());
    }
    return;
  }
  InvokeCall call{command, args, self, reply};
  // The call holds a copy of `reply`, so the original can still be used after the move. A handler
  // that returns true takes on the duty to reply, now or later from a worker. One that returns
  // false must not have replied, or the call would be settled twice.
  if (!handler_(std::move(call))) reply(false, json(unknown_command_text(command)).dump());
}

// True means that the call has been answered, with a value or with an error. False means that
// nothing has been sent, so the caller can still reply that the command is unknown.
bool GtkApp::framework_command(const std::string& command, const json& args,
                               const std::function<void(bool, std::string)>& reply) {
  auto answer = [&](const json& v) { reply(true, v.dump()); };
  // Operations without a result resolve the promise with null; a failure rejects it with the
  // error's message.
  auto window_op = [&](Status s) {
    if (s.ok()) {
      answer(nullptr);
    } else {
      reply(false, json(s.error().message).dump());
    }
  };
  // May be null once the window is destroyed. The event and app commands do not need it, and a
  // single test further down covers the window commands.
  Window* w = get_window(context_.window.label);
  if (command == "plugin:event|listen") {
    // No listener table is kept on this side. The page's script stores the handler under this id
    // and picks out events by name, so `unlisten` has nothing to undo here.
    answer(next_listener_id_++);
  } else if (command == "plugin:event|unlisten") {
    answer(nullptr);
  } else if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
    auto event = get_string(args, "event");
    if (!event) {
      reply(false, json("command " + command + ": missing required argument event").dump());
      return true;
    }
    // Goes through the same queue as native events, so the listeners run later, from the loop, and
    // the answer to this call is sent first. A missing payload reaches them as null.
    emit(*event, args.contains("payload") ? args["payload"] : json(nullptr));
    answer(nullptr);
  } else if (command == "plugin:app|name") {
    answer(context_.identity.product_name);
  } else if (command == "plugin:app|version") {
    answer(context_.identity.version);
  } else if (command == "plugin:app|identifier") {
    answer(context_.identity.identifier);
    // Commands of no known family and unknown window commands both fall through to the caller.
    // NOLINTNEXTLINE(bugprone-branch-clone)
  } else if (!command.starts_with("plugin:window|")) {
    return false;
  } else if (w == nullptr) {
    reply(false, json("window not found").dump());
  } else if (command == "plugin:window|minimize") {
    window_op(w->minimize());
  } else if (command == "plugin:window|close") {
    window_op(w->close());
  } else if (command == "plugin:window|start_dragging") {
    window_op(w->start_dragging());
  } else if (command == "plugin:window|toggle_maximize" ||
             command == "plugin:window|internal_toggle_maximize") {
    auto maximized = w->is_maximized();
    // The state is asked for each time because the user can also maximise the window through the
    // desktop. If the query fails, the window is maximised.
    window_op(maximized.ok() && *maximized ? w->unmaximize() : w->maximize());
  } else if (command == "plugin:window|is_maximized") {
    auto maximized = w->is_maximized();
    if (maximized.ok()) {
      answer(*maximized);
    } else {
      reply(false, json(maximized.error().message).dump());
    }
  } else if (command == "plugin:window|set_focus") {
    // `view_` is valid here: the destroy handler clears it together with the window, and `w` has
    // already been tested.
    gtk_window_present(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_))));
    answer(nullptr);
  } else if (command == "plugin:window|title") {
    answer(context_.window.title);
  } else {
    return false;
  }
  return true;
}

gboolean GtkApp::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
  // Links and scripts that ask for a new window are ignored, which keeps the page in this one.
  // TRUE tells WebKit that the decision has been made.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Navigation stays within the embedded origin, so the page cannot be replaced by a remote one.
    // A request without an address is refused as well.
    if (uri == nullptr || !std::string_view(uri).starts_with(std::string(kOrigin) + "/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // What is left, such as decisions about responses, gets WebKit's default treatment.
  return FALSE;
}

void GtkApp::on_tls_failure(WebKitWebResource* resource, GTlsCertificate* certificate,
                            GTlsCertificateFlags, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  // A load can still fail while the window is being taken down, when there is no view left to ask
  // for its context.
  if (app->view_ == nullptr) return;
  GUri* uri = g_uri_parse(webkit_web_resource_get_uri(resource), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return;
  const char* host = g_uri_get_host(uri);
  // GLib gives -1 when the address names no port; the https default 443 is then used for the
  // check.
  int port = g_uri_get_port(uri);
  if (g_strcmp0(g_uri_get_scheme(uri), "https") == 0 && host != nullptr &&
      app->trust_->vouches(certificate, host, port > 0 ? port : 443)) {
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(app->view_),
                                                      certificate, host);
  }
  g_uri_unref(uri);
}

#ifdef VELTRIN_TEST_HOOKS
// Test builds only: VELTRIN_TEST_SCRIPT names a script run in the page after it has loaded; it
// reports through the message handler "veltrinTest", whose messages go to stdout as lines
// "VELTRIN-TEST <json>".
//
// With the debug switch VELTRIN_DEBUG=1 (not empty, not "0"), test builds also write the page's
// console messages to stdout and say when the page has shown itself with its first launcher
// state: one line
// "VELTRIN-PAINTED {"state":true}" once the page has dropped its "loading" class and applied a
// state, and two frames have been drawn since (the demo's screenshot and the start-up benchmark
// wait for it); {"state":false} when the page shows itself but no state follows within 20 s.
constexpr char kPaintReporter[] = R"JS((function () {
  var root = document.documentElement;
  var shownAt = 0;
  function hasState() {
    return typeof STATE === 'object' && STATE !== null && STATE.ok === true;
  }
  function report(state) {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        window.webkit.messageHandlers.veltrinPainted.postMessage({ state: state });
      });
    });
  }
  (function poll() {
    if (!root.classList.contains('loading')) {
      if (hasState()) return report(true);
      shownAt = shownAt || Date.now();
      if (Date.now() - shownAt > 20000) return report(false);
    }
    setTimeout(poll, 20);
  })();
})();
)JS";

// The script posts one message per loaded page and then stops polling. Its 20 s limit counts from
// the first poll that finds the "loading" class gone, not from the start of the load.
void add_paint_reporter(WebKitUserContentManager* content, const char* const* allow) {
  WebKitUserScript* script =
      webkit_user_script_new(kPaintReporter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "veltrinPainted");
  g_signal_connect(
      content, "script-message-received::veltrinPainted",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        char* j = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
        // `std::endl` flushes, so a program reading through a pipe sees the line at once.
        std::cout << "VELTRIN-PAINTED " << (j ? j : "null") << std::endl;
        g_free(j);
      }),
      nullptr);
}

// The debug switch: the page's console and the paint line reach the terminal only when asked for.
bool debug_output() {
  const char* v = std::getenv("VELTRIN_DEBUG");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

void add_test_hooks(WebKitUserContentManager* content, const char* const* allow) {
  if (debug_output()) add_paint_reporter(content, allow);
  const char* path = std::getenv("VELTRIN_TEST_SCRIPT");
  if (path == nullptr) return;
  // A file that cannot be opened leaves `text` empty, and an empty script is injected.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Document end comes after the document start at which the bridge is injected, so the test
  // script can use `window.__VELTRIN__` straight away.
  WebKitUserScript* script =
      webkit_user_script_new(text.str().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "veltrinTest");
  g_signal_connect(
      content, "script-message-received::veltrinTest",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* j = jsc_value_to_json(value, 0);
        std::cout << "VELTRIN-TEST " << (j ? j : "null") << std::endl;
        g_free(j);
      }),
      nullptr);
}
#endif

// WebKit's context: its data below the launcher's webview folder, the "app" scheme serving the
// embedded front end. `lean`: one local page, so no page cache and a small memory cache.
WebKitWebContext* GtkApp::make_web_context(bool lean) {
  std::string base = "webview";
  // When the variable is unset or empty, the data goes into `webview` below the current directory.
  if (const char* folder = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); folder && *folder) {
    base = folder;
  }
  std::string data_folder = base + "/data";
  std::string cache_folder = base + "/cache";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                      "base-cache-directory", cache_folder.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  if (lean) webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to be done before the first load, since the main page itself comes through this scheme.
  // `this` is passed without a reference.
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, this, nullptr);
  // Without this WebKit would not treat `app` pages as coming from a secure scheme, which matters
  // for its mixed-content rules.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context), kScheme);
  return web_context;
}

// The bridge script, injected into our own pages only, and the handler of its commands.
WebKitUserContentManager* GtkApp::make_content_manager() {
  const std::string allow_pattern = std::string(kOrigin) + "/*";
  // WebKit expects a list ended by a null pointer. The entry points into `allow_pattern`, which
  // therefore has to live until the scripts below are created.
  const char* allow[] = {allow_pattern.c_str(), nullptr};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Limited to the top frame, so a frame embedded in the page gets no bridge object of its own.
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The null world is the page's normal script world, where the bridge runs as well. The name
  // registered here, the signal detail below and the handler the script looks up must all be the
  // same, or calls would not arrive.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kBridgeHandlerName, nullptr);
  g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
      G_CALLBACK(on_command), this);
#ifdef VELTRIN_TEST_HOOKS
  add_test_hooks(content, allow);
#endif
  return content;
}

// The web view over `web_context` and `content` (both handed over): its settings, background,
// navigation policy, extra certificate trust and the page's dialogs.
void GtkApp::make_view(WebKitWebContext* web_context, WebKitUserContentManager* content,
                       bool lean) {
  // Both objects can be given to a view only while it is constructed. The new view has a floating
  // reference, which the window takes over when `make_main_window` adds it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, nullptr));
  // The view now has references of its own, so those handed over by the caller are dropped.
  g_object_unref(content);
  g_object_unref(web_context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  if (lean && !has_gpu()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
#ifdef VELTRIN_TEST_HOOKS
  if (debug_output()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  const auto& w = context_.window;
  // GDK wants each channel from 0 to 1, so bytes are divided by 255.0: 51 becomes 0.2 and 255
  // becomes 1. The colour shows wherever the page has not painted yet.
  GdkRGBA background{w.background_rgba[0] / 255.0, w.background_rgba[1] / 255.0,
                     w.background_rgba[2] / 255.0, w.background_rgba[3] / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  trust_ = std::make_unique<ExtraTrust>(builtin().ca_file);
  // The signals are connected only when the CA file was loaded, so without one there is no extra
  // work for each resource. Certificate failures are reported by the single resource, which is why
  // a handler is attached to each as its load starts.
  if (trust_->active()) {
    g_signal_connect(
        view_, "resource-load-started",
        G_CALLBACK(
            +[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer app) {
              g_signal_connect(resource, "failed-with-tls-errors", G_CALLBACK(on_tls_failure), app);
            }),
        this);
  }
  // The signal stores the bare pointer. It stays valid because the title lives in the app's own
  // context, and the handler only reads it, so the cast changes nothing.
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog),
                   const_cast<char*>(w.title.c_str()));
}

// Window "main" around the view: title, size, look, icon; closing it ends the event loop.
GtkWidget* GtkApp::make_main_window() {
  const auto& w = context_.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
  install_dark_look(window, w.background_rgba);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The icon is optional: when the lookup, the decompression or the PNG decoding fails, the window
  // is built without it.
  if (const Asset* icon = find_asset(context_.assets, context_.icon_path)) {
    if (auto png = decompress_asset(*icon)) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                  nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // Read after a successful close, since only then is the image known to be complete. The
        // pixbuf belongs to the loader; the window takes its own reference, so the loader can be
        // released next.
        gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader));
      }
      g_object_unref(loader);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  window_ops_ = std::make_unique<GtkWindowOps>(GTK_WINDOW(window));
  // `window_ops_` is emptied but not deleted, so a `Window` pointer still held elsewhere gives
  // errors instead of dangling. The pointers are cleared before the quit request because the loop
  // finishes its current round, in which other callbacks may still run.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer owner) {
                     auto* app = static_cast<GtkApp*>(owner);
                     app->window_ops_->forget();
                     app->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  return window;
}

bool GtkApp::create_window(const std::shared_ptr<GtkApp>& self) {
  // Set before a page can load, because the first command call already needs it.
  self_ = self;
  bool lean = true;
#ifdef VELTRIN_TEST_HOOKS
  // The window benchmark compares against WebKit's defaults.
  lean = std::getenv("VELTRIN_TEST_WEBKIT_DEFAULTS") == nullptr;
#endif
  WebKitWebContext* web_context = make_web_context(lean);
  make_view(web_context, make_content_manager(), lean);
  // Showing the window also realises it, which `current_monitor` and `center` need before they can
  // work.
  gtk_widget_show_all(make_main_window());
  // The load comes last, when the scheme handler, the bridge and the view's signals are in place.
  // `page` has to begin with a `/`: it is joined directly to the origin, and the origin checks
  // expect a slash there.
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + context_.window.page).c_str());
  return true;
}

}  // namespace

// Returns 0 once the loop has ended and 101 when the start fails. It must be called on the thread
// that is to be the UI thread, and blocks it until the window is destroyed.
int run_application(const AppContext& context, SetupHook setup, InvokeHandler handler) {
#ifdef VELTRIN_TEST_HOOKS
  // Test builds only: VELTRIN_TEST_BUILTIN names a JSON object of built-in settings that replace
  // the configured ones (names as in docs/builtin-settings.md), read before any other thread
  // starts, so a window test can point the launcher at its own loopback web service.
  if (const char* file = std::getenv("VELTRIN_TEST_BUILTIN"); file != nullptr && *file) {
    // The last argument turns parse exceptions off, so malformed text is passed on as a discarded
    // JSON value.
    std::ifstream in(file);
    const Status set = override_builtin_for_tests(json::parse(in, nullptr, false));
    if (!set) {
      std::fprintf(stderr, "VELTRIN_TEST_BUILTIN %s: %s\n", file, set.error().message.c_str());
      return 101;
    }
  }
#endif
  // Must come before GTK starts, because the backend is chosen then. X11 is tried first and others
  // after it; `center` depends on this, as Wayland does not let a program position its own
  // windows.
  gdk_set_allowed_backends("x11,*");
  GError* error = nullptr;
  // Unlike `gtk_init`, this returns on failure instead of ending the process, which leaves room
  // for the message below.
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    // A start that fails says why, under the product's name, on standard error.
    std::fprintf(stderr, "%s: %s\n", context.identity.product_name.c_str(),
                 error != nullptr && error->message != nullptr ? error->message
                                                               : "the window system cannot start");
    if (error != nullptr) g_error_free(error);
    return 101;
  }
  // Set before the window is made, because GTK takes the window's class name from the program
  // name.
  g_set_prgname("veltrin");
  g_set_application_name(context.identity.product_name.c_str());
  auto app = std::make_shared<GtkApp>(context, std::move(handler));
  if (!app->create_window(app)) {
    std::fprintf(stderr, "%s: window \"%s\" could not be created\n",
                 context.identity.product_name.c_str(), context.window.label.c_str());
    return 101;
  }
  // The start-up hook runs once the loop is running and window "main" exists.
  struct Start {
    // A shared pointer, so the app stays alive until the hook has run.
    std::shared_ptr<GtkApp> app;
    SetupHook setup;
  };
  // Queued here and run when the loop starts, ahead of ordinary idle work. The source owns the
  // `Start` object: its destroy function deletes it after the one run, or when the source is
  // removed without having run.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        start->app->run_setup(start->setup, start->app);
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Start>(Start{app, std::move(setup)}).release(),
      [](gpointer data) { const std::unique_ptr<Start> gone(static_cast<Start*>(data)); });
  // Blocks until the window's destroy handler asks the loop to quit. `app` stays in scope
  // throughout, which keeps the raw pointers held by the callbacks valid.
  gtk_main();
  return 0;
}

}  // namespace veltrin::shell
