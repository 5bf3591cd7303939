// The window-close rule and the second start.
//
// on_close_requested: only a close of `main` is handled (every other window closes as usual).
// While a recording runs, or unless general.closeToTray is exactly "false" (a missing or
// unreadable setting counts as on), main is hidden and tovelin://hidden-to-tray is emitted with
// a null payload; the program stays in the tray. While no tray shows the icon, main is minimized
// instead (nothing is emitted), so the window can still be found; a recording goes on either way.
// Otherwise the close ends the program the way quit_app does, so no process is left without a
// page to serve the tray. Returns true when the shell must keep the window.
//
// on_second_instance: reveals main (show, unminimize, focus) and emits
// tovelin://second-instance with the second start's arguments as a JSON array of strings.
//
// Main loop only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.h"
#include "platform/shell.h"

namespace tovelin::shell {

inline constexpr std::string_view kHiddenToTrayEvent = "tovelin://hidden-to-tray";
inline constexpr std::string_view kSecondInstanceEvent = "tovelin://second-instance";

bool on_close_requested(platform::Shell& shell, AppState* state, std::string_view label);
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args);

}  // namespace tovelin::shell
