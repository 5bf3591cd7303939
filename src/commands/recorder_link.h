// What the shell's commands and hooks ask of the recorder: making it at start-up, whether a
// recording runs, and ending one for exit without finalizing it (its session stays `recording`,
// to be recovered at the next start). An application state without a recorder has no recording.
// The exit flush itself is the recording commands' exit_flush (recording_commands.h).
#pragma once

#include <filesystem>
#include <memory>

#include "commands/app_state.h"
#include "core/error.h"

namespace tovelin::commands {

// The recorder on the system's audio, clock and free-space probe.
std::shared_ptr<audio::Recorder> make_recorder(const std::filesystem::path& data_dir,
                                               std::shared_ptr<Db> db, const AudioKey& key);
bool recording_active(const AppState& state);
// Nothing when no recording is active.
Status suspend_recording_for_exit(AppState& state);

}  // namespace tovelin::commands
