/*
 * Looks at the recorder under its active lock for the other commands, and passes them two actions
 * on it, a stop and a key change. Both lookups take one path, as active_session only copies out
 * what with_active_session hands its callback. Without a recorder the lookups and the stop report
 * no recording, and the key change does nothing.
 */
#include "commands/active_session.h"

#include "audio/recorder.h"
#include "commands/app_state.h"
#include "commands/recording_commands.h"

namespace tovelin::commands {

void with_active_session(AppState& state,
                         const std::function<void(const std::optional<ActiveSession>&)>& f) {
  if (!state.recorder) {
    f(std::nullopt);
    return;
  }
  audio::Recorder& recorder = *state.recorder;
  recorder.with_active([&](std::optional<audio::ActiveRecording>& active) {
    if (!active) {
      f(std::nullopt);
      return;
    }
    // The state lock comes after the active lock in the recorder's order.
    f(ActiveSession{active->session_id,
                    std::string(audio::recorder_state_text(audio::recorder_state(recorder)))});
  });
}

std::optional<ActiveSession> active_session(AppState& state) {
  std::optional<ActiveSession> out;
  with_active_session(state, [&](const std::optional<ActiveSession>& active) { out = active; });
  return out;
}

// The outer optional tells whether a stop was tried, the inner Status how it ended: nullopt means
// nothing was running, an error inside means the stop failed.
std::optional<Status> stop_running_recording(AppState& state) {
  if (!state.recorder || !audio::is_recording_active(*state.recorder)) return std::nullopt;
  auto stopped = stop_active_recording(*state.recorder);
  if (!stopped) {
    // The caller goes on without the stop; the failure is only logged.
    return Status(fail(log_app_error(std::move(stopped.error()))));
  }
  return Status{};
}

void replace_recorder_key(AppState& state, const AudioKey& key) {
  if (state.recorder) state.recorder->replace_key(key);
}

}  // namespace tovelin::commands
