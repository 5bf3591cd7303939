// The command table: every command the UI can call, in the order of the permission list.
//
// Each command group adds its rows through its register function (declared here, defined in the
// group's file); command_table() collects them and orders them by kCommandOrder. A name of
// kCommandOrder without a row is not a command.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "core/command_names.h"

namespace tovelin::commands {

// The order of the permission list, which the table follows.
inline constexpr const auto& kCommandOrder = kCommandNames;

using CommandRows = std::vector<CommandSpec>;

// The register functions of the command groups, one per group file; each appends its rows.
// A new group adds its declaration here and its call in command_table.cpp.
void register_audio_commands(CommandRows& rows);     // audio_commands.cpp
void register_net_commands(CommandRows& rows);       // net_commands.cpp
void register_recovery_commands(CommandRows& rows);  // recovery_commands.cpp
void register_storage_commands(CommandRows& rows);   // storage_commands.cpp
void register_import_commands(CommandRows& rows);    // import_commands.cpp
void register_audio_commands(CommandRows& rows);  // audio_commands.cpp
void register_sync_commands(CommandRows& rows);  // sync_commands.cpp
void register_settings_commands(CommandRows& rows);  // settings_commands.cpp
void register_audio_commands(CommandRows& rows);   // audio_commands.cpp
void register_window_commands(CommandRows& rows);  // window_commands.cpp
void register_debug_commands(CommandRows& rows);   // debug_commands.cpp
void register_net_commands(CommandRows& rows);
void register_audio_commands(CommandRows& rows);  // audio_commands.cpp
void register_recording_commands(CommandRows& rows);  // recording_commands.cpp

}  // namespace tovelin::commands
