// Test control of the GTK shell. Built only with TOVELIN_TEST_HOOKS and active only when
// TOVELIN_TEST_CONTROL names a socket path: a test connects there and sends one JSON request a
// line, {"id", "op", ...}, and gets one JSON answer a line, {"id", "ok", "value" | "error"}:
//   eval     {window, script}  runs script as an async function body in the page; its value
//                              (as JSON)
//   state    {window}          the window's state, with where its page lies on the screen
//                              (view_x, view_y, view_width, view_height in screen pixels, scale),
//                              its X window id (xid) and whether its view composites (composited)
//   snapshot {window, path}    writes a PNG of the visible page
//   tray     {}                the tray's id, title and menu
//   tray_choose {item}         activates the tray menu entry with this id, as a click would
//   close    {window}          asks the window to close, as its title bar's close button would
//   emit     {event, payload}  emits an event from the native side
//   answer_open_dialog {paths}  the next open dialog picks these paths without showing itself
//   answer_save_dialog {path}   the next save dialog answers this path (a folder: the offered
//                               name inside it; null: cancelled) without showing itself
//   file_dialogs {}            the file dialogs on the screen: title, folder, their X window id
//                              and frame (x, y, width, height), with the screen's size
//   screen_snapshot {path}     writes a PNG of the whole screen (dialogs and tooltips included)
// With TOVELIN_TEST_UNHEARD_WEB_PROCESS_ENDS=1 the views' reports of their web process's end go
// unheard.
#include "platform/linux/shell_gtk.h"

#ifdef TOVELIN_TEST_HOOKS
#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>

#include <cstdlib>

#include "core/log.h"
#endif

