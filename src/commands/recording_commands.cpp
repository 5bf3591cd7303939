/*
 * Runs the recorder's life cycle for the page: start, pause, resume, stop, discard and a polled
 * snapshot, plus the flush at exit. A start gathers the session row, the writer thread and the
 * captures in a StartProgress, then moves the running parts into the recorder's active slot, where
 * the other commands find them through with_active. The captures send blocks through a bounded
 * queue to the writer, which stores them as chunks. Stop and discard both hold the recorder's stop
 * lock, so only one of them at a time can end a recording.
 */
#include "commands/recording_commands.h"

#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/block_channel.h"
#include "commands/app_state.h"
#include "core/command_records.h"
#include "core/log.h"
#include "core/session_store.h"
#include "core/settings_store.h"
#include "detection/platform_rules.h"
#include "platform/shell.h"

namespace tovelin::commands {

namespace {

using audio::ActiveRecording;
using audio::AudioChannel;
using audio::CaptureConfig;
using audio::CaptureHandle;
using audio::Recorder;
using audio::RecorderState;

constexpr std::string_view kRecorderTarget = "tovelin_lib::recorder";
// With blocks of 10 ms, 512 of them are 5.12 s of one channel, or 2.56 s once both channels send.
constexpr std::size_t kBlockQueueCapacity = 512;
// The writer is in no hurry: it wakes for every 16 blocks (about 80 ms of both channels) or at
// its receive timeout, not for each 10 ms packet.
constexpr std::size_t kWriterWakeBatch = 16;
// Five attempts have four waits between them, so a folder that cannot be removed costs at most
// about 160 ms of sleep.
constexpr int kFolderRemoveAttempts = 5;
constexpr auto kFolderRemoveRetryDelay = std::chrono::milliseconds(40);
// The snapshot's wait for the Db lock, and for another connection's lock.
constexpr Patience kSnapshotPatience{.lock = std::chrono::milliseconds(100),
                                     .busy = std::chrono::milliseconds(50)};
// A discard's wait for the Db lock and for another connection's lock, in the steps whose
// failure it ignores.
constexpr Patience kDiscardStepPatience{.lock = std::chrono::milliseconds(200),
                                        .busy = std::chrono::milliseconds(100)};

// A null shell is allowed and means there is no tray to update.
void update_tray_status(platform::Shell* shell, bool recording) {
  if (shell != nullptr) shell->set_tray_recording(recording);
}

std::string state_text(RecorderState state) { return std::string(audio::recorder_state_text(state)); }

// What a start has built so far, undone in reverse by roll_back_start.
struct StartProgress {
  Uuid session_id;
  audio::BlockChannelCloser closer;
  // Null until the writer is about to be made, which tells the rollback whether there is a flag to
  // set.
  std::shared_ptr<std::atomic<bool>> writer_stop;
  std::thread writer;
  // A handle is filled in only when its capture has started, so the rollback stops just the
  // captures that run.
  std::optional<CaptureHandle> microphone;
  std::optional<CaptureHandle> system;
};

// Can be called after a failure at any step of the start: parts not built yet are null, empty or
// not joinable, and are passed over. Errors of the deletes are ignored, because the caller already
// has the error that made the start fail.
void roll_back_start(Recorder& recorder, StartProgress& progress) {
  // Stop the writer first and close the queue, so that no capture can wait on it; then join
  // every thread before the row and the folder go.
  if (progress.writer_stop) progress.writer_stop->store(true);
  progress.closer.close();
  if (progress.microphone) audio::stop_capture(*progress.microphone);
  if (progress.system) audio::stop_capture(*progress.system);
  // A std::thread destroyed while still joinable ends the whole process, so the writer must be
  // joined before the progress goes out of scope.
  if (progress.writer.joinable()) progress.writer.join();
  progress.microphone.reset();
  progress.system.reset();
  (void)delete_session(*recorder.db(), progress.session_id);
  (void)remove_session_audio_dir(recorder.data_dir(), progress.session_id);
  (void)transition_state(recorder, RecorderState::kFailed);
  // The failed state is only passed through; the recorder ends idle, ready for another start.
  recorder.state().set_idle();
}

// The process whose audio the system channel records, when the platform allows it.
struct SystemSource {
  // Empty means the system channel takes the output device as a whole instead of one process.
  std::optional<std::uint32_t> process_id;
  // True when a process was wanted but not found, or when there is no system channel at all. The
  // snapshot reports it as system_audio_fell_back.
  bool fell_back = false;
};

// Without a detected platform, with a name that does not parse or with a rule that lacks process
// loopback, the result is no process and no fallback: recording the output device is then the
// plan. Only a supported platform whose process is not found counts as a fallback.
SystemSource choose_system_source(Recorder& recorder,
                                  const std::optional<std::string>& detected_platform) {
  SystemSource source;
  if (!detected_platform) return source;
  auto platform = detection::parse_platform(*detected_platform);
  if (!platform || !detection::rule_for(*platform).supports_process_loopback) return source;
  // An environment can supply its own scanner; the desktop's is made only when it does not. A null
  // scanner ends like a search that found nothing.
  const auto& make_scanner = recorder.environment().make_scanner;
  std::unique_ptr<platform::DesktopScanner> scanner =
      make_scanner ? make_scanner() : platform::make_desktop_scanner();
  if (scanner) source.process_id = detection::find_meeting_process(*platform, *scanner);
  source.fell_back = !source.process_id.has_value();
  return source;
}

CaptureConfig capture_config(const std::optional<std::string>& device_id,
                             std::optional<std::uint32_t> process_id, AudioChannel channel,
                             MonoTime origin) {
  CaptureConfig config;
  config.device_id = device_id;
  config.process_id = process_id;
  config.channel = channel;
  // The channel alone decides this: the system channel records what is played, the microphone
  // channel what is picked up.
  config.loopback = channel == AudioChannel::kSystem;
  config.origin = origin;
  return config;
}

// Answers with the new session's id once the writer and at least the microphone run. The checks
// before the progress is made return directly, as there is nothing to undo; from then on each
// failure leaves through `failed`, and a new step must do the same or it would leave a row, a
// folder or a thread behind.
Result<Uuid> start_recording(AppState& state, platform::Shell* shell, const StartRequest& request) {
  Recorder& recorder = *state.recorder;
  if (is_recording_active(recorder)) return fail(AppError::already_recording());

  const std::uint64_t free = recorder.environment().free_bytes(recorder.data_dir());
  // Exactly the minimum is enough; one byte less is refused, and the error carries the free space
  // that was found.
  if (free < kStartMinimumFreeBytes) return fail(AppError::disk_full(free));

  if (Status moved = transition_state(recorder, RecorderState::kPreparing); !moved) {
    return fail(std::move(moved.error()));
  }
  // Otherwise the snapshot would go on showing why an earlier recording ended as the stop_error of
  // this one.
  recorder.clear_writer_stop_reason();

  StartProgress progress;
  progress.session_id = Uuid::new_v4();
  // Three clocks are read side by side: the recorder's for elapsed and paused time, the capture
  // clock for placing audio, and the wall clock for the start time that is stored and shown.
  // Values of one must not be subtracted from those of another.
  const MonoTime started = recorder.now();
  const MonoTime timeline_origin = recorder.environment().capture_clock->now();
  const auto started_wall_time = std::chrono::system_clock::now();
  // Holds the progress by reference, so it undoes whatever has been built by the time it is
  // called, not what existed here.
  const auto failed = [&](AppError error) -> Result<Uuid> {
    roll_back_start(recorder, progress);
    return fail(std::move(error));
  };

  if (Status made = create_channel_dirs(recorder.data_dir(), progress.session_id); !made) {
    return failed(std::move(made.error()));
  }
  NewSession row{
      .id = progress.session_id,
      .server_meeting_id = std::nullopt,
      .title = request.title.value_or(""),
      .source = request.source,
      .entity_id = request.entity_id,
      .started_monotonic_ns = 0,
      .started_wall_time = rfc3339_utc(started_wall_time),
      .encryption_key_id = audio_key_id(recorder.key()),
  };
  // The row goes in before the writer starts, since the writer stores its chunks under this
  // session id.
  if (Status inserted = insert_session(*recorder.db(), row); !inserted) {
    return failed(std::move(inserted.error()));
  }

  auto channel = audio::make_block_channel(kBlockQueueCapacity, kWriterWakeBatch);
  // The sender and the receiver are both given away below; the closer stays behind so that a
  // rollback can still close the queue.
  progress.closer = channel.closer;

  // The writer comes first: a capture's first open can take seconds, and the queue holds only
  // about five of them.
  auto first_microphone = max_chunk_sequence(*recorder.db(), progress.session_id, kChannelMicrophone);
  if (!first_microphone) return failed(std::move(first_microphone.error()));
  auto first_system = max_chunk_sequence(*recorder.db(), progress.session_id, kChannelSystem);
  if (!first_system) return failed(std::move(first_system.error()));
  // These three are shared between the writer and the active recording, so they stay valid
  // whichever of the two is gone first. The snapshot reads the counter while the writer is still
  // running.
  auto writer_stop = std::make_shared<std::atomic<bool>>(false);
  auto chunks_written = std::make_shared<audio::ChunkCounter>();
  auto unstored_rows = std::make_shared<audio::UnstoredRows>();
  progress.writer_stop = writer_stop;
  audio::ChunkWriterTask task{
      .receiver = std::move(channel.receiver),
      .data_dir = recorder.data_dir(),
      .stop = writer_stop,
      .db = recorder.db(),
      .chunks_written = chunks_written,
      .session_id = progress.session_id,
      .key = state.audio_key(),
      .first_microphone_sequence = *first_microphone,
      .first_system_sequence = *first_system,
      .free_space = recorder.environment().free_bytes,
      // A writer that stops storing ends the recording as a stop does.
      .on_halt =
          [weak = std::weak_ptr<Recorder>(state.recorder), session = progress.session_id,
           shell](AppError reason) {
            // The writer refers to the recorder only weakly. It therefore does not keep alive the
            // object that holds its own thread, and a halt that comes after the recorder has gone
            // does nothing.
            if (auto owner = weak.lock()) {
              owner->stop_after_writer_halt(session, std::move(reason),
                                            [shell] { update_tray_status(shell, false); });
            }
          },
      .unstored_rows = unstored_rows,
  };
  // A thread that cannot be created is reported by an exception; it is caught here so that this
  // failure is rolled back like the others.
  try {
    progress.writer = audio::spawn_chunk_writer(std::move(task));
  } catch (const std::system_error& e) {
    return failed(AppError::internal(fmt::format("spawn writer: {}", e.what())));
  }

  const audio::CaptureEnvironment capture_environment{recorder.environment().audio,
                                                      recorder.environment().capture_clock};
  auto microphone = audio::start_capture(
      capture_config(request.microphone_device_id, std::nullopt, AudioChannel::kMicrophone, timeline_origin),
      channel.sender, capture_environment);
  // The microphone is required: without it the whole start is undone. A missing system channel
  // further down only costs that channel.
  if (!microphone) return failed(std::move(microphone.error()));
  progress.microphone.emplace(std::move(*microphone));

  SystemSource source = choose_system_source(recorder, request.detected_platform);
  auto system = audio::start_capture(
      capture_config(request.output_device_id, source.process_id, AudioChannel::kSystem, timeline_origin),
      channel.sender, capture_environment);
  // The second try is for a failed process capture alone. Without a process id the first try
  // already was the output device, and repeating it would ask for the same thing again.
  if (!system && source.process_id) {
    log::warn(kRecorderTarget, "process_loopback_failed_using_endpoint",
              {{"code", error_code(system.error())}, {"process_id", *source.process_id}});
    system = audio::start_capture(
        capture_config(request.output_device_id, std::nullopt, AudioChannel::kSystem, timeline_origin),
        channel.sender, capture_environment);
    // This fallback is noted in the capture's own status, while source.fell_back holds the ones
    // found outside a capture. The snapshot reports true when either is set.
    if (system) system->status->fell_back.store(true);
  }
  if (!system) {
    log::warn(kRecorderTarget, "system_audio_unavailable_recording_microphone_only",
              {{"code", error_code(system.error())}});
    source.fell_back = true;
  } else {
    progress.system.emplace(std::move(*system));
  }
  // The start keeps no sender of its own beyond this point, so the captures alone decide how long
  // the queue is fed.
  channel.sender.reset();

  ActiveRecording active;
  active.session_id = progress.session_id;
  active.title = row.title;
  active.source = request.source;
  active.started = started;
  active.started_wall_time = started_wall_time;
  active.capture_clock = recorder.environment().capture_clock;
  active.microphone = std::move(*progress.microphone);
  // Moving the value out leaves the optional engaged. Without the reset, a rollback further down
  // would try to stop a capture that now belongs to the active recording.
  progress.microphone.reset();
  if (progress.system) {
    active.system.emplace(std::move(*progress.system));
    progress.system.reset();
  }
  active.system_audio_fell_back = source.fell_back;
  active.writer_stop = writer_stop;
  active.chunks_written = chunks_written;
  active.unstored_rows = unstored_rows;
  // A moved-from thread is not joinable, so a later rollback does not join the writer through the
  // progress.
  active.writer_thread = std::move(progress.writer);
  // The recording is put into the slot whole, when all its parts are set, so another command finds
  // either no recording or a complete one.
  recorder.with_active([&](std::optional<ActiveRecording>& slot) { slot.emplace(std::move(active)); });

  if (Status moved = transition_state(recorder, RecorderState::kRecording); !moved) {
    // Not reachable from `preparing`; undone like any failed start all the same.
    auto taken = recorder.with_active([](std::optional<ActiveRecording>& slot) {
      std::optional<ActiveRecording> out(std::move(slot));
      slot.reset();
      return out;
    });
    // The captures and the writer no longer belong to the progress, so they are ended here;
    // `failed` then deals with the row, the folder and the state.
    if (taken) audio::stop_recording_threads(*taken);
    taken.reset();
    return failed(std::move(moved.error()));
  }

  log::info(kRecorderTarget, "recording_started", {{"source", request.source}});
  update_tray_status(shell, true);
  return progress.session_id;
}

Status pause_recording(Recorder& recorder) {
  return recorder.with_active([&](std::optional<ActiveRecording>& active) -> Status {
    if (!active) return fail(AppError::not_recording());
    // A second pause must not restart the pause: the time since the first one is not recorded.
    if (recorder_state(recorder) == RecorderState::kPaused) return {};
    if (Status moved = transition_state(recorder, RecorderState::kPaused); !moved) return moved;
    // paused_at is on the recorder's clock and serves the sums of paused time; the wall time
    // beside it is only for the snapshot to show.
    active->paused_at = recorder.now();
    active->paused_wall_time = std::chrono::system_clock::now();
    // Both channels leave out the audio captured from this instant on.
    const MonoTime at = active->capture_clock ? active->capture_clock->now() : *active->paused_at;
    audio::set_capture_paused(active->microphone, true, at);
    if (active->system) audio::set_capture_paused(*active->system, true, at);
    return {};
  });
}

Status resume_recording(Recorder& recorder) {
  return recorder.with_active([&](std::optional<ActiveRecording>& active) -> Status {
    if (!active) return fail(AppError::not_recording());
    if (Status moved = transition_state(recorder, RecorderState::kRecording); !moved) return moved;
    if (active->paused_at) {
      // Pauses add up: one from 10 s to 25 s adds 15 s, and a later one of 5 s brings the total to
      // 20 s.
      active->paused_total += recorder.now() - *active->paused_at;
      // Cleared together with the sum, so that the same pause is not counted again as a running
      // one.
      active->paused_at.reset();
    }
    active->paused_wall_time.reset();
    const MonoTime at = active->capture_clock ? active->capture_clock->now() : recorder.now();
    // Both channels get the same instant, so they take up recording at the same point of the
    // timeline.
    audio::set_capture_paused(active->microphone, false, at);
    if (active->system) audio::set_capture_paused(*active->system, false, at);
    return {};
  });
}

// Gives up with a warning instead of an error: by the time a discard gets here the session's row
// is deleted, so there is nothing left to call off.
void remove_folder_with_retries(Recorder& recorder, const Uuid& session_id) {
  for (int attempt = 1;; ++attempt) {
    if (remove_session_audio_dir(recorder.data_dir(), session_id)) return;
    if (attempt == kFolderRemoveAttempts) {
      log::warn(kRecorderTarget, "local_audio_delete_failed", {{"session", session_id.to_string()}});
      return;
    }
    std::this_thread::sleep_for(kFolderRemoveRetryDelay);
  }
}

// A discarded recording as the discard answers it: the stopped session, and the user who made it,
// whose account the meeting is in (none when it was never given a maker).
struct DiscardedRecording {
  StoppedSession stopped;
  std::optional<std::string> maker_user_id;

