/*
 * Reads the desktop's dark or light preference and its high-contrast switch, keeps GTK's
 * dark-theme setting in step with the former, and colours title bars through CSS. The preference
 * has three outcomes, dark, light or empty, and an empty answer from the settings portal passes
 * the question on to GSettings. Following the desktop means applying the answer at once, then
 * hooking both sources so that later changes end in set_prefer_dark. Title bar painting is
 * separate: its colours come from the caller.
 */
#include "platform/appearance.h"

#include <fmt/core.h>

#include <string>

#include "platform/linux/shell_gtk.h"

namespace tovelin::platform {
namespace {

std::optional<bool> portal_prefers_dark() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GError* error = nullptr;
  // Blocks the caller for at most 1000 ms. With NO_AUTO_START a portal that isn't running is not
  // launched for this question; the call then fails and the answer is empty.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  GVariant* outer = nullptr;
  g_variant_get(reply, "(v)", &outer);
  // Read wraps the value in one more variant than its documentation shows.
  GVariant* value = outer;
  // Each inner value comes with its own reference, so the wrapper can be released before stepping
  // in. A reply holding a variant around uint32 1 takes one turn and gives dark; a value with no
  // extra wrapper takes none.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> out;
  // Scheme 0, an unknown number or another type leaves the result empty rather than false, which
  // lets desktop_prefers_dark go on to GSettings.
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(value);  // 0 no preference, 1 dark, 2 light
    if (scheme == 1) out = true;
    if (scheme == 2) out = false;
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// A settings object when its schema is installed and has the key; g_settings_new would abort.
GSettings* settings_with_key(const char* schema_id, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
  if (schema == nullptr) return nullptr;
  // The key is checked as well as the schema because GLib also treats reading a key the schema
  // lacks as a fatal error. The caller owns the object returned and must unref it.
  const bool has = g_settings_schema_has_key(schema, key);
  g_settings_schema_unref(schema);
  return has ? g_settings_new(schema_id) : nullptr;
}

std::optional<bool> settings_prefer_dark() {
  GSettings* settings = settings_with_key("org.gnome.desktop.interface", "color-scheme");
  if (settings == nullptr) return std::nullopt;
  char* scheme = g_settings_get_string(settings, "color-scheme");
  std::optional<bool> out;
  if (scheme != nullptr) {
    const std::string_view s(scheme);
    if (s == "prefer-dark") out = true;
    // Here "default" counts as light, whereas the portal's "no preference" counts as no answer;
    // any other string stays empty.
    if (s == "prefer-light" || s == "default") out = false;
    g_free(scheme);
  }
  g_object_unref(settings);
  return out;
}

// The red byte is the lowest and blue the third, so the bytes are written out from the low end:
// 0x00332211 becomes #112233. The top byte is ignored.
std::string css_colour(std::uint32_t bgr) {
  return fmt::format("#{:02x}{:02x}{:02x}", bgr & 0xff, (bgr >> 8) & 0xff, (bgr >> 16) & 0xff);
}

}  // namespace

std::optional<bool> desktop_prefers_dark() {
  // This tests whether the portal answered, not what it said: an answer of light (false) is
  // returned too and GSettings is not asked.
  if (auto portal = portal_prefers_dark()) return portal;
  return settings_prefer_dark();
}

bool desktop_high_contrast() {
  GSettings* settings = settings_with_key("org.gnome.desktop.a11y.interface", "high-contrast");
  if (settings == nullptr) return false;
  const bool on = g_settings_get_boolean(settings, "high-contrast") != FALSE;
  g_object_unref(settings);
  return on;
}

namespace {

void set_prefer_dark(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  // Every set reloads the whole theme, even to the value it already has; at start-up, where the
  // desktop's answer is usually the default, that reload stood between the windows and the first
  // one shown.
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current != FALSE) == dark) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// With no answer from either source GTK's setting stays as it is.
void apply_desktop_scheme() {
  if (auto dark = desktop_prefers_dark()) set_prefer_dark(*dark);
}

// The portal announces every change of a setting: (namespace, key, value).
void on_portal_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                               const char*, GVariant* parameters, gpointer) {
  // Checked first because g_variant_get requires the format to match the value's type.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from parameters and must not be freed or outlive them; value is a
  // reference of our own, released at the end whichever branch ran.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::string_view(space) == "org.freedesktop.appearance" &&
      std::string_view(key) == "color-scheme") {
    while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
      const guint32 scheme = g_variant_get_uint32(value);  // 0 no preference, 1 dark, 2 light
      if (scheme == 1 || scheme == 2) set_prefer_dark(scheme == 1);
    }
  }
  g_variant_unref(value);
}

