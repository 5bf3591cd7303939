/*
 * Runs the GTK and WebKit shell: it claims the single instance, builds the windows and their web
 * views, serves their pages over the app scheme and carries messages between pages and program. A
 * page message passes the origin check, then the capability checks, and ends in the command
 * handler, an event or a shell operation; its reply object answers it once. Windows and views
 * belong to the main loop, so work from other threads is posted there, and exit_mutex_ orders the
 * start of the exit against second starts and pending saves. When the shared web process ends, all
 * views are rebuilt together inside the windows that stay.
 */
#include "platform/linux/shell_gtk.h"

#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "core/ids.h"
#include "core/log.h"
#include "platform/autostart.h"
#include "platform/desktop_scan.h"
#include "platform/page_object.h"

namespace tovelin::platform {
namespace gtk {
namespace {

// Body of an async function that receives event and payload as named arguments. It yields false
// when the page has not installed its receiver, so an event sent too early is dropped without a
// script error.
constexpr char kDeliverBody[] =
    "const deliver = window.__TOVELIN_DELIVER__;\n"
    "return typeof deliver === 'function' ? deliver(event, JSON.parse(payload)) : false;";

// Memory handed out by GLib goes back through g_free, so these strings need a deleter of their
// own.
template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

// A view that has no address gives null, which counts as foreign.
bool is_app_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kOrigin); }

Status missing(std::string_view) { return fail(AppError::not_found()); }

// Runs the function but leaves it allocated; GLib calls delete_posted when it drops the source, so
// the function is freed also if it never ran.
void run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
}

gboolean idle_once(gpointer data) {
  run_posted(data);
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Absent, non-numeric and non-finite values all come back as nullopt, so callers can round the
// result after one check.
std::optional<double> number_arg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Entry point of each page message. It wraps WebKit's reply, parses the text and hands it to
// handle_message. FALSE leaves the message unhandled; after TRUE the answer is owed by the reply
// object, possibly much later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const char* uri = webkit_web_view_get_uri(window->view);
  // Judged by the view's current address, before anything of the message is read: a view that
  // shows something other than the app's own pages gets no access to the shell.
  if (!is_app_uri(uri)) {
    log::warn(kTarget, "page_message_refused", {{"window", window->config.label}});
    return FALSE;
  }
  GtkShell* shell = window->shell;
  // The reply may be dropped on a worker thread; WebKit objects are released on the main loop.
  PageReplyPtr page_reply(new PageReply(reply, jsc_value_get_context(value)), [shell](PageReply* p) {
    if (shell->on_main_thread()) {
      delete p;
    } else {
      shell->post_to_main([p] { delete p; });
    }
  });
  BoundedJson parsed;
  // Pages send JSON as a string, which lets the parser bound its depth. A value of another type is
  // marked discarded and refused below as malformed.
  if (jsc_value_is_string(value)) {
    GString_ text(jsc_value_to_string(value));
    parsed = parse_json_bounded(text.get());
  } else {
    parsed.value = Json(Json::value_t::discarded);
  }
  if (parsed.value.is_discarded() || !parsed.value.is_object()) {
    page_reply->reject("malformed shell message");
    return TRUE;
  }
  // A member of the wrong type must not take the program down: the call is refused instead.
  try {
    // The reply is passed as a shared copy, so the catch below can still reject. If the handler
    // had already answered, that second answer is ignored.
    window->shell->handle_message(*window, std::move(parsed.value), parsed.too_deep, page_reply);
  } catch (const std::exception&) {
    page_reply->reject("malformed shell message");
  }
  return TRUE;
}

// Decides where a page may lead. TRUE means the decision was made here; for everything else, app
// addresses and responses included, FALSE leaves WebKit's default in force.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The new window is refused in both branches: even an allowed address goes to the system's
      // handler and not into a view of this program.
      webkit_policy_decision_ignore(decision);
      // A link that asks for a new window is opened by the system, within the opener's scope.
      if (uri != nullptr && window->shell->config().capability.allows_url(uri)) {
        window->shell->open_url(uri, nullptr);
      } else {
        log::warn(kTarget, "new_window_refused", {{"window", window->config.label}});
      }
      return TRUE;
    }
    // Views stay on the app's own pages. Losing this check would let a foreign page load in a
    // window, though its messages would still be refused.
    if (!is_app_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      log::warn(kTarget, "navigation_refused", {{"window", window->config.label}});
      return TRUE;
    }
  }
  return FALSE;
}

// window.open asks for a new view: none is made; within the opener's scope the system opens it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && window->shell->config().capability.allows_url(uri)) {
    window->shell->open_url(uri, nullptr);
  } else {
    log::warn(kTarget, "new_window_refused", {{"window", window->config.label}});
  }
  return nullptr;
}

// The result goes into the log; a reason outside the listed ones is reported as "unknown".
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated_by_api";
  }
  return "unknown";
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Lets a test imitate an end the engine does not report, so that only the watch in
  // look_at_loading can notice it.
  if (window->shell->test_unheard_process_ends) return;
  window->shell->web_process_ended(*window, termination_reason(reason));
}

// Whether a child of this process is a web process that still runs (an ended one runs no
// program, so the scan leaves it out).
bool has_live_child_web_process() {
  // Matching the parent as well as the name keeps the web processes of other WebKit programs out
  // of the count.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto processes =
      make_desktop_scanner(ProcessFields::kNamesAndParents)->running_process_names();
  return std::ranges::any_of(processes, [&](const ProcessInfo& p) {
    return p.parent_pid == self && p.name == "webkitwebprocess";
  });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Set at the end of a load and cleared by build_view; web_process_ended and look_at_loading use
  // it to tell a process lost during loading from one lost later.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(data)->loaded = true;
}

