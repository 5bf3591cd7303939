// What the shell's commands and hooks ask of the recorder: making it at start-up, whether a
// recording runs, ending one for exit without finalizing it (its session stays `recording`, to
// be recovered at the next start), and the exit flush. An application state without a recorder
// has no recording. Any thread, unless a function says otherwise.
#pragma once

#include <filesystem>
#include <memory>

#include "commands/app_state.h"
#include "core/error.h"

namespace tovelin::commands {

std::shared_ptr<audio::Recorder> make_recorder(const std::filesystem::path& data_dir,
                                               std::shared_ptr<Db> db, const AudioKey& key);
bool recording_active(const AppState& state);
// Nothing when no recording is active.
Status suspend_recording_for_exit(AppState& state);
// The shell's exit hook: suspends a recording that is still active, logging INFO
// exit_flushed_active_recording or ERROR exit_flush_failed {code} (target tovelin_lib). Never
// prevents the exit.
void exit_flush(AppState* state);

}  // namespace tovelin::commands
