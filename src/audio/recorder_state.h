// The recorder's state: one byte that says where the one possible recording stands, and the
// table of the moves between states.
//
//   idle -> preparing -> recording <-> paused -> finalizing -> finalized -> (idle)
//                     \-> failed -> (idle)      recording/paused -> discarding -> (idle)
//
// RecorderStateCell holds the byte behind its own short lock (the recorder's state lock).
// transition() is the only way through the table: a move to the current state succeeds and
// changes nothing; an allowed move logs INFO `recording_state` {from, to} (target
// tovelin_lib::recorder); any other move is invalid_state {from, to} and changes nothing.
// set_idle() is the recorder's direct way back to idle (end of a stop or suspend, a failed
// start, a discard, and the failed stop or discard that must not strand the recorder): no table,
// no event. Every member may be called from any thread; none waits for anything but the lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/error.h"

namespace tovelin::audio {

enum class RecorderState : std::uint8_t {
  kIdle = 0,
  kPreparing = 1,
  kRecording = 2,
  kPaused = 3,
  kFinalizing = 4,
  kFinalized = 5,
  kFailed = 6,
  kDiscarding = 7,
};

inline constexpr std::array<RecorderState, 8> kRecorderStates = {
    RecorderState::kIdle,       RecorderState::kPreparing, RecorderState::kRecording,
    RecorderState::kPaused,     RecorderState::kFinalizing, RecorderState::kFinalized,
    RecorderState::kFailed,     RecorderState::kDiscarding};

// "idle", "preparing", ...: the text of events, invalid_state errors and the snapshot.
std::string_view recorder_state_text(RecorderState state);

// Whether the table lets `from` move to `to` (a move to the same state is not in the table).
bool transition_allowed(RecorderState from, RecorderState to);

class RecorderStateCell {
 public:
  RecorderState get() const;
  [[nodiscard]] Status transition(RecorderState target);
  void set_idle();

 private:
  mutable std::mutex mutex_;
  RecorderState state_ = RecorderState::kIdle;
};

}  // namespace tovelin::audio