// The view forgets its address when its web process ends; the window keeps it to load it again.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  // A foreign or empty address leaves the last app address in place, so rebuild_views has a page
  // to return to.
  if (is_app_uri(uri)) static_cast<Window*>(data)->address = uri;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->serve(request);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->shell->close_requested(*window);
  return TRUE;  // the shell decides; the default handler would destroy the window
}

// Serves both focus-in and focus-out. The comparison with the stored state keeps repeated signals
// from reaching the page as changes.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  bool focused = event->in != 0;
  if (focused != window->focused) {
    window->focused = focused;
    window->shell->deliver(*window, "shell://focus-changed", Json(focused));
  }
  return FALSE;
}

// Remembers the press that window.startDragging needs later: GTK's move drag takes the button, the
// root coordinates and the event time. Double and triple clicks come as other event types and do
// not overwrite it.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    window->pressed = true;
    window->press_button = event->button;
    window->press_x = static_cast<gint>(event->x_root);
    window->press_y = static_cast<gint>(event->y_root);
    window->press_time = event->time;
  }
  // FALSE passes the press on, so the page still receives it.
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<Window*>(data)->pressed = false;
  return FALSE;
}

// Sets the window's inner size. A window the user may not resize keeps it as its one size, which
// moves within the window's smallest and largest size.
void resize_window(Window& window, int width, int height) {
  GtkWindow* win = GTK_WINDOW(window.window);
  const WindowConfig& c = window.config;
  if (!c.resizable) {
    // The upper bound is raised to the lower one where needed, as std::clamp requires ordered
    // bounds. With a minimum of 200 and a maximum of 600, a request for 900 gives 600; with a
    // maximum of 100, the result is 200.
    const int least_w = std::max(1, c.min_width);
    const int least_h = std::max(1, c.min_height);
    width = std::clamp(width, least_w, std::max(least_w, c.max_width.value_or(G_MAXSHORT)));
    height = std::clamp(height, least_h, std::max(least_h, c.max_height.value_or(G_MAXSHORT)));
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    // The hints move before the resize, because GTK holds the requested size within them and the
    // old pair would pin the window to its old size.
    gtk_window_set_geometry_hints(
        win, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(win, width, height);
}

// The work area of the primary monitor (else the first), where new windows appear.
ScreenArea work_area_of(GtkWindow* win) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  // Without a monitor the area is made as large as can be, so first_placement does not cut the
  // configured size down.
  if (monitor == nullptr) return {0, 0, G_MAXSHORT, G_MAXSHORT};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

}  // namespace

// Takes references to both the reply and its script context, since the answer is often given after
// the signal handler has returned.
PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

// Runs when the last holder lets go, on the main loop thanks to the deleter set in
// on_script_message. The context is released last, as sending still creates a value in it.
PageReply::~PageReply() {
  if (reply_ != nullptr) {
    // Every message is answered; one that nobody answered gets a plain error.
    send(false, Json("the shell gave no answer"));
  }
  g_object_unref(context_);
}

void PageReply::resolve(Json value) { send(true, std::move(value)); }
void PageReply::reject(Json error) { send(false, std::move(error)); }

// The first answer wins: reply_ is cleared once used, and later calls return at once. The page
// receives JSON text, such as {"ok":true,"value":null} for a success without a result, or an
// "error" member after a failure.
void PageReply::send(bool ok, Json value) {
  if (reply_ == nullptr) return;
  Json answer = Json::object();
  answer["ok"] = ok;
  answer[ok ? "value" : "error"] = std::move(value);
  const std::string text = dump_json(answer);
  JSCValue* js = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, js);
  g_object_unref(js);
  webkit_script_message_reply_unref(reply_);
  reply_ = nullptr;
}

// Picks the arguments that begin with one of the schemes. With the scheme "abc", the argument
// "ABC:Item" is kept in its own spelling, while "file.txt" has no colon and is skipped. The
// configured schemes must be in lower case to match.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto colon = a.find(':');
    if (colon == std::string::npos) continue;
    std::string scheme = a.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    for (const auto& s : schemes) {
      if (scheme == s) {
        out.push_back(a);
        // Stops at the first match, so a scheme configured twice does not list the same link
        // twice.
        break;
      }
    }
  }
  return out;
}

// Must run on the thread that will run the GTK loop: that thread's id is stored here and
// on_main_thread relies on it.
GtkShell::GtkShell(ShellConfig config, CommandHandler handler, ShellHooks hooks,
                   std::vector<std::string> args)
    : config_(std::move(config)),
      handler_(std::move(handler)),
      hooks_(std::move(hooks)),
      args_(std::move(args)),
      main_thread_(std::this_thread::get_id()) {}

// Timers go first and the listener next, because their callbacks hold a pointer to this shell. The
// GTK windows are destroyed while the Window records still exist, since the signal handlers point
// at those records.
GtkShell::~GtkShell() {
  if (rebuild_source_ != 0) g_source_remove(rebuild_source_);
  if (watch_source_ != 0) g_source_remove(watch_source_);
  listener_.reset();
  tray_.reset();
  for (auto& w : windows_) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  windows_.clear();
  if (context_ != nullptr) g_object_unref(context_);
  if (notify_ready_) notify_uninit();
}