  // The maker is added to the stopped session's own fields. The key is there in any case, with
  // null when there is no maker, so the page need not test for it.
  Json to_json() const {
    Json out = stopped.to_json();
    out["maker_user_id"] = maker_user_id ? Json(*maker_user_id) : Json(nullptr);
    return out;
  }
};

// Ends the recording and deletes its row, then its audio. The stop lock is held from the state
// check until the recorder is idle again, so a stop cannot run in between. A failure to delete the
// row turns the discard around: the audio is kept and the queue rows are put back.
Result<DiscardedRecording> discard_recording(Recorder& recorder, platform::Shell* shell) {
  auto stop_lock = recorder.lock_stop();
  const RecorderState now_state = recorder_state(recorder);
  // While a recording is already being ended, or has been finalized, the answer names that state;
  // any other state apart from recording and paused is answered as not recording.
  if (now_state == RecorderState::kFinalizing || now_state == RecorderState::kFinalized ||
      now_state == RecorderState::kDiscarding) {
    return fail(AppError::invalid_state(state_text(now_state), "discarding"));
  }
  if (now_state != RecorderState::kRecording && now_state != RecorderState::kPaused) {
    return fail(AppError::not_recording());
  }
  if (Status moved = transition_state(recorder, RecorderState::kDiscarding); !moved) {
    return fail(std::move(moved.error()));
  }
  std::optional<ActiveRecording> taken =
      recorder.with_active([&](std::optional<ActiveRecording>& active) {
        std::optional<ActiveRecording> out(std::move(active));
        // The slot is emptied by hand, as a moved-from optional still counts as holding a value.
        active.reset();
        // With an empty slot there is nothing to discard, and the state set to discarding just
        // above must not stay behind.
        if (!out) recorder.state().set_idle();
        return out;
      });
  if (!taken) return fail(AppError::not_recording());

  // Measured before the threads are stopped, so the time that takes is not counted as recorded.
  const std::uint64_t seconds = audio::whole_seconds(audio::active_duration(*taken, recorder.now()));
  const Uuid session_id = taken->session_id;
  Db& db = *recorder.db();
  // The writes whose failure does not stop the discard wait only briefly for another program's
  // lock; the row's delete, which decides whether the audio goes, waits the busy timeout.
  (void)set_session_state(db, session_id, "discard_requested", kDiscardStepPatience);
  // Rows the writer cannot store at its end are not waited for: the audio is going, or, if the
  // row's delete is refused, is kept as files that a recovery takes up again.
  taken->unstored_rows->not_wanted();
  // The writer has to be done before the queue rows are changed and the folder removed, or it
  // could still add to either.
  audio::stop_recording_threads(*taken);
  // The rows abandoned here are remembered: should the row's delete be refused, the kept audio
  // is still to be uploaded once the recording is recovered.
  std::vector<std::string> abandoned;
  (void)db.with_patience(kDiscardStepPatience, [&](Conn& conn) -> Status {
    // RETURNING gives the ids of exactly the rows this statement changed. Verified rows are not
    // among them and keep their status, so putting the list back cannot reopen a finished upload.
    auto ids = conn.query(
        "UPDATE upload_queue SET status = 'abandoned', updated_at = datetime('now') "
        "WHERE session_id = ?1 AND status IN ('pending', 'failed', 'signing', 'uploading') "
        "RETURNING id",
        {session_id}, [](const Row& row) { return row.text(0); });
    if (!ids) return fail(std::move(ids.error()));
    abandoned = std::move(*ids);
    return {};
  });
  (void)set_session_state(db, session_id, "discarded", kDiscardStepPatience);
  // The result has two layers: an error means the row was not deleted, while a success can still
  // hold no maker.
  auto deleted = delete_session_returning_maker(db, session_id);
  if (!deleted) {
    // The audio goes only with its row: kept, both are offered for recovery at the next start,
    // where the user can discard them again. The recorder is free for the next recording.
    (void)set_session_state(db, session_id, "recording", kDiscardStepPatience);
    (void)db.with_patience(kDiscardStepPatience, [&](Conn& conn) -> Status {
      for (const std::string& id : abandoned) {
        // The status is tested again, so a row that has been changed since is left as it is. A row
        // comes back as pending whichever of the four statuses it had before.
        auto back = conn.execute(
            "UPDATE upload_queue SET status = 'pending', updated_at = datetime('now') "
            "WHERE id = ?1 AND status = 'abandoned'",
            {id});
        if (!back) return fail(std::move(back.error()));
      }
      return {};
    });
    taken.reset();
    recorder.state().set_idle();
    update_tray_status(shell, false);
    return fail(std::move(deleted.error()));
  }
  remove_folder_with_retries(recorder, session_id);
  if (taken->server_meeting_id) {
    (void)delete_cached_meeting(db, *taken->server_meeting_id, kDiscardStepPatience);
  }
  // The recorder turns idle only when the row, the folder and the cached meeting have been dealt
  // with.
  recorder.state().set_idle();
  log::info(kRecorderTarget, "recording_discarded",
            {{"seconds", seconds},
             {"meeting", taken->server_meeting_id ? taken->server_meeting_id->to_string()
                                                  : std::string("none")}});
  DiscardedRecording discarded{.stopped = {.session_id = session_id,
                                            .meeting_id = taken->server_meeting_id,
                                            .duration_seconds = seconds,
                                            .chunk_count = 0},
                                .maker_user_id = std::move(*deleted)};
  // The meeting id is read from the taken recording up to here, so it cannot be let go any
  // earlier.
  taken.reset();
  // Released by hand so that the call into the shell does not run under the stop lock.
  stop_lock.unlock();
  update_tray_status(shell, false);
  return discarded;
}

}  // namespace

// Gives the total and the verified rows of a session's upload queue, and asks the database only
// when the connection's write stamp or the session differs from last time. Eight rows with five
// verified give a total of 8 and 5 done, and the next call with the same stamp repeats that
// without a query.
Result<UploadCounts> UploadCountCache::counts(Conn& conn, const std::string& session_id) {
  // The stamp is taken before the counting. A write that falls between the two makes the next
  // call's stamp differ, so the counts are read again instead of being kept too long.
  const Conn::WriteStamp stamp = conn.write_stamp();
  if (stamp_ && *stamp_ == stamp && session_ == session_id) return last_;
  const auto count = [](const Row& row) { return row.u32(0); };
  auto all = conn.query_one("SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1",
                            {session_id}, count);
  if (!all) return fail(std::move(all.error()));
  auto verified = conn.query_one(
      "SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1 AND status = 'verified'",
      {session_id}, count);
  if (!verified) return fail(std::move(verified.error()));
  ++reads_;
  // Stored only after both queries have succeeded: a failed read leaves the earlier counts with
  // the stamp and session they belong to.
  last_ = {all->value_or(0), verified->value_or(0)};
  stamp_ = stamp;
  session_ = session_id;
  return last_;
}

namespace {

// Levels are kept in thousandths: 250 becomes 0.25 and 1000 becomes 1.
Json level_json(std::uint32_t per_mille) {
  const float level = static_cast<float>(per_mille) / 1000.0f;
  return std::isfinite(level) ? Json(level) : Json(nullptr);
}

// Builds the status the page polls. Both branches fill the same set of keys, so the page reads one
// shape whether or not a recording runs; a new key has to be added to both.
Json recording_snapshot(Recorder& recorder) {
  const RecorderState now_state = recorder_state(recorder);
  const std::optional<AppError> writer_stop = recorder.writer_stop_reason();
  return recorder.with_active([&](std::optional<ActiveRecording>& active) {
    Json out = Json::object();
    out["state"] = audio::recorder_state_text(now_state);
    // Why the last recording ended by itself (nothing could be stored any more), as the error
    // value a command would give; null otherwise.
    const auto stop_error = [&] {
      out["stop_error"] = writer_stop ? error_to_bridge_value(*writer_stop) : Json(nullptr);
    };
    if (!active) {
      out["session_id"] = nullptr;
      out["meeting_id"] = nullptr;
      out["title"] = "";
      out["source"] = "";
      out["elapsed_seconds"] = std::uint64_t{0};
      out["started_at"] = nullptr;
      out["paused_total_ms"] = std::uint64_t{0};
      out["paused_at"] = nullptr;
      out["microphone_level"] = 0.0f;
      out["system_level"] = 0.0f;
      out["microphone_silent_seconds"] = std::uint32_t{0};
      out["system_silent_seconds"] = std::uint32_t{0};
      out["chunks_written"] = std::uint32_t{0};
      out["uploads_done"] = std::uint32_t{0};
      out["uploads_total"] = std::uint32_t{0};
      out["system_audio_fell_back"] = false;
      out["audio_device_changed"] = false;
      out["audio_device_recovering"] = false;
      out["disk_warning"] = false;
      stop_error();
      return out;
    }
    ActiveRecording& a = *active;
    const auto elapsed = audio::active_duration(a, recorder.now());

    // The UI polls this twice a second: it never waits long for the store. When the counts
    // cannot be read now, the last ones read stand.
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    {
      // One cache and one mutex serve the whole process. The mutex is taken inside with_active and
      // before the Db lock, and other code that needs them together must keep that order.
      static std::mutex cache_mutex;
      static UploadCountCache cache;
      std::lock_guard cache_lock(cache_mutex);
      const Status counted =
          recorder.db()->with_patience(kSnapshotPatience, [&](Conn& conn) -> Status {
            auto counts = cache.counts(conn, a.session_id.to_string());
            if (!counts) return fail(std::move(counts.error()));
            total = counts->total;
            done = counts->done;
            return {};
          });
      if (counted) {
        a.uploads_total_seen = total;
        a.uploads_done_seen = done;
      } else {
        total = a.uploads_total_seen;
        done = a.uploads_done_seen;
      }
    }

    const audio::CaptureStatus& mic = *a.microphone.status;
    // Null when only the microphone is recorded; each use below tests for it and reports zero or
    // false for the missing channel.
    const audio::CaptureStatus* sys = a.system ? a.system->status.get() : nullptr;
    const bool mic_changed = mic.device_changed.load();
    const bool sys_changed = sys != nullptr && sys->device_changed.load();
    const bool mic_active = mic.active.load();
    const bool sys_active = sys != nullptr && sys->active.load();
    const std::uint32_t chunks = a.chunks_written->value();
    const std::uint64_t free = recorder.environment().free_bytes(recorder.data_dir());
    // Holds the finished pauses only. A pause still running shows in paused_at until the resume
    // adds it here.
    const auto paused_total_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(a.paused_total).count());

    out["session_id"] = a.session_id.to_string();
    out["meeting_id"] = a.server_meeting_id ? Json(a.server_meeting_id->to_string()) : Json(nullptr);
    out["title"] = a.title;
    out["source"] = a.source;
    out["elapsed_seconds"] = audio::whole_seconds(elapsed);
    out["started_at"] = rfc3339_utc(a.started_wall_time);
    out["paused_total_ms"] = paused_total_ms;
    out["paused_at"] = a.paused_wall_time ? Json(rfc3339_utc(*a.paused_wall_time)) : Json(nullptr);
    out["microphone_level"] = level_json(mic.level.load());
    out["system_level"] = sys != nullptr ? level_json(sys->level.load()) : Json(0.0f);
    out["microphone_silent_seconds"] = mic.silent_seconds.load();
    out["system_silent_seconds"] = sys != nullptr ? sys->silent_seconds.load() : std::uint32_t{0};
    out["chunks_written"] = chunks;
    out["uploads_done"] = done;
    out["uploads_total"] = total;
    out["system_audio_fell_back"] =
        a.system_audio_fell_back || (sys != nullptr && sys->fell_back.load());
    out["audio_device_changed"] = mic_changed || sys_changed;
    // Each channel is judged by itself: a changed microphone that is not active yet counts as
    // recovering even while the system channel runs well.
    out["audio_device_recovering"] = (mic_changed && !mic_active) || (sys_changed && !sys_active);
    out["disk_warning"] = free < kDiskWarningBytes;
    stop_error();
    return out;
  });
}

}  // namespace

