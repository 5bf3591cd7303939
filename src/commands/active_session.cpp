#include "commands/active_session.h"

#include "commands/app_state.h"

namespace tovelin::commands {

void with_active_session(AppState& state,
                         const std::function<void(const std::optional<ActiveSession>&)>& f) {
  if (!state.recorder) {
    f(std::nullopt);
    return;
  }
  // TODO(recorder): read the recorder's ActiveRecording under its active lock.
  f(std::nullopt);
}

std::optional<ActiveSession> active_session(AppState& state) {
  std::optional<ActiveSession> out;
  with_active_session(state, [&](const std::optional<ActiveSession>& active) { out = active; });
  return out;
}

std::optional<Status> stop_running_recording(AppState& state) {
  if (!state.recorder) return std::nullopt;
  // TODO(recorder): stop_active_recording.
  return std::nullopt;
}

void replace_recorder_key(AppState& state, const AudioKey& key) {
  if (!state.recorder) return;
  // TODO(recorder): the recorder's key copy.
  (void)key;
}

}  // namespace tovelin::commands
