/*
 * Lets the shell make a recorder, ask whether it is recording and suspend it, without each caller
 * testing for a missing recorder.
 */
#include "commands/recorder_link.h"

#include "audio/recorder.h"

namespace tovelin::commands {

std::shared_ptr<audio::Recorder> make_recorder(const std::filesystem::path& data_dir,
                                               std::shared_ptr<Db> db, const AudioKey& key) {
  return std::make_shared<audio::Recorder>(data_dir, std::move(db), key,
                                           audio::RecorderEnvironment{});
}

bool recording_active(const AppState& state) {
  return state.recorder != nullptr && audio::is_recording_active(*state.recorder);
}

Status suspend_recording_for_exit(AppState& state) {
  // This also covers a null recorder, so the dereference below is reached only when there is one.
  if (!recording_active(state)) return {};
  auto suspended = audio::suspend_active_recording(*state.recorder);
  if (!suspended) return fail(std::move(suspended.error()));
  return {};
}

}  // namespace tovelin::commands
