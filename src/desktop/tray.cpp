/*
 * Describes the tray's menu as data and routes the chosen item ids back to the main window's UI.
 * build_tray hands the configuration to the desktop shell; its callbacks later enter
 * on_tray_menu_event or reveal_main_window. Events leave through emit_app_event.
 */
#include "desktop/tray.h"

namespace tovelin::desktop {

platform::TrayConfig tray_config(platform::Shell& shell) {
  platform::TrayConfig config;
  config.id = std::string(kTrayId);
  config.title = std::string(kTrayTitleIdle);
  config.recording_title = std::string(kTrayTitleRecording);
  // The ids must match the texts compared in on_tray_menu_event, or the item does nothing when
  // chosen. The entries with empty id and label are the separators.
  config.items = {
      {"status", "לא מתעד", false},
      {"", "", true},
      {"open", "פתיחת Tovelin", true},
      {"start", "התחל תיעוד", true},
      {"pause", "השהיית התיעוד", true},
      {"stop", "סיום התיעוד", true},
      {"", "", true},
      {"quit", "יציאה", true},
  };
  // Both callbacks keep a reference to the shell, so it must outlive the tray that holds this
  // configuration.
  config.on_item = [&shell](std::string_view id) { on_tray_menu_event(shell, id); };
  config.on_activate = [&shell] { reveal_main_window(shell); };
  return config;
}

Status build_tray(platform::DesktopShell& shell) { return shell.create_tray(tray_config(shell)); }

void reveal_main_window(platform::Shell& shell) {
  (void)shell.show_window(platform::kMainWindow);
  (void)shell.unminimize_window(platform::kMainWindow);
  (void)shell.focus_window(platform::kMainWindow);
}

// The name is checked before anything is sent: a refused one returns its error and no window
// receives an event.
Status emit_app_event(platform::Shell& shell, std::string_view name) {
  auto valid = platform::check_event_name(name);
  if (!valid) return valid;
  shell.emit_event(name, nullptr);
  return {};
}

void on_tray_menu_event(platform::Shell& shell, std::string_view item_id) {
  if (item_id == "open") {
    reveal_main_window(shell);
  } else if (item_id == "start") {
    reveal_main_window(shell);
    (void)emit_app_event(shell, kTrayStartEvent);
  } else if (item_id == "pause") {
    (void)emit_app_event(shell, kTrayPauseEvent);
  } else if (item_id == "stop") {
    (void)emit_app_event(shell, kTrayStopEvent);
  } else if (item_id == "quit") {
    // The quit is confirmed in the main window; a file dialog left open would stand in front of
    // the confirmation, out of reach, so it is closed as cancelled first.
    shell.cancel_file_dialogs();
    (void)emit_app_event(shell, kTrayQuitEvent);
  }
}

void update_tray_status(platform::Shell& shell, bool active) { shell.set_tray_recording(active); }

}  // namespace tovelin::desktop
