// The recorder: the one object that knows whether a recording runs.
//
// A Recorder lives in the application state for the whole process. It holds
//   - the RecorderState (recorder_state.h) behind the state lock,
//   - the ActiveRecording of the running recording (its capture handles, the chunk-writer thread
//     and the counters it shares with that thread) behind the active lock, present from the end
//     of a successful start until a stop, suspend or discard takes it out,
//   - the stop lock, held for the whole of a stop, a suspend or a discard,
//   - what a recording needs to run: the data directory, the shared Db, the audio key and the
//     environment (audio backend, monotonic clock, free-space probe, desktop scanner).
//
// Lock order, whenever more than one is held: stop lock, then active lock, then state lock, then
// the Db lock. Threads are joined outside the active and state locks, so snapshots, the
// detection loop and the window-close rule are never held up by a stop that waits for the writer
// to close its last chunks. Start, pause and resume do not take the stop lock.
//
// Ending a recording (stop_recording_session):
//   1. take the ActiveRecording out (none: nothing to do);
//   2. when finalizing, move to `finalizing` (a refusal releases the recording: its captures are
//      stopped and joined, its writer is detached and ends by itself once the queue disconnects);
//   3. give both captures one end instant (each fills its timeline up to it and sends nothing
//      past it), then stop and join the microphone capture, then the system capture;
//   4. set the writer stop flag and join the writer: every chunk is now stored or reported lost,
//      or its file is in place without the row the database would not take (the writer gave it
//      a bounded time at its end);
//   5. when finalizing, mark the session row `finalized` with its end time and move to
//      `finalized`; when suspending, log `recording_suspended_for_exit` and leave the row as
//      `recording`, to be offered for recovery at the next start. A finalizing stop that finds
//      chunks without their rows does not finalize: it logs `recording_left_for_recovery`, sets
//      the state to idle and fails with database_failure, and the session row stays `recording`
//      for the recovery at the next start, which adopts those chunks;
//   6. set the state to idle (also when step 5 failed: a recording that could not be finalized
//      must not keep every later recording from starting; its row stays for recovery);
//   7. count the session's chunk rows and hand back the StoppedSession.
// Failures of the capture or writer threads are logged where they happen, never reported here.
//
// When the writer stops storing by itself (the disk at its floor, chunk writes failing), the
// recorder ends that recording as a stop does, on a thread of its own (stop_after_writer_halt):
// what was stored is kept and the session finalized, and the reason stays readable
// (writer_stop_reason) until the next start clears it, so that the user learns why the recording
// ended. Events have the target tovelin_lib::recorder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/capture_thread.h"
#include "audio/chunk_writer.h"
#include "audio/recorder_state.h"
#include "core/audio_key.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/sync_store.h"
#include "platform/audio.h"
#include "platform/desktop_scan.h"

namespace tovelin::audio {

// What the recorder reaches outside itself; the program passes the real ones (or leaves a member
// empty for the real one), tests fakes.
struct RecorderEnvironment {
  std::shared_ptr<platform::AudioBackend> audio;
  // Monotonic time of the recordings: durations and pauses.
  std::shared_ptr<Clock> clock;
  // The clock the capture threads pace themselves by; null: `clock`. Both captures of a
  // recording take one instant of it, read at the start, as their timeline origin.
  std::shared_ptr<Clock> capture_clock;
  // Bytes available to the caller on the volume of a path (the largest value when unknown).
  std::function<std::uint64_t(const std::filesystem::path&)> free_bytes;
  // A scanner for finding a meeting application's process at the start of a recording (empty:
  // the system's desktop scanner).
  std::function<std::unique_ptr<platform::DesktopScanner>()> make_scanner;
};

// The running recording. Owned by the recorder under its active lock; moved out whole by a stop,
// suspend or discard. Dropping one that still has threads stops and joins its captures and
// detaches its writer (which then ends by itself; everything it touches is its own).
struct ActiveRecording {
  Uuid session_id;
  std::optional<Uuid> server_meeting_id;
  std::string title;
  std::string source;
  MonoTime started{};
  std::chrono::system_clock::time_point started_wall_time{};
  std::chrono::nanoseconds paused_total{0};
  std::optional<MonoTime> paused_at;
  std::optional<std::chrono::system_clock::time_point> paused_wall_time;
  CaptureHandle microphone;
  std::optional<CaptureHandle> system;
  // The clock the captures run on; the stop reads the instant at which both channels end from
  // it. None: the captures end wherever each is when it is stopped.
  std::shared_ptr<Clock> capture_clock;
  bool system_audio_fell_back = false;
  std::shared_ptr<std::atomic<bool>> writer_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChunkCounter> chunks_written = std::make_shared<ChunkCounter>();
  // Chunks whose file the writer put in place and whose row the database has not taken yet.
  std::shared_ptr<UnstoredRows> unstored_rows = std::make_shared<UnstoredRows>();
  // The upload counts the snapshot read last, shown again while the store does not answer.
  std::uint32_t uploads_done_seen = 0;
  std::uint32_t uploads_total_seen = 0;
  std::thread writer_thread;

