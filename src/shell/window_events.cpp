/*
 * Decides what closing the main window does, from the recording state and one stored setting, and
 * answers a second start by revealing main before emitting its arguments.
 */
#include "shell/window_events.h"

#include "commands/recorder_link.h"
#include "commands/window_commands.h"
#include "core/settings_store.h"
#include "desktop/tray.h"
#include "shell/startup_rules.h"

namespace tovelin::shell {

bool on_close_requested(platform::Shell& shell, AppState* state, std::string_view label) {
  if (label != platform::kMainWindow) return false;
  // Stays empty without a state or after a failed read; close_to_tray_wanted takes empty as yes,
  // so doubt hides the window instead of quitting.
  std::optional<std::string> setting;
  if (state != nullptr) {
    auto read = get_setting_value(*state->db, "general.closeToTray");
    if (read) setting = *read;
  }
  const bool recording = state != nullptr && commands::recording_active(*state);
  if (recording || close_to_tray_wanted(setting)) {
    (void)shell.hide_window(platform::kMainWindow);
    (void)desktop::emit_app_event(shell, kHiddenToTrayEvent);
    return true;
  }
  commands::quit_application(shell, state);
  return true;
}

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args) {
  desktop::reveal_main_window(shell);
  shell.emit_event(kSecondInstanceEvent, Json(args));
}

}  // namespace tovelin::shell