// Sets up the shell in a fixed order: the web context, its app scheme and the painting mode must
// be in place before the first window, because create_window builds a view and starts loading at
// once.
Status GtkShell::init(std::unique_ptr<InstanceListener> listener) {
  listener_ = std::move(listener);
  auto links = deep_links_in(args_, config_.deep_link_schemes);
  if (!links.empty()) deep_link_ = links;
  register_scheme_handlers();

  // The icon must be exactly 16 by 16 RGBA pixels, 1024 bytes; data of another size is ignored, as
  // the pixbuf call below trusts these dimensions.
  if (!config_.icon_rgba.empty() && config_.icon_rgba.size() == 16 * 16 * 4) {
    GBytes* bytes = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }

  std::filesystem::path data = config_.web_data_dir;
  // Without a configured folder the web data lives under the user's data folder, in a place named
  // after the application id, with separate folders for data and cache.
  if (data.empty()) {
    data = std::filesystem::path(g_get_user_data_dir()) / config_.application_id / "webview";
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (data / "data").c_str(), "base-cache-directory",
      (data / "cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Registered on the context with this shell as data, so requests of all views made from the
  // context arrive in serve.
  webkit_web_context_register_uri_scheme(context_, "app", on_app_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  // Read by build_view, so it is settled before any view exists. Without a usable render node the
  // views paint without hardware acceleration.
  composite_web_views_ = has_render_node();
  log::info(kTarget, "web_view_painting",
            {{"mode", composite_web_views_ ? "composited" : "direct, no render node"}});
  for (const auto& w : config_.windows) create_window(w);
  watch_loading();

  notify_ready_ = notify_init(config_.product_name.c_str()) != FALSE;

  if (listener_) {
    // The callback touches no window itself: on_second_start changes deep_link_ and calls into
    // views, which belong to the main loop, so it is posted.
    listener_->listen([this](std::vector<std::string> second) {
      // Posted under the lock, so that a second start taken here reaches the main loop before
      // the exit does; once the exit is asked for, the later start waits for the lock instead.
      std::lock_guard lock(exit_mutex_);
      if (exiting_) return false;
      post_to_main([this, second = std::move(second)]() mutable { on_second_start(std::move(second)); });
      return true;
    });
  }
  start_test_control();
  return {};
}

// Builds one window around its view and starts its page. The window itself stays hidden here; only
// the view inside is shown, and show_window or a similar call brings up the window.
void GtkShell::create_window(const WindowConfig& config) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->shell = this;
  w->config = config;

  build_view(*w);

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(win);
  gtk_window_set_title(win, config.title.c_str());
  // Size and place are fitted to the work area first, and the hints below use the fitted values,
  // so a small screen is not overruled by a larger configured minimum.
  const FirstPlacement place = first_placement(config, work_area_of(win));
  gtk_window_set_default_size(win, place.width, place.height);
  gtk_window_move(win, place.x, place.y);
  gtk_window_set_decorated(win, config.decorations);
  // A window the user may not resize is still resizable to GTK: it keeps its size through hints
  // whose smallest and largest size are both that size, which the program moves when it sets the
  // size. Made unresizable, GTK would size the window to its view's natural size, the page's own
  // size, and a page never becomes smaller than the window it fills: the window could not shrink.
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, config.skip_taskbar);
  gtk_window_set_accept_focus(win, config.focus);
  gtk_window_set_focus_on_map(win, config.focus);
  GdkGeometry geometry{};
  // A resizable window gets a range, a fixed one the same smallest and largest size. resize_window
  // later moves that pair when the program sets a new size.
  if (config.resizable) {
    geometry.min_width = place.min_width;
    geometry.min_height = place.min_height;
    geometry.max_width = config.max_width.value_or(G_MAXSHORT);
    geometry.max_height = config.max_height.value_or(G_MAXSHORT);
  } else {
    geometry.min_width = geometry.max_width = place.width;
    geometry.min_height = geometry.max_height = place.height;
  }
  gtk_window_set_geometry_hints(win, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  if (config.transparent) {
    // The visual with an alpha channel has to be set before the window is realized; that is why it
    // happens here and not when the window is shown.
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual != nullptr) gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), w);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), w);

  const std::string uri = std::string(kOrigin) + config.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  // Added last, so build_view did not meet the new window among the others. The record is held by
  // pointer, which keeps the address given to the signal handlers valid when the vector grows.
  windows_.push_back(std::move(owned));
}

// Makes the content manager and view of a window, for its creation and again after a lost web
// process. The caller puts the view into the window and loads the page.
void GtkShell::build_view(Window& window) {
  window.loaded = false;
  window.content = webkit_user_content_manager_new();
  const std::string script = injected_script_for(window.config.label);
  // The injected script runs in the top frame of the app's own pages, before their scripts, and
  // not in embedded frames or foreign pages.
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(window.content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so no message can arrive while nobody listens.
  g_signal_connect(window.content, "script-message-with-reply-received::tovelin",
                   G_CALLBACK(on_script_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content,
                                                                          "tovelin", nullptr);

  // Every window after the first is related to the first: they share its web process (and so
  // one script thread), while each keeps its own content manager and settings.
  WebKitWebView* related = nullptr;
  // Takes the first other window that has a live view. Closed windows and views torn down for a
  // rebuild have a null view and are passed over.
  for (auto& other : windows_) {
    if (other.get() != &window && other->view != nullptr) {
      related = other->view;
      break;
    }
  }
  // The painting mode goes in with the view: a page whose mode changes once it exists (as a
  // related view's does, made at once in the running web process) ends that process.
  WebKitSettings* own = webkit_settings_new();
  if (!composite_web_views_) {
    webkit_settings_set_hardware_acceleration_policy(own,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (related != nullptr) {
    // No web context is named here: a related view takes that of the view it is related to.
    window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                               "user-content-manager", window.content, "settings",
                                               own, nullptr));
  } else {
    window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                               "user-content-manager", window.content, "settings",
                                               own, nullptr));
  }
  // The view keeps its own reference to the settings, so the local one can go.
  g_object_unref(own);
  g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &window);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(window.view, "notify::uri", G_CALLBACK(on_uri_changed), &window);
  WebKitSettings* settings = webkit_web_view_get_settings(window.view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // window.open reaches the new-window policy below, which refuses it or hands it to the opener.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(window.view, "create", G_CALLBACK(on_create), &window);
  g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_button_press), &window);
  g_signal_connect(window.view, "button-release-event", G_CALLBACK(on_button_release), &window);

  if (window.config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window.view, &clear);
  }
  if (window.config.native_drag_drop) {
    // No file drop reaches the page (nor loads the dropped file): the shell takes drops, and
    // nothing in the program asks for them.
    gtk_drag_dest_unset(GTK_WIDGET(window.view));
  }
}

