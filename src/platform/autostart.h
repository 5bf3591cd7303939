// Start at login as an XDG autostart entry: <config>/autostart/<application id>.desktop, where
// <config> is XDG_CONFIG_HOME, else ~/.config. The entry starts the program plainly (no extra
// arguments). It is written to a temporary sibling, flushed and renamed into place, so a crash
// never leaves half an entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovelin::platform {

struct AutostartEntry {
  std::string application_id;
  std::string name;
  std::filesystem::path executable;
};

// The folder rule above (not created).
Result<std::filesystem::path> autostart_folder();
// The entry's text: a desktop entry whose Exec quotes the executable path.
std::string autostart_entry_text(const AutostartEntry& entry);
// Exec quoting of the desktop-entry format for one argument.
std::string quote_exec_argument(std::string_view arg);

Result<bool> autostart_is_enabled(const std::filesystem::path& folder, std::string_view application_id);
Status autostart_enable(const std::filesystem::path& folder, const AutostartEntry& entry);
Status autostart_disable(const std::filesystem::path& folder, std::string_view application_id);

// Writes a file that must survive a crash: temporary sibling, fsync, rename, fsync the folder.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             unsigned mode = 0644);

}  // namespace tovelin::platform