// Ends the recording for good and returns what was stopped. The state is read under the stop lock,
// so a caller that had to wait there sees what the earlier stop or discard left behind.
Result<StoppedSession> stop_active_recording(Recorder& recorder) {
  auto stop_lock = recorder.lock_stop();
  const RecorderState now_state = recorder_state(recorder);
  if (now_state == RecorderState::kFinalizing || now_state == RecorderState::kDiscarding) {
    return fail(AppError::invalid_state(state_text(now_state), "finalizing"));
  }
  auto stopped = audio::stop_recording_session(recorder, true);
  if (!stopped) return fail(std::move(stopped.error()));
  // Success with an empty value means that there was no recording to stop, which the page is told
  // as an error.
  if (!*stopped) return fail(AppError::not_recording());
  return std::move(**stopped);
}

void cmd_start_recording(const Invocation& call) {
  with_args(
      call,
      [&](StartRequest request) {
        call.respond_session_id(start_recording(*call.state(), call.shell(), request));
      },
      call.args().record<StartRequest>("request"));
}

void cmd_pause_recording(const Invocation& call) {
  // Like the other recording commands, this needs a state that has a recorder; only exit_flush
  // allows for none.
  call.respond_unit(pause_recording(*call.state()->recorder));
}

void cmd_resume_recording(const Invocation& call) {
  call.respond_unit(resume_recording(*call.state()->recorder));
}