// Handles the end of the web process, whether a view reported it or look_at_loading inferred it,
// and schedules one rebuild for all windows. views_ended_ stays set until rebuild_views has
// finished, which swallows the reports of the other views.
void GtkShell::web_process_ended(Window& window, std::string_view reason) {
  log::error(kTarget, "web_process_terminated",
             {{"window", window.config.label}, {"reason", reason}});
  // Every view of the shared process reports its end: the first report rebuilds them all.
  if (views_ended_) return;
  views_ended_ = true;
  bool all_loaded = true;
  for (auto& w : windows_) {
    if (w->view != nullptr && !w->loaded) all_loaded = false;
  }
  guint delay_ms = 0;
  if (all_loaded) {
    // All pages had loaded, so this end is no repeated start-up failure: the count begins anew and
    // the rebuild follows without a wait.
    early_restarts_ = 0;
  } else {
    // A process that ends before its pages have loaded may well end again the same way: each such
    // restart in a row waits twice as long, and after a few the windows stay empty.
    if (++early_restarts_ > kMaxEarlyRestarts) {
      log::error(kTarget, "web_process_restarts_stopped", {{"restarts", kMaxEarlyRestarts}});
      // views_ended_ remains true here, so later reports are ignored and look_at_loading ends its
      // watch.
      return;
    }
    // Doubles with each early end in a row: 500 ms, then 1000 ms, then 2000 ms, as far as
    // kMaxEarlyRestarts allows.
    delay_ms = 500u << (early_restarts_ - 1);
  }
  // Goes through a timer even with no delay, because this method can be running inside a signal of
  // the very view that the rebuild destroys.
  rebuild_source_ = g_timeout_add(
      delay_ms,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell*>(data);
        // Cleared first, since returning G_SOURCE_REMOVE ends the source and the destructor must
        // not remove it again.
        shell->rebuild_source_ = 0;
        shell->rebuild_views();
        return G_SOURCE_REMOVE;
      },
      this);
}

// The engine gives the reloaded pages of dead views a process each, however they were related:
// only new views made in the start-up order share one process again. The windows themselves stay,
// and with them their place, size, visibility, stacking and focus.
void GtkShell::rebuild_views() {
  // What a new view must take over from the old one: its address, its requested size and whether
  // it had the window's focus.
  struct Kept {
    Window* window;
    std::string uri;
    gint width;
    gint height;
    bool had_focus;
  };
  std::vector<Kept> kept;
  // All old views are torn down before a new one is built. Otherwise build_view could relate a new
  // view to a dead one still listed in another window.
  for (auto& w : windows_) {
    if (w->window == nullptr || w->view == nullptr) continue;
    GtkWidget* old = GTK_WIDGET(w->view);
    // Returns to the last app address seen, or to the window's first page if none was recorded.
    Kept k{w.get(), w->address.empty() ? std::string(kOrigin) + w->config.page : w->address, -1,
           -1, gtk_window_get_focus(GTK_WINDOW(w->window)) == old};
    gtk_widget_get_size_request(old, &k.width, &k.height);
    // Nothing of the dead page may call back into the window: its handlers go before the view.
    // Replies still owed to its messages hold their own references and go nowhere.
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    webkit_user_content_manager_unregister_script_message_handler(w->content, "tovelin");
    // Nulled before the widget is destroyed, so code that looks at the window meanwhile finds no
    // view instead of a dying one.
    w->view = nullptr;
    gtk_widget_destroy(old);
    g_object_unref(w->content);
    w->content = nullptr;
    // The old view will report no release any more, so a press held at that moment would otherwise
    // remain valid for a drag.
    w->pressed = false;
    kept.push_back(std::move(k));
  }
  // Goes in the order of windows_: the first new view starts unrelated and the later ones are
  // related to it, as at start-up.
  for (auto& k : kept) {
    Window& w = *k.window;
    build_view(w);
    GtkWidget* view = GTK_WIDGET(w.view);
    gtk_widget_set_size_request(view, k.width, k.height);
    gtk_container_add(GTK_CONTAINER(w.window), view);
    gtk_widget_show(view);
    if (k.had_focus) gtk_widget_grab_focus(view);
  }
  for (auto& k : kept) webkit_web_view_load_uri(k.window->view, k.uri.c_str());
  // From here a new end counts again; the watch started below covers the pages that are now
  // loading.
  views_ended_ = false;
  log::info(kTarget, "web_views_rebuilt", {{"windows", kept.size()}});
  watch_loading();
}

// The engine starts its web processes as children of this process, and reports the end of one to
// its views. A process that ends while its pages load can end unreported, when the engine had
// already handed the pages on to a process of its own choosing that then ended too: the pages
// then wait for a process that is gone, and the windows would stay empty for good. So while the
// pages load, the shell looks once a second for a live web process of its own, and two looks in
// a row without one count as that process's end.
void GtkShell::watch_loading() {
  looks_without_process_ = 0;
  // One timer serves all windows. If it already runs, resetting the count above is enough.
  if (watch_source_ != 0) return;
  watch_source_ = g_timeout_add_seconds(
      1,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<GtkShell*>(data);
        if (shell->look_at_loading()) return G_SOURCE_CONTINUE;
        shell->watch_source_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

// One look of the watch; the result says whether the timer goes on. It stops when views have ended
// or when no open window is still loading.
bool GtkShell::look_at_loading() {
  if (views_ended_) return false;  // a rebuild is due or was given up; it watches anew
  Window* loading = nullptr;
  for (auto& w : windows_) {
    if (w->view != nullptr && !w->loaded) {
      loading = w.get();
      break;
    }
  }
  if (loading == nullptr) return false;
  if (has_live_child_web_process()) {
    looks_without_process_ = 0;
    return true;
  }
  // One look without a process is tolerated, as the engine may still be starting it; the second in
  // a row, about a second later, counts as its end.
  if (++looks_without_process_ < 2) return true;
  // The rebuild this schedules runs from a later timer, after watch_source_ has been cleared, so
  // rebuild_views can start a fresh watch.
  web_process_ended(*loading, "vanished");
  return false;
}

// A closed window stays in windows_ with a null widget and counts as not found, so a label gives a
// result only while its window exists.
Window* GtkShell::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w->config.label == label && w->window != nullptr) return w.get();
  }
  return nullptr;
}

