// The rules start-up and the window-close handler apply to the environment and to settings.
//
// Settings are compared as exact text: only "false" turns start at login or close-to-tray off
// ("False", "0" and a missing row keep them on), only "true" starts hidden from the setting.
// TOVELIN_START_MINIMIZED starts hidden whenever it is present with a valid UTF-8 value, even an
// empty one. Pure functions, safe on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovelin::shell {

inline constexpr std::string_view kDataDirVariable = "TOVELIN_DATA_DIR";
inline constexpr std::string_view kStartMinimizedVariable = "TOVELIN_START_MINIMIZED";
inline constexpr std::string_view kDataFolderName = "Tovelin";

// Reads an environment variable: its bytes, or none when it is not set.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The data directory:
//   TOVELIN_DATA_DIR when it is set, valid UTF-8 and not empty: an absolute path is used as
//     given; a relative one is refused (storage_failure naming the variable), since it would
//     put the key, database and recordings wherever the program happened to be started;
//   else the build's own folder, when it was built with one (TOVELIN_DEFAULT_DATA_DIR in CMake);
//   else $XDG_DATA_HOME/Tovelin when XDG_DATA_HOME is absolute;
//   else $HOME/.local/share/Tovelin when HOME is absolute;
//   else storage_failure "no local app data directory".
Result<std::filesystem::path> resolve_data_dir(const EnvReader& env);

// Start at login is refreshed unless the setting is exactly "false".
bool autostart_wanted(const std::optional<std::string>& setting);
// Closing main hides it unless the setting is exactly "false"; an unreadable setting is a
// missing one.
bool close_to_tray_wanted(const std::optional<std::string>& setting);
// Start hidden: the setting is exactly "true", or the variable is present (valid UTF-8).
bool start_hidden(const std::optional<std::string>& setting,
                  const std::optional<std::string>& variable);

// The title bar's theme at start: "dark" is dark, "system" follows the desktop (dark only when
// it says so), anything else and a missing row are light.
bool start_theme_is_dark(const std::optional<std::string>& preference,
                         std::optional<bool> desktop_dark);

}  // namespace tovelin::shell
