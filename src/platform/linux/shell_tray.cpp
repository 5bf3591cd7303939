// The tray of the GTK shell: a status notifier item (AppIndicator) with a menu. The item has no
// tooltip of its own, so the tooltip text is its title; hosts open the menu on a left click too.
#include <libayatana-appindicator/app-indicator.h>

#include "core/log.h"
#include "platform/linux/shell_gtk.h"

namespace tovelin::platform::gtk {

struct Tray {
  GtkShell* shell = nullptr;
  TrayConfig config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  bool host_missing_logged = false;
  std::string title;
  bool recording = false;
  std::vector<GtkWidget*> entries;  // one per item, in menu order
};

void TrayDeleter::operator()(Tray* tray) const {
  if (tray == nullptr) return;
  if (tray->indicator != nullptr) {
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray->indicator);
  }
  delete tray;
}

namespace {

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tovelin-id"));
  log::debug(kTarget, "tray_item_chosen", {{"id", id != nullptr ? id : ""}});
  if (id != nullptr && tray->config.on_item) tray->config.on_item(id);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (!connected && !tray->host_missing_logged) {
    tray->host_missing_logged = true;
    log::warn(kTarget, "tray_host_missing");
  }
}

// The icon goes to the host as a file: a PNG of the configured pixels, or one transparent pixel.
Result<std::filesystem::path> write_icon(const std::filesystem::path& folder,
                                         const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> pixels = rgba;
  int side = 16;
  if (pixels.size() != 16 * 16 * 4) {
    pixels.assign(4, 0);
    side = 1;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, side,
                                               side, side * 4, nullptr, nullptr);
  const auto path = folder / "tovelin-tray.png";
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(AppError::storage("tray icon: " + text));
  }
  return path;
}

}  // namespace

Status GtkShell::create_tray(TrayConfig config) {
  std::filesystem::path folder =
      listener_ ? listener_->folder() : std::filesystem::path(g_get_user_runtime_dir());
  auto icon = write_icon(folder, config_.icon_rgba);
  if (!icon) return fail(icon.error());

  std::unique_ptr<Tray, TrayDeleter> tray(new Tray);
  tray->shell = this;
  tray->config = std::move(config);
  tray->title = tray->config.title;
  tray->menu = gtk_menu_new();
  for (const auto& item : tray->config.items) {
    GtkWidget* entry = nullptr;
    if (item.id.empty()) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "tovelin-id", g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), tray.get());
    }
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), entry);
    tray->entries.push_back(entry);
  }

  const std::string icon_name = icon->stem().string();
  tray->indicator = app_indicator_new_with_path(tray->config.id.c_str(), icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                icon->parent_path().c_str());
  if (tray->indicator == nullptr) return fail(AppError::internal("tray: cannot create the item"));
  g_signal_connect(tray->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(on_connection_changed), tray.get());
  app_indicator_set_title(tray->indicator, tray->title.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = std::move(tray);
  return {};
}

bool GtkShell::has_tray() const { return tray_ != nullptr; }

void GtkShell::set_tray_recording(bool recording) {
  auto apply = [this, recording] {
    if (!tray_) return;
    tray_->title = recording ? tray_->config.recording_title : tray_->config.title;
    app_indicator_set_title(tray_->indicator, tray_->title.c_str());
    // The host shows no tooltip, so items with a recording text carry the status too.
    tray_->recording = recording;
    for (std::size_t i = 0; i < tray_->config.items.size(); ++i) {
      const auto& item = tray_->config.items[i];
      if (item.id.empty() || item.recording_text.empty()) continue;
      const std::string& text = recording ? item.recording_text : item.text;
      gtk_menu_item_set_label(GTK_MENU_ITEM(tray_->entries[i]), text.c_str());
    }
  };
  if (on_main_thread()) {
    apply();
  } else {
    post_to_main(apply);
  }
}

// For the test hooks: the tray's title and menu.
Json tray_state(const Tray* tray) {
  if (tray == nullptr) return nullptr;
  Json items = Json::array();
  for (const auto& item : tray->config.items) {
    const bool changed = tray->recording && !item.id.empty() && !item.recording_text.empty();
    items.push_back({{"id", item.id},
                     {"text", changed ? item.recording_text : item.text},
                     {"enabled", item.enabled}});
  }
  return {{"id", tray->config.id}, {"title", tray->title}, {"items", std::move(items)}};
}

}  // namespace tovelin::platform::gtk
