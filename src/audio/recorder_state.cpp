/*
 * Decides which moves a recording may make and applies them to the shared state. transition() asks
 * transition_allowed() and, when it agrees, logs the move with the texts of recorder_state_text()
 * and stores the new state. All this happens under one hold of the mutex, so of two racing callers
 * the second is judged against the state the first one left.
 */
#include "audio/recorder_state.h"

#include <string>

#include "core/log.h"

namespace tovelin::audio {

namespace {
constexpr std::string_view kTarget = "tovelin_lib::recorder";
}

std::string_view recorder_state_text(RecorderState state) {
  switch (state) {
    case RecorderState::kIdle: return "idle";
    case RecorderState::kPreparing: return "preparing";
    case RecorderState::kRecording: return "recording";
    case RecorderState::kPaused: return "paused";
    case RecorderState::kFinalizing: return "finalizing";
    case RecorderState::kFinalized: return "finalized";
    case RecorderState::kFailed: return "failed";
    case RecorderState::kDiscarding: return "discarding";
  }
  return "idle";
}

bool transition_allowed(RecorderState from, RecorderState to) {
  using S = RecorderState;
  switch (from) {
    case S::kIdle: return to == S::kPreparing;
    case S::kPreparing: return to == S::kRecording || to == S::kFailed;
    case S::kRecording:
      return to == S::kPaused || to == S::kFinalizing || to == S::kFailed || to == S::kDiscarding;
    case S::kPaused:
      return to == S::kRecording || to == S::kFinalizing || to == S::kFailed ||
             to == S::kDiscarding;
    case S::kFinalizing: return to == S::kFinalized || to == S::kFailed;
    // The table gives these three no way out; set_idle(), which does not ask it, is what leads
    // back to idle.
    case S::kFinalized:
    case S::kFailed:
    case S::kDiscarding: return false;
  }
  return false;
}

RecorderState RecorderStateCell::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Status RecorderStateCell::transition(RecorderState target) {
  std::lock_guard lock(mutex_);
  // Must come before the table, where paused to paused is false: without it a repeated request
  // would fail with invalid_state.
  if (target == state_) return {};
  if (!transition_allowed(state_, target)) {
    return fail(AppError::invalid_state(std::string(recorder_state_text(state_)),
                                        std::string(recorder_state_text(target))));
  }
  log::info(kTarget, "recording_state",
            {{"from", recorder_state_text(state_)}, {"to", recorder_state_text(target)}});
  state_ = target;
  return {};
}

void RecorderStateCell::set_idle() {
  std::lock_guard lock(mutex_);
  state_ = RecorderState::kIdle;
}

}  // namespace tovelin::audio
