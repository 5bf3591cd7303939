#include "shell/startup.h"

#include "commands/recorder_link.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/key_identity.h"
#include "core/durable_file.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/staging_folders.h"

namespace tovelin::shell {
namespace {

Status create_folders(const std::filesystem::path& dir) {
  // Folders the program makes are the user's alone; a data directory that already exists (one
  // the user named, for instance) keeps its mode.
  for (const auto& folder : {dir, dir / "recordings", dir / "logs"}) {
    if (auto made = create_private_dirs(folder, "create folder"); !made) return made;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<AppState>> setup(const StartupHost& host) {
  auto data_dir = resolve_data_dir(host.env);
  if (!data_dir) return fail(std::move(data_dir.error()));
  if (auto made = create_folders(*data_dir); !made) return fail(std::move(made.error()));

  std::shared_ptr<platform::DataProtector> protector = host.make_protector();
  auto key = load_or_create_audio_key(*data_dir, *protector);
  if (!key) return fail(std::move(key.error()));

  auto db = open_database(*data_dir);
  if (!db) return fail(std::move(db.error()));
  // A key that is not the store's (audio.key lost, replaced or from elsewhere) is said plainly in
  // the log; the recordings it cannot open are kept.
  if (auto checked = check_store_key(**db, *key); !checked) return fail(std::move(checked.error()));

  auto recorder = commands::make_recorder(*data_dir, *db, *key);
  auto state = std::make_shared<AppState>(*data_dir, *db, std::move(recorder), *key);
  // A wipe makes its fresh key with the protector that made this one.
  state->key_protector = protector;
  if (host.manage_state) host.manage_state(state);

  // Unsealed audio left by an import or upload that a crash interrupted; a failure here is logged
  // and start-up goes on.
  if (auto swept = sweep_staging_folders(*data_dir); !swept) {
    (void)log_app_error(std::move(swept.error()));
  }

  desktop::FileLog& file = host.log_file != nullptr ? *host.log_file : desktop::file_log();
  if (auto path = file.init_file_logging(*data_dir)) {
    log::info(kAppTarget, "file_logging_ready", {{"path", *path}});
  } else {
    log::error(kAppTarget, "file_logging_failed", {{"error", app_error_debug(path.error())}});
  }

  auto autostart = get_setting_value(*state->db, "general.autostart");
  if (!autostart) return fail(std::move(autostart.error()));
  if (host.shell != nullptr) (void)host.shell->set_autostart(autostart_wanted(*autostart));

  if (host.build_tray) {
    if (auto tray = host.build_tray(); !tray) return fail(std::move(tray.error()));
  }
  if (host.start_detection) {
    if (auto started = host.start_detection(state); !started) {
      return fail(std::move(started.error()));
    }
  }

  auto theme = get_setting_value(*state->db, "themePreference");
  if (!theme) return fail(std::move(theme.error()));
  std::optional<bool> desktop_dark;
  if (*theme && **theme == "system" && host.desktop_prefers_dark) {
    desktop_dark = host.desktop_prefers_dark();
  }
  if (host.shell != nullptr) {
    desktop::TitlebarDesktop& titlebar =
        host.titlebar != nullptr ? *host.titlebar : desktop::titlebar_desktop();
    desktop::apply_titlebar_colors(*host.shell, titlebar, start_theme_is_dark(*theme, desktop_dark));
  }

  auto minimized = get_setting_value(*state->db, "general.startMinimized");
  if (!minimized) return fail(std::move(minimized.error()));
  if (!start_hidden(*minimized, host.env(kStartMinimizedVariable)) && host.shell != nullptr) {
    (void)host.shell->show_window(platform::kMainWindow);
    (void)host.shell->unminimize_window(platform::kMainWindow);
    (void)host.shell->focus_window(platform::kMainWindow);
  }
  return state;
}

}  // namespace tovelin::shell
