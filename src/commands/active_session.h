// The one place where the recovery, local-audio and wipe commands learn about the running
// recording, so that none of them touches the session whose chunk writer is still writing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/audio_key.h"
#include "core/error.h"
#include "core/ids.h"

namespace tovelin {
struct AppState;
}

namespace tovelin::commands {

struct ActiveSession {
  Uuid id;
  std::string state;  // the recorder's state text ("recording", "paused", ...)
};

// Runs f with the running recording (none when no recording is active) while the recorder's
// active lock is held, so no recording starts or ends until f returns. f may take the Db lock
// (active lock first, then the Db lock, is the program's order); it must not take another
// recorder lock, and it should not do long file work, which would hold up a stop.
void with_active_session(AppState& state,
                         const std::function<void(const std::optional<ActiveSession>&)>& f);

// The running recording as of now (the lock is released again before this returns).
std::optional<ActiveSession> active_session(AppState& state);

// Stops and finalizes the running recording as stop_recording does; none when no recording is
// active. The caller sets the tray status.
std::optional<Status> stop_running_recording(AppState& state);

// Hands a fresh audio key to the recorder, whose chunk writers seal with their own copy.
void replace_recorder_key(AppState& state, const AudioKey& key);

}  // namespace tovelin::commands
