// The local copy of an imported recording: begin_import_audio_store, append_import_audio_store
// and finish_import_audio_store.
//
// The page stages a mono WAV in <data dir>/import_staging/<staging id>/audio.wav (both folders
// readable by the user only) by Base64 slices of 1 to 2 MiB, then finishes it: the WAV (at least
// 44 bytes) is sealed with the audio key into recordings/<session>/microphone/000000.wav, and a
// new session (source "import", already kept_local) is stored with its one chunk row, without an
// upload-queue row, in one transaction. Only after that is the meeting's previous local copy (its
// newest session, noted before anything was written) removed, folder and rows, so a failed
// finish never loses the copy the meeting had. The staging folder goes once the finish succeeds.
// Main loop only.
#pragma once

#include "commands/command_table.h"

namespace tovelin::commands {

inline constexpr std::size_t kMaxImportSliceBytes = 2'097'152;
inline constexpr std::size_t kMinImportedAudioBytes = 44;
inline constexpr std::size_t kMaxImportTitleScalars = 200;

void register_import_commands(CommandRows& rows);

}  // namespace tovelin::commands
