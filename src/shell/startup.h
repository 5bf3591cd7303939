// Start-up: the setup hook the shell runs once on its main loop, after the windows exist (all
// hidden) and before any command is served.
//
// In order, each step relying on the earlier ones:
//   1  the data directory (startup_rules.h: resolve_data_dir)
//   2  the folders: the data directory, recordings, logs
//   3  the audio key (audio.key, through the user's data protector)
//   4  the database: tovelin.sqlite with its pragmas and migrations
//   5  the recorder and the AppState, handed to the shell and the dispatcher
//   6  the daily diagnostic file: INFO file_logging_ready {path} or ERROR file_logging_failed
//      {error} (target tovelin_lib); a failure here never stops start-up
//   7  start at login: refreshed unless general.autostart is exactly "false" (its outcome is
//      ignored; an unreadable setting stops start-up)
//   8  the tray
//   9  the detection thread
//  10  the widget window is already shadowless and transparent from its configuration
//  11  main's title bar from themePreference ("system" follows the desktop)
//  12  main shown (show, unminimize, focus) unless general.startMinimized is exactly "true" or
//      TOVELIN_START_MINIMIZED is present
// Any other failure ends start-up with its AppError, and no later step runs: a failed migration
// leaves no tray and no detection thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "commands/app_state.h"
#include "core/error.h"
#include "desktop/file_log.h"
#include "desktop/titlebar.h"
#include "platform/data_protection.h"
#include "platform/shell.h"
#include "shell/startup_rules.h"

namespace tovelin::shell {

inline constexpr std::string_view kAppTarget = "tovelin_lib";

// What start-up works with; the program gives the real pieces, tests their own.
struct StartupHost {
  platform::Shell* shell = nullptr;
  EnvReader env = process_env;
  desktop::FileLog* log_file = nullptr;  // none: the program's file_log()
  std::function<std::unique_ptr<platform::DataProtector>()> make_protector = [] {
    return platform::make_user_data_protector();
  };
  std::function<void(std::shared_ptr<AppState>)> manage_state;
  std::function<Status()> build_tray;
  std::function<Status(std::shared_ptr<AppState>)> start_detection;
  std::function<std::optional<bool>()> desktop_prefers_dark;
  desktop::TitlebarDesktop* titlebar = nullptr;  // none: titlebar_desktop()
};

Result<std::shared_ptr<AppState>> setup(const StartupHost& host);

}  // namespace tovelin::shell
