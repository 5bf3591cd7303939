/*
 * Plays the desktop's side of the tray protocol on the session bus: it owns the watcher name,
 * remembers the item that registers, then reads that item's properties and menu and sends it
 * clicks. A thread with its own main loop answers incoming calls, while the query methods make
 * blocking calls from the caller's thread over the same connection. The two sides share the item's
 * bus name and path under one mutex, and a condition variable wakes whoever waits for them. A test
 * should check ready() and then wait_for_item() before querying, because the item's address is
 * empty until it registers.
 */
#include "tray_host_stub.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tovelin::testing {

namespace {

constexpr char kWatcherXml[] = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// Kept on the heap behind state_, because its address is given to the thread and to GDBus as
// callback data and must not change.
struct TrayHostStub::State {
  GDBusConnection* bus = nullptr;
  // A private context, so the callbacks run on the stub's thread and do not need the test to run a
  // main loop.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  guint owner = 0;
  guint registration = 0;
  std::mutex mutex;
  std::condition_variable cv;
  // Set only when the name was acquired. finished_owning is set on either outcome and is what ends
  // the constructor's wait.
  bool owned = false;
  bool finished_owning = false;
  // Empty until an item registers, which is the condition wait_for_item tests. A later
  // registration replaces the earlier one.
  std::string item_bus;
  std::string item_path;

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the text from params, so it is copied into the strings below before the call
      // returns.
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(s->mutex);
      // Items register in two ways. A path such as "/a/item" sent by ":1.42" is stored as bus
      // ":1.42" with that path. Anything else is taken as a bus name and gets the default path.
      if (service != nullptr && service[0] == '/') {
        s->item_bus = sender;
        s->item_path = service;
      } else {
        s->item_bus = service != nullptr ? service : sender;
        s->item_path = "/StatusNotifierItem";
      }
      s->cv.notify_all();
    }
    // Reached for host registration as well, so that the caller gets its empty reply and does not
    // wait until its call times out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* s = static_cast<State*>(data);
    // The two fixed answers need no shared state and return before the lock is taken.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(s->mutex);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // Bus name and path are joined without a separator, for example ":1.42/StatusNotifierItem".
    // With no item the array is empty.
    if (!s->item_bus.empty()) g_variant_builder_add(&b, "s", (s->item_bus + s->item_path).c_str());
    return g_variant_builder_end(&b);
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::lock_guard lock(s->mutex);
    s->owned = true;
    s->finished_owning = true;
    s->cv.notify_all();
  }

  // GDBus also calls this when the name could not be obtained at all, so the constructor stops
  // waiting and owned stays false.
  static void on_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* s = static_cast<State*>(data);
    std::lock_guard lock(s->mutex);
    s->finished_owning = true;
    s->cv.notify_all();
  }
};

