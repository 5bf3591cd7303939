// The tray of the GTK shell.
//
// Where a status-notifier host runs (a panel that speaks the StatusNotifierItem protocol), the
// item is exported on the session bus: its menu through libdbusmenu, laid out right to left;
// ItemIsMenu is false, so Activate (a left click) reveals the main window and ContextMenu pops up
// the same menu; the tooltip carries the recording status. Where no host is registered, an XEmbed
// icon (GtkStatusIcon) in an X11 system tray takes its place: a left click, on release, reveals,
// a right click opens the menu. Never both: when a host appears the XEmbed icon is hidden, when it
// goes the icon comes back. tray_host_missing is logged once, when neither shows the icon.
//
// Everything here runs on the main loop: the bus callbacks are dispatched in the main context.
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "core/log.h"
#include "platform/linux/shell_gtk.h"

// Xlib's macros (Status, None, ...) would clash with the program's names: after this include
// only the X calls below use them.
#include <gdk/gdkx.h>
#undef Status

// GtkStatusIcon is deprecated in GTK 3, and still the only way into an XEmbed system tray.
#define TOVELIN_STATUS_ICON_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define TOVELIN_STATUS_ICON_END _Pragma("GCC diagnostic pop")

namespace tovelin::platform::gtk {

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

constexpr char kItemXml[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

struct Tray {
  GtkShell* shell = nullptr;
  TrayConfig config;
  std::string tooltip;
  // The icon: its RGBA pixels and side (16, or 1 for the transparent fallback).
  std::vector<std::uint8_t> rgba;
  int side = 16;
  GtkWidget* menu = nullptr;

  // The status-notifier item.
  GDBusConnection* bus = nullptr;
  guint object_id = 0;
  guint name_id = 0;
  guint watch_id = 0;
  guint host_signal_id = 0;
  std::string bus_name;
  bool name_owned = false;
  bool watcher_present = false;
  bool registered = false;  // the watcher took the item
  bool host_present = false;
  bool decided = false;  // the first answer about a host has arrived
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GCancellable* cancellable = nullptr;

  // The XEmbed fallback.
  GtkStatusIcon* status_icon = nullptr;

  bool host_missing_logged = false;

  bool item_shown() const { return registered && host_present; }
};

void TrayDeleter::operator()(Tray* tray) const {
  if (tray == nullptr) return;
  if (tray->cancellable != nullptr) {
    g_cancellable_cancel(tray->cancellable);
    g_object_unref(tray->cancellable);
  }
  if (tray->watch_id != 0) g_bus_unwatch_name(tray->watch_id);
  if (tray->name_id != 0) g_bus_unown_name(tray->name_id);
  if (tray->bus != nullptr) {
    if (tray->host_signal_id != 0) g_dbus_connection_signal_unsubscribe(tray->bus, tray->host_signal_id);
    if (tray->object_id != 0) g_dbus_connection_unregister_object(tray->bus, tray->object_id);
    g_object_unref(tray->bus);
  }
  if (tray->menu_server != nullptr) g_object_unref(tray->menu_server);
  if (tray->menu_root != nullptr) g_object_unref(tray->menu_root);
  if (tray->status_icon != nullptr) {
    // The tray goes with the shell, when the program ends. An XEmbed icon that a system tray
    // embeds cannot be taken down: hiding it unrealizes its plug, which GTK finds still mapped
    // and aborts the program on. It is left as it is, cut off from the tray that is going; the
    // system tray drops it when the program's display connection closes.
    g_signal_handlers_disconnect_by_data(tray->status_icon, tray);
  }
  if (tray->menu != nullptr) gtk_widget_destroy(tray->menu);
  delete tray;
}

namespace {

void choose(Tray* tray, const char* id) {
  log::debug(kTarget, "tray_item_chosen", {{"id", id != nullptr ? id : ""}});
  if (id != nullptr && tray->config.on_item) tray->config.on_item(id);
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  choose(static_cast<Tray*>(data),
         static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tovelin-id")));
}

void on_menuitem_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  choose(static_cast<Tray*>(data),
         static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tovelin-id")));
}

void activate(Tray* tray) {
  if (tray->config.on_activate) tray->config.on_activate();
}

// The menu at a point of the screen (a host's ContextMenu), else under the pointer.
void popup_menu(Tray* tray, const GdkEvent* trigger, std::optional<GdkRectangle> at) {
  GdkScreen* screen = gdk_screen_get_default();
  GdkWindow* root = screen != nullptr ? gdk_screen_get_root_window(screen) : nullptr;
  if (at && root != nullptr) {
    gtk_menu_popup_at_rect(GTK_MENU(tray->menu), root, &*at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), trigger);
  }
}

// An X11 system tray (an owner of the _NET_SYSTEM_TRAY_S<screen> selection) is running.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

bool status_icon_shown(const Tray* tray) {
  if (tray->status_icon == nullptr) return false;
  TOVELIN_STATUS_ICON_BEGIN
  return gtk_status_icon_get_visible(tray->status_icon) &&
         gtk_status_icon_is_embedded(tray->status_icon);
  TOVELIN_STATUS_ICON_END
}

gboolean on_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (event->type != GDK_BUTTON_PRESS) return TRUE;  // double clicks do nothing more
  if (event->button == GDK_BUTTON_SECONDARY) {
    popup_menu(tray, reinterpret_cast<GdkEvent*>(event), std::nullopt);
  }
  // The primary button acts on its release.
  return TRUE;
}

gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) activate(static_cast<Tray*>(data));
  return TRUE;
}

