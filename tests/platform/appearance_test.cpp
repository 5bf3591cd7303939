// The toolkit's prefer-dark setting follows the desktop's colour scheme, at start and when it
// changes later. A settings portal of the test's own answers on a private session bus.
#include "platform/appearance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tovelin::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalXml = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// The appearance part of the settings portal, served from a thread of its own (the code under
// test asks it synchronously from the main thread).
class FakePortal {
 public:
  explicit FakePortal(guint32 scheme) : scheme_(scheme) {
    thread_ = std::thread([this] { serve(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!owned_.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return owned_.load(); }

  // Changes the scheme and announces it as the portal does.
  void change(guint32 scheme) {
    scheme_.store(scheme);
    g_dbus_connection_emit_signal(
        bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                      g_variant_new_uint32(scheme)),
        nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakePortal*>(data);
          const char* space = nullptr;
          const char* key = nullptr;
          g_variant_get(parameters, "(&s&s)", &space, &key);
          if (std::string_view(space) != "org.freedesktop.appearance" ||
              std::string_view(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
            return;
          }
          // The portal's Read wraps the value in one more variant.
          g_dbus_method_invocation_return_value(
              invocation,
              g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->scheme_))));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      owned_.store(result == 1);  // primary owner
    }
    g_main_loop_run(loop_);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::atomic<guint32> scheme_;
  std::atomic<bool> owned_{false};
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
};

bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

// Runs the main loop until the setting reads `dark`, for at most a generous bound.
bool wait_for_dark(bool dark) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (prefers_dark() != dark) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(DesktopColorScheme, PreferDarkFollowsThePortalAtStartAndOnEveryChange) {
  setenv("NO_AT_BRIDGE", "1", 1);  // the private bus has no accessibility bus to offer
  const char* display = std::getenv("DISPLAY");
  const std::string kept = display != nullptr ? display : "";
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);  // this process's session bus from here on; it also unsets DISPLAY
  if (!kept.empty()) setenv("DISPLAY", kept.c_str(), 1);
  {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    FakePortal portal(1);
    ASSERT_TRUE(portal.ready());
    follow_desktop_color_scheme();
    EXPECT_TRUE(prefers_dark());  // read at once, without waiting for a change

    portal.change(2);
    EXPECT_TRUE(wait_for_dark(false));
    portal.change(1);
    EXPECT_TRUE(wait_for_dark(true));
    // "No preference" is not a scheme: the setting stays as it was.
    portal.change(0);
    portal.change(2);
    EXPECT_TRUE(wait_for_dark(false));
    EXPECT_EQ(desktop_prefers_dark(), std::optional<bool>(false));
  }
  // The subscription keeps the bus connection for the program's life, so the daemon is stopped
  // without waiting for that connection to go (as g_test_dbus_down, and so the last unref of the
  // bus object, would for 30 s); the object is left to the end of the process.
  g_test_dbus_stop(bus);
}

}  // namespace
}  // namespace tovelin::platform