TrayHostStub::TrayHostStub() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  // A connection of the stub's own, to the session bus of this moment, closed when the stub
  // goes: the process's shared session connection would outlive the stub (and the test's bus),
  // and the next test's stub would meet the old bus through it.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a bus there is no thread and no loop: ready() is false, and the destructor skips what
  // was never made.
  if (address == nullptr || address[0] == '\0') return;
  s->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (s->bus == nullptr) return;
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  // The raw pointer stays valid because the destructor joins this thread before State is
  // destroyed.
  s->thread = std::thread([s] {
    // Has to come before the registration and the name request, since GDBus delivers their
    // callbacks to the context that is the thread's default at that moment.
    g_main_context_push_thread_default(s->context);
    static const GDBusInterfaceVTable vtable = {State::on_call, State::on_get, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object already there.
    s->registration = g_dbus_connection_register_object(
        s->bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, s, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    s->owner = g_bus_own_name_on_connection(s->bus, "org.kde.StatusNotifierWatcher",
                                            G_BUS_NAME_OWNER_FLAGS_NONE, State::on_acquired,
                                            State::on_lost, s, nullptr);
    // Blocks until the destructor quits the loop. The clean-up after it then runs on the same
    // thread that did the set-up.
    g_main_loop_run(s->loop);
    g_bus_unown_name(s->owner);
    g_dbus_connection_unregister_object(s->bus, s->registration);
    g_main_context_pop_thread_default(s->context);
  });
  std::unique_lock lock(s->mutex);
  // Waits for either outcome, for at most 30 seconds. The predicate also covers an answer that
  // came before the wait began.
  s->cv.wait_for(lock, std::chrono::seconds(30), [s] { return s->finished_owning; });
}

TrayHostStub::~TrayHostStub() {
  State* s = state_.get();
  // The loop exists exactly when the thread was started. Quit and join come before the unrefs,
  // because the thread uses the loop and the context until it ends.
  if (s->loop != nullptr) {
    g_main_loop_quit(s->loop);
    if (s->thread.joinable()) s->thread.join();
    g_main_loop_unref(s->loop);
    g_main_context_unref(s->context);
  }
  if (s->bus != nullptr) {
    // Closed after the join, since the thread still needs the connection to give up the name and
    // the object.
    g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
    g_object_unref(s->bus);
  }
}

bool TrayHostStub::ready() const { return state_->owned; }

bool TrayHostStub::wait_for_item(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  // Returns at once if an item has already registered, and false if the bound passes without one.
  return state_->cv.wait_for(lock, bound, [this] { return !state_->item_bus.empty(); });
}

std::optional<std::string> TrayHostStub::item_property_string(const std::string& name) {
  std::string bus, path;
  {
    // The address is copied and the lock released before the blocking call. Held for up to 10
    // seconds, it would stop on_call from recording a registration.
    std::lock_guard lock(state_->mutex);
    bus = state_->item_bus;
    path = state_->item_path;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<std::string> out;
  // The item's Menu property is an object path and not a plain string, so both types are accepted.
  // A value of another type gives nullopt, as a failed call does.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(inner, nullptr);
  }
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

namespace {

// Properties.Get of one property; null when the call fails. The caller unrefs the value.
GVariant* get_property(GDBusConnection* bus, const std::string& name, const std::string& path,
                       const char* interface, const std::string& property) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, property.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return nullptr;
  GVariant* inner = nullptr;
  // Unpacking "v" gives a reference of its own, so the value outlives the reply released next.
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  return inner;
}

}  // namespace

std::optional<bool> TrayHostStub::item_property_bool(const std::string& name) {
  std::string bus, path;
  {
    std::lock_guard lock(state_->mutex);
    bus = state_->item_bus;
    path = state_->item_path;
  }
  GVariant* value = get_property(state_->bus, bus, path, "org.kde.StatusNotifierItem", name);
  if (value == nullptr) return std::nullopt;
  std::optional<bool> out;
  // A property of another type leaves out empty, so the caller cannot tell it from a failed call.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
  g_variant_unref(value);
  return out;
}

std::optional<std::string> TrayHostStub::tooltip_title() {
  std::string bus, path;
  {
    std::lock_guard lock(state_->mutex);
    bus = state_->item_bus;
    path = state_->item_path;
  }
  GVariant* value = get_property(state_->bus, bus, path, "org.kde.StatusNotifierItem", "ToolTip");
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // The type is checked first because unpacking a child with the wrong format is an error in GLib.
  // The title is child 2, after the icon name and the pixmaps.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar* title = nullptr;
    g_variant_get_child(value, 2, "&s", &title);
    // title points into value, so it is copied before the unref.
    out = title;
  }
  g_variant_unref(value);
  return out;
}

std::optional<std::string> TrayHostStub::menu_text_direction() {
  // Two steps: the item's Menu property names the menu object, which is then asked under the
  // item's own bus name.
  auto menu_path = item_property_string("Menu");
  if (!menu_path) return std::nullopt;
  std::string bus;
  {
    std::lock_guard lock(state_->mutex);
    bus = state_->item_bus;
  }
  GVariant* value = get_property(state_->bus, bus, *menu_path, "com.canonical.dbusmenu", "TextDirection");
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

bool TrayHostStub::call_item(const std::string& method, int x, int y) {
  std::string bus, path;
  {
    std::lock_guard lock(state_->mutex);
    bus = state_->item_bus;
    path = state_->item_path;
  }
  // Fits item methods that take two integers, such as Activate. Passing no reply type accepts any
  // result, so false means the call failed or timed out.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, bus.c_str(), path.c_str(), "org.kde.StatusNotifierItem", method.c_str(),
      g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::vector<TrayMenuEntry> TrayHostStub::menu() {
  std::vector<TrayMenuEntry> out;
  auto menu_path = item_property_string("Menu");
  if (!menu_path) return out;
  std::string bus;
  {
    std::lock_guard lock(state_->mutex);
    bus = state_->item_bus;
  }
  // An empty list of property names asks for all properties of each entry.
  const gchar* none[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, bus.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return out;
  // Child 0 of the reply is the revision. The layout node holds an id, its properties and its
  // children, hence index 2 below.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children arrive as an array of variants, so each has to be unboxed before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    // A menu may leave out properties that have their default value, so an entry without "enabled"
    // counts as enabled.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    gboolean visible = TRUE;
    // Hidden only when "visible" is present and false. Such entries are left out of the result.
    bool shown = !g_variant_lookup(props, "visible", "b", &visible) || visible;
    // Label and type were borrowed from props and already copied into entry, so it can be released
    // here.
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    if (shown) out.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

bool TrayHostStub::click(int id) {
  auto menu_path = item_property_string("Menu");
  if (!menu_path) return false;
  std::string bus;
  {
    std::lock_guard lock(state_->mutex);
    bus = state_->item_bus;
  }
  // id is an entry's id as returned by menu(). The data value and the timestamp are both sent as
  // 0. True means the menu answered the event, not that the action behind it has finished.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, bus.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace tovelin::testing