void on_icon_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  popup_menu(static_cast<Tray*>(data), nullptr, std::nullopt);
}

void update(Tray* tray);

void on_icon_embedded(GObject*, GParamSpec*, gpointer data) { update(static_cast<Tray*>(data)); }

void show_status_icon(Tray* tray, bool shown) {
  TOVELIN_STATUS_ICON_BEGIN
  if (tray->status_icon == nullptr) {
    if (!shown) return;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(tray->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 tray->side, tray->side, tray->side * 4, nullptr,
                                                 nullptr);
    tray->status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_name(tray->status_icon, tray->config.id.c_str());
    gtk_status_icon_set_title(tray->status_icon, tray->config.title.c_str());
    gtk_status_icon_set_tooltip_text(tray->status_icon, tray->tooltip.c_str());
    g_signal_connect(tray->status_icon, "button-press-event", G_CALLBACK(on_icon_press), tray);
    g_signal_connect(tray->status_icon, "button-release-event", G_CALLBACK(on_icon_release), tray);
    g_signal_connect(tray->status_icon, "popup-menu", G_CALLBACK(on_icon_popup), tray);
    g_signal_connect(tray->status_icon, "notify::embedded", G_CALLBACK(on_icon_embedded), tray);
  }
  gtk_status_icon_set_visible(tray->status_icon, shown);
  TOVELIN_STATUS_ICON_END
}

// Decides between the two ways once something changed, and says so when neither shows.
void update(Tray* tray) {
  if (!tray->decided) return;
  show_status_icon(tray, !tray->item_shown());
  const bool shown = tray->item_shown() || status_icon_shown(tray) ||
                     (tray->status_icon != nullptr && xembed_tray_present());
  if (!shown && !tray->host_missing_logged) {
    tray->host_missing_logged = true;
    log::warn(kTarget, "tray_host_missing");
  }
  if (shown) tray->host_missing_logged = false;
}

// ARGB32 in network byte order, as the protocol carries pixmaps.
GVariant* icon_pixmaps(const Tray* tray) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  std::vector<std::uint8_t> argb(tray->rgba.size());
  for (std::size_t i = 0; i + 3 < tray->rgba.size(); i += 4) {
    argb[i] = tray->rgba[i + 3];
    argb[i + 1] = tray->rgba[i];
    argb[i + 2] = tray->rgba[i + 1];
    argb[i + 3] = tray->rgba[i + 2];
  }
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(std::uint8_t));
  g_variant_builder_add(&pixmaps, "(ii@ay)", tray->side, tray->side, bytes);
  return g_variant_builder_end(&pixmaps);
}

GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* property, GError** error, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view p(property);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(tray->config.id.c_str());
  if (p == "Title") return g_variant_new_string(tray->config.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") {
    return g_variant_new_string("");
  }
  if (p == "IconPixmap") return icon_pixmaps(tray);
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(tray), tray->tooltip.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view m(method);
  if (m == "Activate") {
    activate(tray);
  } else if (m == "ContextMenu") {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    popup_menu(tray, nullptr, GdkRectangle{x, y, 1, 1});
  }
  // SecondaryActivate and Scroll mean nothing here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void emit_item_signal(Tray* tray, const char* name) {
  if (tray->bus == nullptr || tray->object_id == 0) return;
  g_dbus_connection_emit_signal(tray->bus, nullptr, kItemPath, kItemInterface, name, nullptr,
                                nullptr);
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;  // the tray is gone
    auto* tray = static_cast<Tray*>(data);
    tray->host_present = false;
    tray->decided = true;
    update(tray);
    return;
  }
  auto* tray = static_cast<Tray*>(data);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  tray->host_present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  tray->decided = true;
  update(tray);
}

void ask_for_host(Tray* tray) {
  g_dbus_connection_call(tray->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, tray->cancellable,
                         on_host_answer, tray);
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    log::debug(kTarget, "tray_item_not_registered", {{"error", error->message}});
    g_error_free(error);
    if (cancelled) return;
    auto* tray = static_cast<Tray*>(data);
    tray->registered = false;
    tray->decided = true;
    update(tray);
    return;
  }
  g_variant_unref(reply);
  auto* tray = static_cast<Tray*>(data);
  tray->registered = true;
  ask_for_host(tray);
}

void try_register(Tray* tray) {
  if (!tray->name_owned || !tray->watcher_present) return;
  g_dbus_connection_call(tray->bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", tray->bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, tray->cancellable, on_registered,
                         tray);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->name_owned = true;
  try_register(tray);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->name_owned = false;
  tray->registered = false;
  tray->decided = true;
  update(tray);
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->watcher_present = true;
  tray->registered = false;
  // Without our bus name yet, the registration follows once the name is owned (or lost).
  try_register(tray);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->watcher_present = false;
  tray->registered = false;
  tray->host_present = false;
  tray->decided = true;
  update(tray);
}

void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (tray->registered) ask_for_host(tray);
}

void build_menus(Tray* tray) {
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  gtk_widget_set_direction(tray->menu, GTK_TEXT_DIR_RTL);
  tray->menu_root = dbusmenu_menuitem_new();
  for (const auto& item : tray->config.items) {
    GtkWidget* entry = nullptr;
    DbusmenuMenuitem* exported = dbusmenu_menuitem_new();
    if (item.id.empty()) {
      entry = gtk_separator_menu_item_new();
      dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "tovelin-id", g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), tray);
      dbusmenu_menuitem_property_set(exported, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      g_object_set_data_full(G_OBJECT(exported), "tovelin-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(exported, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(on_menuitem_activated), tray);
    }
    gtk_widget_set_direction(entry, GTK_TEXT_DIR_RTL);
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), entry);
    dbusmenu_menuitem_child_append(tray->menu_root, exported);
    g_object_unref(exported);
  }
}