namespace tovelin::platform::gtk {

#ifndef TOVELIN_TEST_HOOKS

void GtkShell::start_test_control() {}

#else

namespace {

struct Connection {
  GtkShell* shell;
  GSocketConnection* connection;
  GDataInputStream* in;
  GOutputStream* out;
  int pending = 0;
  bool closed = false;
};

void read_next(Connection* c);

void finish_if_done(Connection* c) {
  if (c->closed && c->pending == 0) {
    g_object_unref(c->in);
    g_object_unref(c->connection);
    delete c;
  }
}

void answer(Connection* c, const Json& id, bool ok, Json value) {
  Json line = Json::object();
  line["id"] = id;
  line["ok"] = ok;
  line[ok ? "value" : "error"] = std::move(value);
  std::string text = dump_json(line) + "\n";
  if (!c->closed) {
    g_output_stream_write_all(c->out, text.data(), text.size(), nullptr, nullptr, nullptr);
  }
  --c->pending;
  finish_if_done(c);
}

struct EvalRequest {
  Connection* c;
  Json id;
};

void on_eval(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalRequest> r(static_cast<EvalRequest*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string text = error ? error->message : "script failed";
    if (error) g_error_free(error);
    return answer(r->c, r->id, false, text);
  }
  Json out = nullptr;
  if (jsc_value_is_string(value)) {
    char* json = jsc_value_to_string(value);
    out = Json::parse(json, nullptr, false);
    g_free(json);
    if (out.is_discarded()) out = nullptr;
  }
  g_object_unref(value);
  answer(r->c, r->id, true, std::move(out));
}

struct SnapshotRequest {
  Connection* c;
  Json id;
  std::string path;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotRequest> r(static_cast<SnapshotRequest*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::string text = error ? error->message : "snapshot failed";
    if (error) g_error_free(error);
    return answer(r->c, r->id, false, text);
  }
  cairo_status_t st = cairo_surface_write_to_png(surface, r->path.c_str());
  Json size = {{"width", cairo_image_surface_get_width(surface)},
               {"height", cairo_image_surface_get_height(surface)}};
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) return answer(r->c, r->id, false, "cannot write the png");
  answer(r->c, r->id, true, std::move(size));
}

// Where the page's view lies on the screen, for tests that click it with real pointer events.
Json view_geometry(Window* w) {
  Json out = Json::object();
  if (w == nullptr || !gtk_widget_get_realized(w->window)) return out;
  GtkWidget* view = GTK_WIDGET(w->view);
  GdkWindow* top = gtk_widget_get_window(w->window);
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(view, w->window, 0, 0, &x, &y);
  gdk_window_get_origin(top, &ox, &oy);
  const int scale = gtk_widget_get_scale_factor(view);
  out["view_x"] = (ox + x) * scale;
  out["view_y"] = (oy + y) * scale;
  out["view_width"] = gtk_widget_get_allocated_width(view) * scale;
  out["view_height"] = gtk_widget_get_allocated_height(view) * scale;
  out["scale"] = scale;
  if (GDK_IS_X11_WINDOW(top)) out["xid"] = static_cast<std::uint64_t>(gdk_x11_window_get_xid(top));
  return out;
}

Json file_dialogs() {
  Json out = Json::array();
  GList* list = gtk_window_list_toplevels();
  for (GList* it = list; it != nullptr; it = it->next) {
    GtkWindow* w = GTK_WINDOW(it->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
    const char* title = gtk_window_get_title(w);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
    GdkRectangle screen{};
    if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &screen);
    Json d = {{"title", title != nullptr ? title : ""},
              {"folder", folder != nullptr ? Json(folder) : Json(nullptr)},
              {"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height},
              {"screen_width", screen.width}, {"screen_height", screen.height}};
    if (GDK_IS_X11_WINDOW(gw)) d["xid"] = static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
    g_free(folder);
    out.push_back(std::move(d));
  }
  g_list_free(list);
  return out;
}

bool write_screen_png(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot == nullptr) return false;
  const gboolean saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved != FALSE;
}

void handle(Connection* c, const Json& request) {
  ++c->pending;
  const Json id = request.value("id", Json(nullptr));
  const std::string op = request.value("op", "");
  GtkShell* shell = c->shell;
  Window* window = nullptr;
  if (request.contains("window") && request["window"].is_string()) {
    window = shell->find(request["window"].get<std::string>());
  }
  if (op == "state") {
    const WindowState s = shell->window_state(request.value("window", ""));
    Json out = {{"exists", s.exists}, {"visible", s.visible}, {"focused", s.focused},
                {"decorated", s.decorated}, {"always_on_top", s.always_on_top},
                {"resizable", s.resizable}, {"skip_taskbar", s.skip_taskbar},
                {"page_receives_drops", s.page_receives_drops}, {"x", s.x},
                {"y", s.y}, {"width", s.width}, {"height", s.height}, {"title", s.title},
                {"uri", s.uri}};
    if (s.exists && s.visible) out.update(view_geometry(window));
    if (window != nullptr && window->view != nullptr) {
      out["composited"] = webkit_settings_get_hardware_acceleration_policy(
                              webkit_web_view_get_settings(window->view)) !=
                          WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    }
    return answer(c, id, true, std::move(out));
  }
  if (op == "close") {
    if (window == nullptr) return answer(c, id, false, "no such window");
    gtk_window_close(GTK_WINDOW(window->window));
    return answer(c, id, true, nullptr);
  }
  if (op == "tray") return answer(c, id, true, tray_state(shell->tray()));
  if (op == "tray_choose") {
    const std::string item = request.value("item", "");
    if (!tray_choose(shell->tray(), item)) return answer(c, id, false, "no enabled tray item " + item);
    return answer(c, id, true, nullptr);
  }
  if (op == "answer_open_dialog") {
    std::vector<std::string> paths;
    for (const Json& p : request.value("paths", Json::array())) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
    shell->test_open_answer = std::move(paths);
    return answer(c, id, true, nullptr);
  }
  if (op == "answer_save_dialog") {
    const Json path = request.value("path", Json(nullptr));
    shell->test_save_answer =
        path.is_string() ? std::optional<std::string>(path.get<std::string>()) : std::nullopt;
    return answer(c, id, true, nullptr);
  }
  if (op == "file_dialogs") return answer(c, id, true, file_dialogs());
  if (op == "screen_snapshot") {
    const bool written = write_screen_png(request.value("path", ""));
    return written ? answer(c, id, true, nullptr) : answer(c, id, false, "cannot write the png");
  }
  if (op == "emit") {
    shell->emit_event(request.value("event", ""), request.value("payload", Json(nullptr)));
    return answer(c, id, true, nullptr);
  }
  if (op == "eval" || op == "snapshot") {
    if (window == nullptr) return answer(c, id, false, "no such window");
    if (op == "eval") {
      // The value comes back as JSON text, which keeps the order of object members.
      const std::string script = "const value = await (async () => {\n" +
                                 request.value("script", "") +
                                 "\n})();\nreturn JSON.stringify(value === undefined ? null : value);";
      webkit_web_view_call_async_javascript_function(
          window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_eval,
          new EvalRequest{c, id});
      return;
    }
    webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                                 new SnapshotRequest{c, id, request.value("path", "")});
    return;
  }
  answer(c, id, false, "unknown op " + op);
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                         &length, nullptr);
  if (line == nullptr) {
    c->closed = true;
    ++c->pending;
    --c->pending;
    finish_if_done(c);
    return;
  }
  Json request = Json::parse(line, nullptr, false);
  g_free(line);
  if (request.is_object()) {
    try {
      handle(c, request);
    } catch (const std::exception& e) {
      answer(c, request.value("id", Json(nullptr)), false, e.what());
    }
  }
  read_next(c);
}

void read_next(Connection* c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* c = new Connection{static_cast<GtkShell*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)),
                           nullptr, nullptr};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  c->out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  read_next(c);
  return TRUE;
}

}  // namespace

void GtkShell::start_test_control() {
  const char* unheard = std::getenv("TOVELIN_TEST_UNHEARD_WEB_PROCESS_ENDS");
  test_unheard_process_ends = unheard != nullptr && std::string_view(unheard) == "1";
  const char* path = std::getenv("TOVELIN_TEST_CONTROL");
  if (path == nullptr || path[0] == '\0') return;
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    log::error(kTarget, "test_control_failed", {{"error", error ? error->message : ""}});
    if (error) g_error_free(error);
    g_object_unref(address);
    g_object_unref(service);
    return;
  }
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), this);
  g_socket_service_start(service);
  log::info(kTarget, "test_control_listening", {{"path", path}});
}

#endif

}  // namespace tovelin::platform::gtk