// May be called from any thread, as GLib allows adding idle sources from anywhere. The priority is
// raised from idle to default, so posted work does not wait until the loop has nothing else to do.
void GtkShell::post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, idle_once, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

// Sends an event to one page, if that view shows an app page. The result is not awaited, so an
// error in the page's receiver does not come back here.
void GtkShell::deliver(Window& window, std::string_view event, const Json& payload) {
  if (window.view == nullptr || !is_app_uri(webkit_web_view_get_uri(window.view))) return;
  const std::string event_text(event);
  const std::string payload_text = dump_json(payload);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event_text.c_str()));
  // The payload travels as JSON text in an argument and is parsed by the page; it is not spliced
  // into script, so its content cannot change the code that runs.
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  webkit_web_view_call_async_javascript_function(window.view, kDeliverBody, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void GtkShell::deliver_internal(std::string_view event, const Json& payload) {
  for (auto& w : windows_) {
    if (w->window != nullptr) deliver(*w, event, payload);
  }
}

void GtkShell::emit_event(std::string_view event, Json payload) {
  if (!is_valid_event_name(event)) {
    log::warn(kTarget, "event_name_refused", {{"event", event}});
    return;
  }
  std::string name(event);
  // Owns copies of the name and payload, because the caller's string_view may be gone by the time
  // a posted event runs.
  auto send = [this, name = std::move(name), payload = std::move(payload)] {
    deliver_internal(name, payload);
  };
  if (on_main_thread()) {
    send();
  } else {
    post_to_main(std::move(send));
  }
}

Status GtkShell::show_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  gtk_widget_show(w->window);
  return {};
}

// Centres just a window that is hidden; one already visible keeps the place and size the user gave
// it.
Status GtkShell::show_window_centred(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  if (!gtk_widget_get_visible(w->window)) {
    // GTK forgets a hidden window's place, and a window manager then puts the window where its
    // own rules say (a corner, say): the place is given again, as at creation, with the size.
    GtkWindow* win = GTK_WINDOW(w->window);
    const FirstPlacement place = first_placement(w->config, work_area_of(win));
    resize_window(*w, place.width, place.height);
    gtk_window_move(win, place.x, place.y);
  }
  gtk_widget_show(w->window);
  return {};
}

Status GtkShell::hide_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  gtk_widget_hide(w->window);
  return {};
}

Status GtkShell::minimize_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  gtk_window_iconify(GTK_WINDOW(w->window));
  return {};
}

Status GtkShell::unminimize_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

Status GtkShell::focus_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

Status GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), on_top);
  // window_state reports this stored value, so it has to follow the change made in GTK.
  w->config.always_on_top = on_top;
  return {};
}

bool GtkShell::is_window_visible(std::string_view label) {
  Window* w = find(label);
  return w != nullptr && gtk_widget_get_visible(w->window);
}

// The theme is a style class on the window. Both classes are removed first, so at most one is set,
// and nullopt leaves neither.
Status GtkShell::set_window_theme(std::string_view label, std::optional<bool> dark) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  w->theme = dark;
  GtkStyleContext* style = gtk_widget_get_style_context(w->window);
  gtk_style_context_remove_class(style, "tovelin-dark");
  gtk_style_context_remove_class(style, "tovelin-light");
  if (dark) gtk_style_context_add_class(style, *dark ? "tovelin-dark" : "tovelin-light");
  return {};
}

Status GtkShell::open_devtools(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  webkit_web_inspector_show(webkit_web_view_get_inspector(w->view));
  return {};
}

// Shows, restores and focuses in that order. The label was just found, so the results of the three
// steps are dropped.
Status GtkShell::reveal_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return missing(label);
  (void)show_window(label);
  (void)unminimize_window(label);
  (void)focus_window(label);
  return {};
}

// Common path for the window manager's close button and the page's window.close. A hook that
// returns true keeps the window as it is; otherwise the window is destroyed.
void GtkShell::close_requested(Window& window) {
  const std::string label = window.config.label;
  if (hooks_.on_close_requested && hooks_.on_close_requested(label)) return;
  // Looked up again, since the hook may itself have closed the window.
  Window* w = find(label);
  if (w == nullptr) return;
  GtkWidget* widget = w->window;
  // Both pointers are cleared before the destruction, so find and deliver already treat the window
  // as gone if something calls back during it.
  w->window = nullptr;
  w->view = nullptr;
  gtk_widget_destroy(widget);
  log::info(kTarget, "window_closed", {{"window", label}});
}

Result<bool> GtkShell::autostart_enabled() {
  auto folder = autostart_folder();
  if (!folder) return fail(folder.error());
  return autostart_is_enabled(*folder, config_.application_id);
}

// Switching on records the path the running program was started from, read from /proc/self/exe;
// switching off needs just the application id.
Status GtkShell::set_autostart(bool enabled) {
  auto folder = autostart_folder();
  if (!folder) return fail(folder.error());
  if (!enabled) return autostart_disable(*folder, config_.application_id);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(storage_error_from_io("autostart: find the program", ec));
  return autostart_enable(*folder, {config_.application_id, config_.product_name, exe});
}

