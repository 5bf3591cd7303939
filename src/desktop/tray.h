// The tray icon and its menu. The tray does not act on the recorder: its items turn into named
// events that the main window's UI handles, and the recording commands keep the title in step
// with the recorder through update_tray_status.
//
// Menu, top to bottom: status (disabled; "תיעוד פעיל" while a recording runs, else "לא מתעד",
// since this tray shows no tooltip), separator, open, start, pause, stop,
// separator, quit. open reveals the main window; start reveals it and then emits
// tovelin://tray-start-recording; pause, stop and quit only emit their events (null payload, to
// every window). Main loop only, except update_tray_status (any thread).
#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/desktop_shell.h"

namespace tovelin::desktop {

inline constexpr std::string_view kTrayId = "tovelin-tray";
inline constexpr std::string_view kTrayTitleIdle = "Tovelin";
inline constexpr std::string_view kTrayTitleRecording = "Tovelin - תיעוד פעיל";

inline constexpr std::string_view kTrayStartEvent = "tovelin://tray-start-recording";
inline constexpr std::string_view kTrayPauseEvent = "tovelin://tray-pause-recording";
inline constexpr std::string_view kTrayStopEvent = "tovelin://tray-stop-recording";
inline constexpr std::string_view kTrayQuitEvent = "tovelin://tray-quit-requested";

// The tray's items in menu order, with the menu handler bound to the shell.
platform::TrayConfig tray_config(platform::Shell& shell);
Status build_tray(platform::DesktopShell& shell);

// Dispatches a chosen item by its id (exact text); unknown ids and status do nothing.
void on_tray_menu_event(platform::Shell& shell, std::string_view item_id);
// Shows, unminimizes and focuses main, each failure ignored; nothing when there is no main.
void reveal_main_window(platform::Shell& shell);
// Emits the named event with a null payload to every window; an invalid name is refused.
Status emit_app_event(platform::Shell& shell, std::string_view name);
// The title "Tovelin - תיעוד פעיל" and the status item "תיעוד פעיל" while a recording runs,
// else "Tovelin" and "לא מתעד".
void update_tray_status(platform::Shell& shell, bool active);

}  // namespace tovelin::desktop