  ActiveRecording() = default;
  ActiveRecording(ActiveRecording&&) noexcept = default;
  ActiveRecording& operator=(ActiveRecording&&) = delete;
  ~ActiveRecording();
};

// Active time: since started, minus the finished pauses and the running one; never below zero.
std::chrono::nanoseconds active_duration(const ActiveRecording& recording, MonoTime now);
// Whole seconds of a duration (negative counts 0).
std::uint64_t whole_seconds(std::chrono::nanoseconds duration);

class Recorder {
 public:
  Recorder(std::filesystem::path data_dir, std::shared_ptr<Db> db, AudioKey key,
           RecorderEnvironment environment);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // A recording still running is suspended (its row stays for recovery).
  ~Recorder();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<Db>& db() const { return db_; }
  // The recorder's copy of the audio key; a wipe of the local data replaces it.
  AudioKey key() const {
    std::lock_guard lock(key_mutex_);
    return key_;
  }
  void replace_key(const AudioKey& key) {
    std::lock_guard lock(key_mutex_);
    key_ = key;
  }
  const RecorderEnvironment& environment() const { return environment_; }
  MonoTime now() const { return environment_.clock->now(); }

  RecorderStateCell& state() { return state_; }
  const RecorderStateCell& state() const { return state_; }

  // The stop lock.
  [[nodiscard]] std::unique_lock<std::mutex> lock_stop() { return std::unique_lock(stop_mutex_); }

  // Runs f(std::optional<ActiveRecording>&) under the active lock and returns its result.
  template <class F>
  decltype(auto) with_active(F&& f) {
    std::lock_guard lock(active_mutex_);
    return std::forward<F>(f)(active_);
  }

  // Called by the writer of recording `session_id` when it stopped storing: stops that recording
  // (if it is still the active one) on the recorder's stopper thread and keeps `reason`.
  // `stopped` runs there after a stop that succeeded.
  void stop_after_writer_halt(const Uuid& session_id, AppError reason,
                              std::function<void()> stopped);
  // Why the writer ended the last recording by itself; none after a start or a normal end.
  std::optional<AppError> writer_stop_reason() const;
  void clear_writer_stop_reason();

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<Db> db_;
  mutable std::mutex key_mutex_;
  AudioKey key_;
  RecorderEnvironment environment_;
  std::mutex stop_mutex_;
  std::mutex active_mutex_;
  std::optional<ActiveRecording> active_;
  RecorderStateCell state_;
  mutable std::mutex halt_mutex_;  // over the two below
  std::optional<AppError> writer_stop_reason_;
  std::thread stopper_;
};

// transition() of the recorder's state (see recorder_state.h).
[[nodiscard]] Status transition_state(Recorder& recorder, RecorderState target);
RecorderState recorder_state(const Recorder& recorder);
bool is_recording_active(Recorder& recorder);

// Stops its captures (joining them), sets the writer stop flag and joins the writer. Used by
// stop, discard and the roll-back of a start; runs outside the active and state locks.
void stop_recording_threads(ActiveRecording& recording);

// The procedure above. The caller holds the stop lock. Nothing when no recording was active.
[[nodiscard]] Result<std::optional<StoppedSession>> stop_recording_session(Recorder& recorder,
                                                                          bool finalize);
// Takes the stop lock and ends an active recording without finalizing it; nothing when none.
[[nodiscard]] Result<std::optional<StoppedSession>> suspend_active_recording(Recorder& recorder);

}  // namespace tovelin::audio