// May be called from any thread. Setting exiting_ under exit_mutex_ is the dividing line: a second
// start or save request that took the lock earlier is still accepted, a later one is turned away.
void GtkShell::request_exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (exiting_) return;  // the first request decides
    exiting_ = true;
  }
  post_to_main([this, code] { exit_now(code); });
}

// Ends the program on the main loop: no new starts, then the owed answers, then hidden windows,
// the exit hook and at last the end of gtk_main. The order lets the hook run with nothing left on
// screen.
void GtkShell::exit_now(int code) {
  exit_code_ = code;
  if (listener_) listener_->stop_listening();
  std::vector<std::shared_ptr<PendingSave>> owed;
  {
    std::lock_guard lock(exit_mutex_);
    // Swapped out under the lock and answered outside it, because a callback may lead to code that
    // takes exit_mutex_ itself.
    owed.swap(pending_saves_);
  }
  for (auto& pending : owed) pending->answer(std::nullopt);
  for (auto& w : windows_) {
    if (w->window != nullptr) gtk_widget_hide(w->window);
  }
  // Dialogs still open go too; nothing answers them any more.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_DIALOG(l->data)) gtk_widget_hide(GTK_WIDGET(l->data));
  }
  g_list_free(toplevels);
  // Sends the hide requests to the display now; otherwise they could sit in the buffer while the
  // exit hook works.
  gdk_display_flush(gdk_display_get_default());
  if (hooks_.on_exit_requested) hooks_.on_exit_requested(code);
  gtk_main_quit();
}

// Finds nothing if exit_now has already taken the list over.
void GtkShell::forget_save(const std::shared_ptr<PendingSave>& pending) {
  std::lock_guard lock(exit_mutex_);
  std::erase(pending_saves_, pending);
}

int GtkShell::run() {
  bool setup_failed = false;
  // Posted, so that setup runs inside gtk_main: gtk_main_quit has an effect only while the loop
  // runs. The captured local stays valid because run does not return before the loop ends.
  post_to_main([this, &setup_failed] {
    if (!hooks_.setup) return;
    auto status = hooks_.setup();
    if (!status) {
      log::error(kTarget, "setup_failed", {{"code", error_code(status.error())},
                                           {"detail", error_detail(status.error())}});
      setup_failed = true;
      gtk_main_quit();
    }
  });
  gtk_main();
  // A failed setup gives 1, whatever exit code was stored.
  return setup_failed ? 1 : exit_code_;
}

std::optional<std::vector<std::string>> GtkShell::current_deep_link() const { return deep_link_; }

// Handles the arguments a later start handed over. The hook sees all of them; links are then
// stored before the event goes out, so a page that reacts by asking deepLink.getCurrent gets the
// new ones.
void GtkShell::on_second_start(std::vector<std::string> args) {
  auto links = deep_links_in(args, config_.deep_link_schemes);
  if (hooks_.on_second_instance) hooks_.on_second_instance(args);
  if (!links.empty()) {
    deep_link_ = links;
    deliver_internal("shell://open-url", Json(links));
  }
}

WindowState GtkShell::window_state(std::string_view label) {
  WindowState s;
  Window* w = find(label);
  if (w == nullptr) return s;
  GtkWindow* win = GTK_WINDOW(w->window);
  // An unknown or closed label returned the default state above, so the fields below are filled
  // for an existing window.
  s.exists = true;
  s.visible = gtk_widget_get_visible(w->window);
  s.focused = gtk_window_is_active(win);
  s.decorated = gtk_window_get_decorated(win);
  s.always_on_top = w->config.always_on_top;
  // Whether the user may resize it: a fixed window is resizable only by the program.
  s.resizable = w->config.resizable;
  s.skip_taskbar = gtk_window_get_skip_taskbar_hint(win);
  // A target list exists only while the view accepts drops; build_view removes it for windows with
  // native_drag_drop.
  s.page_receives_drops = gtk_drag_dest_get_target_list(GTK_WIDGET(w->view)) != nullptr;
  gtk_window_get_position(win, &s.x, &s.y);
  gtk_window_get_size(win, &s.width, &s.height);
  s.title = gtk_window_get_title(win) ? gtk_window_get_title(win) : "";
  const char* uri = webkit_web_view_get_uri(w->view);
  s.uri = uri ? uri : "";
  return s;
}

