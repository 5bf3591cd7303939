#include "commands/recorder_link.h"

#include "core/log.h"

namespace tovelin::commands {

// The recorder's own calls take over here once the recorder is part of the program; until then
// an application state never holds a running recording.
std::shared_ptr<audio::Recorder> make_recorder(const std::filesystem::path&, std::shared_ptr<Db>,
                                               const AudioKey&) {
  return nullptr;
}

bool recording_active(const AppState& state) { return state.recorder != nullptr && false; }

Status suspend_recording_for_exit(AppState& state) {
  if (!recording_active(state)) return {};
  return {};
}

void exit_flush(AppState* state) {
  if (state == nullptr || !recording_active(*state)) return;
  auto suspended = suspend_recording_for_exit(*state);
  if (suspended) {
    log::info("tovelin_lib", "exit_flushed_active_recording");
  } else {
    log::error("tovelin_lib", "exit_flush_failed", {{"code", error_code(suspended.error())}});
  }
}

}  // namespace tovelin::commands
