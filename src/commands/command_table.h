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

namespace tovelin::commands {

inline constexpr std::array<std::string_view, 57> kCommandOrder = {
    "list_audio_devices",
    "test_audio_channel",
    "start_recording",
    "attach_meeting",
    "pause_recording",
    "resume_recording",
    "stop_recording",
    "discard_recording",
    "upsert_discard_tombstone",
    "pending_discard_tombstones",
    "clear_discard_tombstone",
    "bump_discard_tombstone",
    "recording_snapshot",
    "pending_uploads",
    "read_chunk",
    "mark_upload_result",
    "abandon_upload",
    "pending_meeting_registrations",
    "mark_registration_retry",
    "pending_finalizations",
    "mark_finalization_result",
    "find_recoverable_sessions",
    "recover_session",
    "discard_session",
    "keep_session_without_processing",
    "local_audio_for_meeting",
    "delete_local_audio",
    "delete_all_local_audio",
    "local_storage_usage",
    "begin_import_audio_store",
    "append_import_audio_store",
    "finish_import_audio_store",
    "get_setting",
    "set_setting",
    "get_secure_auth_setting",
    "set_secure_auth_setting",
    "delete_secure_auth_setting",
    "cache_meetings",
    "cached_meetings",
    "set_detection_mode",
    "dismiss_candidate",
    "app_version",
    "show_main_window",
    "apply_titlebar_theme",
    "quit_app",
    "set_widget_visible",
    "set_detection_visible",
    "pending_detection",
    "wipe_local_data",
    "save_export_download",
    "open_debug_console",
    "append_debug_log",
    "http_request",
    "begin_http_upload_buffer",
    "append_http_upload_buffer",
    "http_put_upload_buffer",
    "discard_http_upload_buffer",
};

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