// Gives a picked file a random name under which serve will deliver it. 16 bytes become 32 hex
// digits, the byte 0xa7 giving "a7"; the same path picked twice gets two tokens.
std::string GtkShell::register_file(const std::filesystem::path& path) {
  std::array<std::uint8_t, 16> bytes{};
  secure_random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (auto b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  picked_files_.emplace(token, path);
  return token;
}

// Answers a request of the app scheme: first the host is checked, then a path under the file
// prefix is looked up among the picked files, and other paths go to the asset callback.
void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  auto refuse = [&](int status, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, status == 404 ? G_IO_ERROR_NOT_FOUND
                                                                  : G_IO_ERROR_PERMISSION_DENIED,
                                        text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (parsed == nullptr || g_strcmp0(g_uri_get_host(parsed), "localhost") != 0) {
    // A failed parse leaves nothing to release, while a parsed address with another host must be
    // released before the refusal.
    if (parsed != nullptr) g_uri_unref(parsed);
    refuse(403, "unknown host");
    return;
  }
  // Copied, because the pointer belongs to the parsed address, which is released next.
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);

  constexpr std::string_view kFilePrefix = "/__file/";
  if (std::string_view(path).starts_with(kFilePrefix)) {
    // The page names a token and not a path, so it can reach just files that register_file has
    // recorded; an unknown token ends as not found.
    auto it = picked_files_.find(std::string_view(path).substr(kFilePrefix.size()));
    if (it == picked_files_.end()) {
      refuse(404, "not found");
      return;
    }
    GFile* file = g_file_new_for_path(it->second.c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(file, nullptr, &error);
    GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                              nullptr, nullptr)
                             : nullptr;
    g_object_unref(file);
    if (stream == nullptr) {
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // A size of -1 tells WebKit that the length is not known; the file is then read to its end.
    gint64 size = info ? g_file_info_get_size(info) : -1;
    if (info) g_object_unref(info);
    gboolean uncertain = FALSE;
    // Guessed from the file name alone, as no content is passed; without a result the response is
    // sent as plain bytes.
    GString_ type(g_content_type_guess(it->second.c_str(), nullptr, 0, &uncertain));
    GString_ mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
    webkit_uri_scheme_response_set_content_type(
        response, mime ? mime.get() : "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }

  ServedAsset asset = config_.serve_asset ? config_.serve_asset(path) : ServedAsset{404, "text/plain", "not found", {}};
  // g_bytes_new copies the body, so the stream can still be read after asset has gone out of
  // scope.
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  // The content type also goes in the headers, where page script reads it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  for (const auto& [name, value] : asset.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Sorts a page's message by its kind. The window's label is checked first, then the nesting, then
// the right to the particular command, event or operation, so nothing is executed before its check
// has passed.
void GtkShell::handle_message(Window& window, Json message,
                              const std::optional<std::vector<std::string>>& too_deep,
                              PageReplyPtr reply) {
  const std::string label = window.config.label;
  const auto& cap = config_.capability;
  if (!cap.allows_window(label)) {
    reply->reject("window " + label + " is not allowed to call the shell");
    return;
  }
  const std::string kind = message.value("kind", "");
  // Only a command's own argument may be refused as such; a value nested too deep anywhere else
  // makes the message itself malformed.
  const auto args_member = message.find("args");
  // too_deep is the path to the value that was nested too far. For an invoke, ["args","notes"] is
  // passed on as the argument "notes", for the handler to refuse; a path that does not lead into
  // an argument makes the message malformed.
  const bool deep_argument = too_deep && too_deep->size() >= 2 && (*too_deep)[0] == "args" &&
                             !(*too_deep)[1].empty() && args_member != message.end() &&
                             args_member->is_object();
  if (too_deep && !(kind == "invoke" && deep_argument)) {
    reply->reject("malformed shell message");
    return;
  }
  if (kind == "invoke") {
    const std::string command = message.value("command", "");
    if (!cap.allows_command(command)) {
      reply->reject("command " + command + " not allowed by the capability");
      return;
    }
    CommandArgs args;
    if (args_member != message.end()) args.args = std::move(*args_member);
    if (too_deep) args.too_deep = (*too_deep)[1];
    // The handler may answer from another thread and after this method has returned, so the
    // closure shares the reply and moves the sending to the main loop.
    CommandReplyFn fn = [this, reply](CommandReply answer) {
      auto send = [reply, answer = std::move(answer)]() mutable {
        if (answer.ok) {
          reply->resolve(std::move(answer.value));
        } else {
          reply->reject(std::move(answer.value));
        }
      };
      if (on_main_thread()) {
        send();
      } else {
        post_to_main(std::move(send));
      }
    };
    bool known = handler_ && handler_(command, std::move(args), label, std::move(fn));
    // A false result means that no handler took the command. The reply was shared and not given
    // away, so it can still be rejected here.
    if (!known) reply->reject("command " + command + " not found");
    return;
  }
  if (kind == "emit") {
    const std::string event = message.value("event", "");
    if (!cap.allows_operation("event.emit")) {
      reply->reject("event.emit not allowed by the capability");
      return;
    }
    if (!is_valid_event_name(event) || event.starts_with("shell://")) {
      reply->reject("invalid event name: " + event);
      return;
    }
    // Goes to all open windows, the sender included; a message without a payload delivers null.
    deliver_internal(event, message.contains("payload") ? message["payload"] : Json(nullptr));
    reply->resolve(nullptr);
    return;
  }
  if (kind == "shell") {
    const std::string op = message.value("op", "");
    if (!cap.allows_operation(op)) {
      reply->reject(op + " not allowed by the capability");
      return;
    }
    // Absent or non-object arguments become an empty object, so the operations can look up members
    // without checking the type again.
    Json args = message.contains("args") && message["args"].is_object() ? message["args"]
                                                                         : Json::object();
    shell_operation(window, op, args, std::move(reply));
    return;
  }
  reply->reject("unknown shell message");
}

// Carries out an operation the capability has allowed. Each branch answers the page or passes the
// reply on to a dialog, notification or launch that will. A member of the wrong type can throw,
// which on_script_message turns into a refusal.
void GtkShell::shell_operation(Window& window, std::string_view op, const Json& args,
                               PageReplyPtr reply) {
  const std::string label = window.config.label;
  GtkWindow* win = GTK_WINDOW(window.window);
  auto done = [&](const Status& status) {
    if (status) {
      reply->resolve(nullptr);
    } else {
      reply->reject(app_error_display(status.error()));
    }
  };
  if (op == "window.show") return done(show_window(label));
  if (op == "window.hide") return done(hide_window(label));
  if (op == "window.unminimize") return done(unminimize_window(label));
  if (op == "window.setFocus") return done(focus_window(label));
  if (op == "window.minimize") {
    gtk_window_iconify(win);
    return reply->resolve(nullptr);
  }
  if (op == "window.close") {
    // Answer first: the page may not outlive the close.
    reply->resolve(nullptr);
    // Captures the label and not the window, which may already be closed when the posted call
    // runs.
    post_to_main([this, label] {
      if (Window* w = find(label)) close_requested(*w);
    });
    return;
  }
  if (op == "window.setAlwaysOnTop") {
    return done(set_always_on_top(label, args.value("onTop", false)));
  }
  if (op == "window.setSize") {
    auto width = number_arg(args, "width");
    auto height = number_arg(args, "height");
    // Checked before rounding: 0.9 is refused, while 1.4 becomes 1.
    if (!width || !height || *width < 1 || *height < 1) return reply->reject("invalid size");
    resize_window(window, static_cast<int>(std::lround(*width)),
                  static_cast<int>(std::lround(*height)));
    return reply->resolve(nullptr);
  }
  if (op == "window.setPosition") {
    auto x = number_arg(args, "x");
    auto y = number_arg(args, "y");
    if (!x || !y) return reply->reject("invalid position");
    gtk_window_move(win, static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y)));
    return reply->resolve(nullptr);
  }
  // Uses the frame with the window manager's borders if the window is realized, else GTK's own
  // position and size. GDK counts in logical pixels, so the scale is applied: 800 wide at scale 2
  // is reported as 1600.
  if (op == "window.outerPosition" || op == "window.outerSize") {
    const int scale = gtk_widget_get_scale_factor(window.window);
    GdkWindow* gdk = gtk_widget_get_window(window.window);
    GdkRectangle frame{};
    if (gdk != nullptr) {
      gdk_window_get_frame_extents(gdk, &frame);
    } else {
      gtk_window_get_position(win, &frame.x, &frame.y);
      gtk_window_get_size(win, &frame.width, &frame.height);
    }
    Json out = Json::object();
    if (op == "window.outerPosition") {
      out["x"] = frame.x * scale;
      out["y"] = frame.y * scale;
    } else {
      out["width"] = frame.width * scale;
      out["height"] = frame.height * scale;
    }
    return reply->resolve(std::move(out));
  }
  if (op == "window.scaleFactor") {
    return reply->resolve(Json(static_cast<double>(gtk_widget_get_scale_factor(window.window))));
  }
  if (op == "window.startDragging") {
    // The window manager needs a real press to start a move, so a call without a held button is
    // refused.
    if (!window.pressed) return reply->reject("no pointer press to drag with");
    gtk_window_begin_move_drag(win, static_cast<gint>(window.press_button), window.press_x,
                               window.press_y, window.press_time);
    // The press is used up: the window manager takes over the pointer for the move, and the view
    // may not see the release.
    window.pressed = false;
    return reply->resolve(nullptr);
  }
  if (op == "window.setTheme") {
    auto theme = args.find("theme");
    // Stays empty when the theme is absent or not a string, such as null, which returns the window
    // to its default look; an unknown word is refused.
    std::optional<bool> dark;
    if (theme != args.end() && theme->is_string()) {
      const std::string t = theme->get<std::string>();
      if (t == "dark") {
        dark = true;
      } else if (t == "light") {
        dark = false;
      } else {
        return reply->reject("invalid theme: " + t);
      }
    }
    return done(set_window_theme(label, dark));
  }
  if (op == "deepLink.getCurrent") {
    return reply->resolve(deep_link_ ? Json(*deep_link_) : Json(nullptr));
  }
  if (op == "autostart.enable" || op == "autostart.disable") {
    auto status = set_autostart(op == "autostart.enable");
    if (!status) return reply->reject("autostart: " + error_detail(status.error()));
    return reply->resolve(nullptr);
  }
  if (op == "autostart.isEnabled") {
    auto enabled = autostart_enabled();
    if (!enabled) return reply->reject("autostart: " + error_detail(enabled.error()));
    return reply->resolve(*enabled);
  }
  if (op == "dialog.open") return dialog_open(window, args, std::move(reply));
  if (op == "dialog.save") {
    // The lambda keeps its own share of the reply until the dialog ends; a cancelled save is
    // answered with null.
    return dialog_save(&window, args, [reply](std::optional<std::string> path) {
      reply->resolve(path ? Json(*path) : Json(nullptr));
    });
  }
  if (op == "dialog.message") return dialog_message(window, args, std::move(reply));
  // There is no permission to ask for here, so both questions get a fixed answer; whether
  // notifications work shows when one is sent.
  if (op == "notification.isPermissionGranted") return reply->resolve(true);
  if (op == "notification.requestPermission") return reply->resolve("granted");
  if (op == "notification.send") return notification_send(args, std::move(reply));
  if (op == "opener.openUrl") {
    const std::string url = args.value("url", "");
    // The scope is checked here because open_url launches whatever address it is given.
    if (!config_.capability.allows_url(url)) {
      return reply->reject("url not allowed by the opener scope");
    }
    return open_url(url, std::move(reply));
  }
  reply->reject(std::string(op) + " is not a shell operation");
}

}  // namespace gtk

// Claims the single instance before anything else, so a second start hands over its arguments and
// ends without opening the display. Only the copy that holds the claim runs before_windows, sets
// up GTK and builds the shell.
Result<std::variant<std::unique_ptr<DesktopShell>, DesktopShell::StartOutcome>> DesktopShell::start(
    ShellConfig config, CommandHandler handler, ShellHooks hooks, std::vector<std::string> args) {
  auto claim = claim_single_instance(config.runtime_dir, config.application_id, args);
  if (!claim) return fail(claim.error());
  if (std::holds_alternative<HandedOff>(*claim)) {
    log::info(gtk::kTarget, "handed_off_to_running_instance");
    return StartOutcome::kHandedOff;
  }
  if (hooks.before_windows) hooks.before_windows();
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(AppError::internal("cannot open the display"));
  }
  // The configuration and arguments were still needed for the claim, so they are moved away only
  // here.
  auto shell = std::make_unique<gtk::GtkShell>(std::move(config), std::move(handler),
                                               std::move(hooks), std::move(args));
  auto status =
      shell->init(std::move(std::get<std::unique_ptr<InstanceListener>>(*claim)));
  if (!status) return fail(status.error());
  std::unique_ptr<DesktopShell> out = std::move(shell);
  return out;
}

}  // namespace tovelin::platform