void cmd_stop_recording(const Invocation& call) {
  Recorder& recorder = *call.state()->recorder;
  // Compared with the state after the stop: a failed stop clears the tray only if a recording ran
  // before and no longer does, and one that left the recording running leaves the tray alone.
  const bool was_active = is_recording_active(recorder);
  auto stopped = stop_active_recording(recorder);
  // A stop that failed after taking the recording out has still ended it.
  if (stopped || (was_active && !is_recording_active(recorder))) {
    update_tray_status(call.shell(), false);
  }
  // Naming Result<Json> in one branch gives the conditional a type that the error in the other can
  // convert to.
  call.respond_json(stopped ? Result<Json>(stopped->to_json()) : fail(std::move(stopped.error())));
}

void cmd_discard_recording(const Invocation& call) {
  auto discarded = discard_recording(*call.state()->recorder, call.shell());
  call.respond_json(discarded ? Result<Json>(discarded->to_json())
                              : fail(std::move(discarded.error())));
}

void cmd_recording_snapshot(const Invocation& call) {
  call.respond_json(recording_snapshot(*call.state()->recorder));
}

void register_recording_commands(CommandRows& rows) {
  rows.push_back({"start_recording", false, true, cmd_start_recording});
  rows.push_back({"pause_recording", false, true, cmd_pause_recording});
  rows.push_back({"resume_recording", false, true, cmd_resume_recording});
  rows.push_back({"stop_recording", false, true, cmd_stop_recording});
  rows.push_back({"discard_recording", false, true, cmd_discard_recording});
  rows.push_back({"recording_snapshot", false, true, cmd_recording_snapshot});
}

}  // namespace tovelin::commands

namespace tovelin {

// Returns at once without a state, a recorder or an active recording, so the shutdown can call it
// without checking first.
void exit_flush(const std::shared_ptr<AppState>& state) {
  if (!state || !state->recorder) return;
  audio::Recorder& recorder = *state->recorder;
  if (!is_recording_active(recorder)) return;
  // The recording is suspended, not stopped, so that its session can be recovered at the next
  // start. The function returns nothing, so a failure shows only in the log.
  auto suspended = audio::suspend_active_recording(recorder);
  if (suspended) {
    log::info("tovelin_lib", "exit_flushed_active_recording");
  } else {
    log::error("tovelin_lib", "exit_flush_failed", {{"code", error_code(suspended.error())}});
  }
}

}  // namespace tovelin