void export_item(Tray* tray) {
  GError* error = nullptr;
  tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (tray->bus == nullptr) {
    log::debug(kTarget, "tray_no_session_bus", {{"error", error != nullptr ? error->message : ""}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_item_call, on_item_get, nullptr, {}};
  tray->object_id = g_dbus_connection_register_object(tray->bus, kItemPath, info->interfaces[0],
                                                      &vtable, tray, nullptr, &error);
  g_dbus_node_info_unref(info);
  if (tray->object_id == 0) {
    log::debug(kTarget, "tray_item_not_exported", {{"error", error != nullptr ? error->message : ""}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  // The menu server exports on the same shared session connection.
  tray->menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_text_direction(tray->menu_server, DBUSMENU_TEXT_DIRECTION_RTL);
  dbusmenu_server_set_root(tray->menu_server, tray->menu_root);

  tray->cancellable = g_cancellable_new();
  tray->host_signal_id = g_dbus_connection_signal_subscribe(
      tray->bus, kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, tray, nullptr);
  static int counter = 0;
  tray->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++counter);
  tray->name_id = g_bus_own_name_on_connection(tray->bus, tray->bus_name.c_str(),
                                               G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               on_name_acquired, on_name_lost, tray, nullptr);
  tray->watch_id = g_bus_watch_name_on_connection(tray->bus, kWatcherName,
                                                  G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, on_watcher_vanished, tray,
                                                  nullptr);
}

}  // namespace

Status GtkShell::create_tray(TrayConfig config) {
  std::unique_ptr<Tray, TrayDeleter> tray(new Tray);
  tray->shell = this;
  tray->config = std::move(config);
  tray->tooltip = tray->config.title;
  tray->rgba = config_.icon_rgba;
  if (tray->rgba.size() != 16 * 16 * 4) {
    tray->rgba.assign(4, 0);
    tray->side = 1;
  }
  build_menus(tray.get());
  export_item(tray.get());
  if (tray->watch_id == 0) {
    // No session bus: only the XEmbed icon can show.
    tray->decided = true;
    update(tray.get());
  }
  tray_ = std::move(tray);
  return {};
}

bool GtkShell::has_tray() const { return tray_ != nullptr; }

bool GtkShell::tray_shown() {
  return tray_ != nullptr && (tray_->item_shown() || status_icon_shown(tray_.get()));
}

void GtkShell::set_tray_recording(bool recording) {
  auto apply = [this, recording] {
    if (!tray_) return;
    tray_->tooltip = recording ? tray_->config.recording_title : tray_->config.title;
    emit_item_signal(tray_.get(), "NewToolTip");
    TOVELIN_STATUS_ICON_BEGIN
    if (tray_->status_icon != nullptr) {
      gtk_status_icon_set_tooltip_text(tray_->status_icon, tray_->tooltip.c_str());
    }
    TOVELIN_STATUS_ICON_END
  };
  if (on_main_thread()) {
    apply();
  } else {
    post_to_main(apply);
  }
}

// For the test hooks: activates the menu entry with this id as a click on it would; false when
// there is none or it is disabled.
bool tray_choose(const Tray* tray, std::string_view id) {
  if (tray == nullptr || tray->menu == nullptr) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray->menu));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr; l = l->next) {
    const auto* entry_id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "tovelin-id"));
    if (entry_id != nullptr && id == entry_id) found = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  if (found == nullptr || !gtk_widget_is_sensitive(found)) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found));
  return true;
}

// For the test hooks: the tray's texts, which way it shows, and where the XEmbed icon is.
Json tray_state(const Tray* tray) {
  if (tray == nullptr) return nullptr;
  Json items = Json::array();
  for (const auto& item : tray->config.items) {
    items.push_back({{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
  }
  Json out = {{"id", tray->config.id},
              {"title", tray->config.title},
              {"tooltip", tray->tooltip},
              {"items", std::move(items)},
              {"status_notifier", tray->item_shown()},
              {"xembed_visible", false},
              {"xembed_embedded", false},
              {"menu_open", tray->menu != nullptr && gtk_widget_get_mapped(tray->menu)}};
  TOVELIN_STATUS_ICON_BEGIN
  if (tray->status_icon != nullptr) {
    out["xembed_visible"] = gtk_status_icon_get_visible(tray->status_icon) != FALSE;
    out["xembed_embedded"] = gtk_status_icon_is_embedded(tray->status_icon) != FALSE;
    GdkRectangle area{};
    if (gtk_status_icon_get_geometry(tray->status_icon, nullptr, &area, nullptr)) {
      out["xembed_area"] = {{"x", area.x}, {"y", area.y}, {"width", area.width},
                            {"height", area.height}};
    }
  }
  TOVELIN_STATUS_ICON_END
  return out;
}

}  // namespace tovelin::platform::gtk
