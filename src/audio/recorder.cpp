#include "audio/recorder.h"

#include <utility>

#include <fmt/core.h>

#include "core/log.h"
#include "core/session_store.h"

namespace tovelin::audio {

namespace {
constexpr std::string_view kTarget = "tovelin_lib::recorder";

// Stops and joins the captures; the writer is left to the caller. Both channels are given one
// end instant before either is joined, so they end at the same place on the timeline however
// long the first join takes.
void stop_captures(ActiveRecording& recording) {
  if (recording.capture_clock) {
    const MonoTime end = recording.capture_clock->now();
    if (recording.microphone.stop) end_capture_at(recording.microphone, end);
    if (recording.system && recording.system->stop) end_capture_at(*recording.system, end);
  }
  if (recording.microphone.stop) stop_capture(recording.microphone);
  if (recording.system && recording.system->stop) stop_capture(*recording.system);
}
}  // namespace

ActiveRecording::~ActiveRecording() {
  stop_captures(*this);
  // A recording dropped without a stop (a refused finalizing move, the end of the process)
  // still owns a running writer. It must not be destroyed joinable; it owns its queue end, the
  // Db handle, the counter and the flag, so it can finish on its own: the captures are gone, so
  // its queue disconnects and it closes its last chunks.
  if (writer_thread.joinable()) writer_thread.detach();
}

std::chrono::nanoseconds active_duration(const ActiveRecording& recording, MonoTime now) {
  std::chrono::nanoseconds active = now - recording.started;
  active -= recording.paused_total;
  if (recording.paused_at) active -= now - *recording.paused_at;
  return active < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : active;
}

std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

Recorder::Recorder(std::filesystem::path data_dir, std::shared_ptr<Db> db, AudioKey key,
                   RecorderEnvironment environment)
    : data_dir_(std::move(data_dir)),
      db_(std::move(db)),
      key_(key),
      environment_(std::move(environment)) {
  if (!environment_.audio) environment_.audio = platform::system_audio_backend();
  if (!environment_.clock) environment_.clock = steady_clock();
  if (!environment_.free_bytes) environment_.free_bytes = available_disk_bytes;
  if (!environment_.capture_clock) environment_.capture_clock = environment_.clock;
}

Recorder::~Recorder() {
  if (is_recording_active(*this)) {
    auto suspended = suspend_active_recording(*this);
    if (!suspended) log_app_error(std::move(suspended.error()));
  }
  std::thread stopper;
  {
    std::lock_guard lock(halt_mutex_);
    stopper = std::move(stopper_);
  }
  if (stopper.joinable() && stopper.get_id() == std::this_thread::get_id()) {
    stopper.detach();  // the stopper itself released the last owner
  } else if (stopper.joinable()) {
    stopper.join();
  }
}

void Recorder::stop_after_writer_halt(const Uuid& session_id, AppError reason,
                                      std::function<void()> stopped) {
  std::thread earlier;  // of an earlier recording, ended or about to
  {
    std::lock_guard lock(halt_mutex_);
    earlier = std::move(stopper_);
  }
  if (earlier.joinable()) earlier.join();
  std::lock_guard lock(halt_mutex_);
  stopper_ = std::thread([this, session_id, reason = std::move(reason),
                          stopped = std::move(stopped)]() mutable {
    auto stop_lock = lock_stop();
    const bool same = with_active([&](const std::optional<ActiveRecording>& active) {
      return active && active->session_id == session_id;
    });
    // Stopped, discarded or suspended meanwhile: that ending stands.
    if (!same) return;
    {
      std::lock_guard reason_lock(halt_mutex_);
      writer_stop_reason_ = reason;
    }
    log::warn(kTarget, "recording_stopped_by_writer", {{"code", error_code(reason)}});
    auto ended = stop_recording_session(*this, true);
    if (!ended) {
      log_app_error(std::move(ended.error()));
      return;
    }
    if (stopped) stopped();
  });
}

std::optional<AppError> Recorder::writer_stop_reason() const {
  std::lock_guard lock(halt_mutex_);
  return writer_stop_reason_;
}

void Recorder::clear_writer_stop_reason() {
  std::lock_guard lock(halt_mutex_);
  writer_stop_reason_.reset();
}

Status transition_state(Recorder& recorder, RecorderState target) {
  return recorder.state().transition(target);
}

RecorderState recorder_state(const Recorder& recorder) { return recorder.state().get(); }

bool is_recording_active(Recorder& recorder) {
  return recorder.with_active([](const std::optional<ActiveRecording>& a) { return a.has_value(); });
}

void stop_recording_threads(ActiveRecording& recording) {
  stop_captures(recording);
  // The captures are joined, so the writer's drain sees every block they sent.
  recording.writer_stop->store(true);
  if (!recording.writer_thread.joinable()) return;
  // The writer's own end may be what releases the last owner of the recorder.
  if (recording.writer_thread.get_id() == std::this_thread::get_id()) {
    recording.writer_thread.detach();
  } else {
    recording.writer_thread.join();
  }
}

Result<std::optional<StoppedSession>> stop_recording_session(Recorder& recorder, bool finalize) {
  std::optional<ActiveRecording> taken =
      recorder.with_active([](std::optional<ActiveRecording>& active) {
        std::optional<ActiveRecording> out;
        if (active) {
          out.emplace(std::move(*active));
          active.reset();
        }
        return out;
      });
  if (!taken) return std::optional<StoppedSession>();

  if (finalize) {
    if (Status moved = transition_state(recorder, RecorderState::kFinalizing); !moved) {
      taken.reset();
      return fail(std::move(moved.error()));
    }
  }

  stop_recording_threads(*taken);
  const std::uint64_t seconds = whole_seconds(active_duration(*taken, recorder.now()));
  const Uuid session_id = taken->session_id;

  if (finalize) {
    if (const std::uint32_t unstored = taken->unstored_rows->count(); unstored > 0) {
      // Finalizing now would hand the session to the upload without those chunks; left as
      // `recording`, the recovery at the next start stores their rows from the files.
      const std::optional<AppError> refusal = taken->unstored_rows->refusal();
      log::error(kTarget, "recording_left_for_recovery",
                 {{"session", session_id.to_string()}, {"chunks", unstored}});
      recorder.state().set_idle();
      return fail(AppError::database(fmt::format(
          "{} chunk rows could not be stored; the recording is left for recovery ({})", unstored,
          refusal ? refusal->text() : std::string("no answer from the store"))));
    }
    Status ended = set_session_state_ended(*recorder.db(), session_id, "finalized", now_rfc3339());
    if (ended) ended = transition_state(recorder, RecorderState::kFinalized);
    if (!ended) {
      // The recording is complete on disk and its row stays unfinalized, which recovery offers
      // at the next start; the recorder itself must be usable again.
      recorder.state().set_idle();
      return fail(std::move(ended.error()));
    }
  } else {
    log::info(kTarget, "recording_suspended_for_exit",
              {{"session", session_id.to_string()}, {"seconds", seconds}});
  }
  recorder.state().set_idle();

  auto rows = list_session_chunks(*recorder.db(), session_id);
  if (!rows) return fail(std::move(rows.error()));
  const auto chunks = static_cast<std::uint32_t>(rows->size());
  if (finalize) log::info(kTarget, "recording_stopped", {{"seconds", seconds}, {"chunks", chunks}});
  return std::optional<StoppedSession>(StoppedSession{
      .session_id = session_id,
      .meeting_id = taken->server_meeting_id,
      .duration_seconds = seconds,
      .chunk_count = chunks,
  });
}

Result<std::optional<StoppedSession>> suspend_active_recording(Recorder& recorder) {
  if (!is_recording_active(recorder)) return std::optional<StoppedSession>();
  auto stop_lock = recorder.lock_stop();
  return stop_recording_session(recorder, false);
}

}  // namespace tovelin::audio
