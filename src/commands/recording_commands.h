// The recording commands: start, pause, resume, stop and discard the one recording the program
// can hold, and the snapshot the UI polls to draw its recording controls.
//
// They run on the main loop and act on the Recorder of AppState (audio/recorder.h) in its lock
// order (stop, active, state, then the Db lock). The tray shows "recording" from a successful
// start until the recording ends by a stop or a discard, whether or not that succeeded.
//
// start_recording refuses, in order: a recording already present (already_recording), less than
// 2 GiB free on the data directory's volume (disk_full with the free bytes), a recorder that is
// not idle (invalid_state to "preparing"). It then creates the session folder and row, the block
// queue and the chunk writer, and only then the captures, so that no capture ever waits on a queue
// that nobody drains; both captures share the recording's start instant as their timeline origin.
// The system channel tries the meeting application's process first (when the detected platform
// allows process loopback and its process is found), then the output endpoint, then goes on
// without a system channel; none of that fails a start. A start that fails after `preparing`
// stops the writer, joins every thread it started, deletes the row and the folder, and leaves the
// recorder idle through `failed`.
//
// A pause while paused and a resume while recording change nothing and succeed.
//
// discard_recording answers the stopped session (chunk_count 0) and `maker_user_id`, the user who
// made the recording as its row said when it was deleted (null when it had none): the meeting is
// in that user's account, so only that user can discard it on the service.
//
// exit_flush is the shell's exit-requested hook: it suspends an active recording (the row stays
// `recording` for recovery) and never prevents the exit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/recorder.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "core/db.h"
#include "core/sync_store.h"

namespace tovelin::commands {

void cmd_start_recording(const Invocation& call);
void cmd_pause_recording(const Invocation& call);
void cmd_resume_recording(const Invocation& call);
void cmd_stop_recording(const Invocation& call);
void cmd_discard_recording(const Invocation& call);
void cmd_recording_snapshot(const Invocation& call);

// The upload counts of a session's queue rows, as the snapshot shows them. The rows are counted
// again only when the connection has written rows since the last count or another session (or
// another connection) is asked for; otherwise the last count is the answer.
struct UploadCounts {
  std::uint32_t total = 0;
  std::uint32_t done = 0;  // verified
};

class UploadCountCache {
 public:
  Result<UploadCounts> counts(Conn& conn, const std::string& session_id);
  // How many times the rows were counted.
  std::uint64_t reads() const { return reads_; }

 private:
  std::optional<Conn::WriteStamp> stamp_;
  std::string session_;
  UploadCounts last_;
  std::uint64_t reads_ = 0;
};

// Under the stop lock: refuses `finalizing` and `discarding` (invalid_state to "finalizing"),
// else stops and finalizes the active recording; none active is not_recording.
[[nodiscard]] Result<StoppedSession> stop_active_recording(audio::Recorder& recorder);

}  // namespace tovelin::commands

namespace tovelin {

// Free space below which the snapshot warns: 1200 MiB.
inline constexpr std::uint64_t kDiskWarningBytes = 1'258'291'200;
// Free space a start needs: 2 GiB.
inline constexpr std::uint64_t kStartMinimumFreeBytes = 2'147'483'648;

void exit_flush(const std::shared_ptr<AppState>& state);

}  // namespace tovelin