void on_interface_setting_changed(GSettings*, const char*, gpointer) {
  apply_desktop_scheme();
}

}  // namespace

// May be called again: the scheme is applied afresh, but the static flag keeps the handlers from
// being connected twice and running twice for one change.
void follow_desktop_color_scheme() {
  apply_desktop_scheme();
  // And later changes, for as long as the program runs: the portal's change signal, and the
  // desktop's own setting for when no portal answers (the portal, when there is one, still
  // decides, since apply_desktop_scheme asks it first).
  static bool following = false;
  if (following) return;
  following = true;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
        on_portal_setting_changed, nullptr, nullptr);
    g_object_unref(bus);  // the subscription keeps the shared connection
  }
  if (GSettings* settings = settings_with_key("org.gnome.desktop.interface", "color-scheme")) {
    // Kept for the program's life: it is what delivers the change signal.
    g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(on_interface_setting_changed),
                     nullptr);
  }
}

// Fails with not_found both for an unknown label and for a shell that isn't the GTK one. A window
// without a title bar widget is given a header bar, but only if it is decorated and not yet
// realized, since GTK expects a custom title bar to be set before the window is shown.
Status paint_title_bar(DesktopShell& shell, std::string_view label, const TitleBarPaint& paint) {
  auto* gtk_shell = dynamic_cast<gtk::GtkShell*>(&shell);
  gtk::Window* w = gtk_shell != nullptr ? gtk_shell->find(label) : nullptr;
  if (w == nullptr) return fail(AppError::not_found());
  GtkWindow* win = GTK_WINDOW(w->window);
  GtkWidget* bar = gtk_window_get_titlebar(win);
  if (bar == nullptr) {
    if (!gtk_window_get_decorated(win) || gtk_widget_get_realized(w->window)) {
      return fail(AppError::internal("the window has no header bar"));
    }
    bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), gtk_window_get_title(win));
    gtk_widget_show(bar);
    gtk_window_set_titlebar(win, bar);
  }
  // The provider below applies to the whole screen, so the widget name is what confines the rules
  // to this bar: label "main" gives the selector #tovelin-titlebar-main.
  const std::string name = "tovelin-titlebar-" + std::string(label);
  gtk_widget_set_name(bar, name.c_str());
  const std::string css = fmt::format(
      "#{0} {{ background: {1}; background-image: none; color: {2}; box-shadow: none; "
      "border-bottom: 1px solid {3}; }}\n"
      "#{0} .title, #{0} button, #{0} label {{ color: {2}; }}\n",
      name, css_colour(paint.caption), css_colour(paint.text), css_colour(paint.border));
  // The provider is kept on the bar so that a repaint finds it again. Loading new CSS replaces the
  // provider's old rules, where adding a provider on each call would pile them up on the screen.
  auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(bar), "tovelin-css"));
  if (provider == nullptr) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(bar),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Hands our creation reference to the bar, which drops it when the bar is destroyed; the
    // screen holds its own.
    g_object_set_data_full(G_OBJECT(bar), "tovelin-css", provider, g_object_unref);
  }
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(bar);
  // The opposite class goes first, so a bar that switches between dark and light never carries
  // both.
  gtk_style_context_remove_class(style, paint.dark ? "tovelin-light" : "tovelin-dark");
  gtk_style_context_add_class(style, paint.dark ? "tovelin-dark" : "tovelin-light");
  return {};
}

}  // namespace tovelin::platform
