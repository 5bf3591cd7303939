/*
 * Records the default microphone and the monitor of the default output straight from the
 * PulseAudio client library and measures the processor time this takes. record_floor adds a
 * session row, starts the chunk writer thread and then runs the PulseAudio loop on the calling
 * thread. There the callbacks follow one another: connection ready, server defaults, source
 * formats, both streams started, packets read. Each packet becomes 16 kHz mono samples and goes
 * through the block channel to the writer, until both channels have their wanted number of samples
 * or something fails. The callbacks share one Floor, which they touch only on the loop's thread.
 */
#include "floor_recorder.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "audio/block_channel.h"
#include "audio/capture_block.h"
#include "audio/chunk_writer.h"
#include "audio/sample_convert.h"
#include "core/session_store.h"

namespace tovelin::bench {
namespace {

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Channel {
  audio::AudioChannel channel;
  std::string source;  // filled from the server: "mic" or the default sink's monitor
  // The rate and channel count stay 0 until on_source fills them in; the stream and the resampler
  // can only be made after that.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 0, 0};
  pa_stream* stream = nullptr;
  std::unique_ptr<audio::CaptureResampler> resampler;
  // Both count 16 kHz mono samples after resampling, not frames of the source. sent never passes
  // target and also gives each block its start position.
  std::uint64_t target = 0;
  std::uint64_t sent = 0;
  bool done = false;
};

struct Floor {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  Channel channels[2] = {{audio::AudioChannel::kMicrophone, {}, {}, nullptr, nullptr, 0, 0, false},
                         {audio::AudioChannel::kSystem, {}, {}, nullptr, nullptr, 0, 0, false}};
  audio::BlockSender sender;
  int pending_infos = 0;
  bool failed = false;
  // Process time at the moment both streams are about to start, so connecting and looking up the
  // sources are not charged to the recording.
  double cpu_start = 0;
};

void finish_if_done(Floor& floor) {
  if (floor.channels[0].done && floor.channels[1].done) pa_mainloop_quit(floor.loop, 0);
}

void on_read(pa_stream* stream, std::size_t, void* data) {
  auto* floor = static_cast<Floor*>(data);
  // Both streams share this callback and are told apart by their pointer.
  Channel& ch = floor->channels[floor->channels[0].stream == stream ? 0 : 1];
  const void* bytes = nullptr;
  std::size_t size = 0;
  // Reads until the buffer is empty. Null bytes with a size above 0 mean a gap in the recording:
  // nothing is converted, but it still has to be dropped, or the next peek would return it again.
  while (pa_stream_peek(stream, &bytes, &size) == 0 && size > 0) {
    if (bytes != nullptr && !ch.done) {
      const std::size_t frame = pa_frame_size(&ch.spec);
      const audio::CaptureFormat format{ch.spec.rate, ch.spec.channels, 32, true};
      auto interleaved = audio::convert_to_f32(
          std::span(static_cast<const std::uint8_t*>(bytes), size - size % frame),
          static_cast<std::uint32_t>(size / frame), format);
      if (interleaved) {
        std::vector<float> mono = audio::downmix_resample_16k(*ch.resampler, *interleaved);
        // Cuts the last block to the exact target: with 15,900 of 16,000 sent and 160 new samples,
        // 100 are kept and the channel is done.
        if (ch.sent + mono.size() >= ch.target) {
          mono.resize(ch.target - ch.sent);
          ch.done = true;
        }
        if (!mono.empty()) {
          float peak = 0;
          for (float s : mono) peak = std::max(peak, std::abs(s));
          // Taken before the vector is moved into the block, because its size cannot be relied on
          // afterwards.
          const std::size_t n = mono.size();
          (void)floor->sender.send(audio::CaptureBlock{std::move(mono), ch.sent, peak, ch.channel, false});
          ch.sent += n;
        }
      }
    }
    // Also runs for a channel that is done, so its buffer keeps emptying while the other channel
    // is still recording.
    pa_stream_drop(stream);
  }
  // Outside the loop, so that a channel with a target of 0, done from the start, is checked too.
  if (ch.done) finish_if_done(*floor);
}

void start_stream(Floor& floor, Channel& ch) {
  ch.resampler = std::make_unique<audio::CaptureResampler>(ch.spec.rate, ch.spec.channels);
  ch.stream = pa_stream_new(floor.context, "floor capture", &ch.spec, nullptr);
  pa_buffer_attr attr{};
  // The buffer holds at most 200 ms and data arrives in pieces of about 10 ms: 76,800 and 3,840
  // bytes for 48 kHz stereo floats.
  attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200'000, &ch.spec));
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &ch.spec));
  // These three apply to playback only; the value -1 leaves them to the server.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  pa_stream_set_read_callback(ch.stream, on_read, &floor);
  if (pa_stream_connect_record(ch.stream, ch.source.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                              PA_STREAM_DONT_MOVE)) < 0) {
    floor.failed = true;
    pa_mainloop_quit(floor.loop, 1);
  }
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* floor = static_cast<Floor*>(data);
  // The list ends with a call that carries no source.
  if (eol != 0 || info == nullptr) return;
  for (Channel& ch : floor->channels) {
    if (ch.source == info->name) {
      ch.spec = {PA_SAMPLE_FLOAT32LE, info->sample_spec.rate, info->sample_spec.channels};
      // The formats arrive separately. The second one starts both streams, so neither channel runs
      // ahead while the other is still being looked up.
      if (--floor->pending_infos == 0) {
        floor->cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        for (Channel& c : floor->channels) start_stream(*floor, c);
      }
    }
  }
}

void on_server(pa_context* context, const pa_server_info* info, void* data) {
  auto* floor = static_cast<Floor*>(data);
  floor->channels[0].source = info->default_source_name ? info->default_source_name : "";
  // PulseAudio names the monitor source after its sink: a sink called "speakers" is recorded from
  // "speakers.monitor".
  floor->channels[1].source = std::string(info->default_sink_name ? info->default_sink_name : "") + ".monitor";
  floor->pending_infos = 2;
  for (Channel& ch : floor->channels)
    pa_operation_unref(pa_context_get_source_info_by_name(context, ch.source.c_str(), on_source, floor));
}

void on_state(pa_context* context, void* data) {
  auto* floor = static_cast<Floor*>(data);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      // Only drops this side's reference to the request; the answer still reaches on_server.
      pa_operation_unref(pa_context_get_server_info(context, on_server, floor));
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      floor->failed = true;
      pa_mainloop_quit(floor->loop, 1);
      break;
    default:
      break;
  }
}

}  // namespace

Result<FloorRun> record_floor(const std::filesystem::path& data_dir, std::shared_ptr<Db> db,
                              const AudioKey& key, std::uint64_t microphone_samples,
                              std::uint64_t system_samples) {
  FloorRun run;
  run.session_id = Uuid::new_v4();
  NewSession row;
  row.id = run.session_id;
  row.title = "floor";
  row.source = "manual";
  row.started_wall_time = "2026-01-01T00:00:00Z";
  // The session row names the same key that is handed to the writer below.
  row.encryption_key_id = audio_key_id(key);
  if (Status inserted = insert_session(*db, row); !inserted) return fail(std::move(inserted.error()));

  auto channel = audio::make_block_channel(512, 16);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  audio::ChunkWriterTask task{.receiver = std::move(channel.receiver),
                              .data_dir = data_dir,
                              .stop = stop,
                              .db = db,
                              .chunks_written = std::make_shared<audio::ChunkCounter>(),
                              .session_id = run.session_id,
                              .key = key,
                              .first_microphone_sequence = 0,
                              .first_system_sequence = 0,
                              .free_space = {},
                              .on_halt = {},
                              .unstored_rows = {}};
  std::thread writer = audio::spawn_chunk_writer(std::move(task));

  Floor floor;
  floor.channels[0].target = microphone_samples;
  floor.channels[1].target = system_samples;
  // A channel from which nothing is wanted counts as done at once, so the loop waits only for the
  // other one.
  for (Channel& ch : floor.channels) ch.done = ch.target == 0;
  floor.sender = std::move(channel.sender);
  floor.loop = pa_mainloop_new();
  floor.context = pa_context_new(pa_mainloop_get_api(floor.loop), "floor recorder");
  // Set before connecting, so that no change of state is missed.
  pa_context_set_state_callback(floor.context, on_state, &floor);
  // This clock covers the loop's thread alone: reading, converting and resampling. Work on the
  // writer's thread shows only in the process time taken at the end.
  const double loop_cpu_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  if (pa_context_connect(floor.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
    pa_mainloop_run(floor.loop, nullptr);
  else
    floor.failed = true;
  run.loop_cpu_seconds = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop_cpu_start;
  for (Channel& ch : floor.channels) {
    if (ch.stream == nullptr) continue;
    pa_stream_disconnect(ch.stream);
    pa_stream_unref(ch.stream);
  }
  // The callback goes first: disconnecting ends the context, and on_state would take that for a
  // failure and set the flag that is tested below.
  pa_context_set_state_callback(floor.context, nullptr, nullptr);
  pa_context_disconnect(floor.context);
  pa_context_unref(floor.context);
  pa_mainloop_free(floor.loop);

  // As a recording ends: the senders go, the writer drains, closes both chunks and ends.
  floor.sender.reset();
  stop->store(true);
  writer.join();
  // Read after the join, so the writer's last chunks are included.
  run.cpu_seconds = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - floor.cpu_start;
  // Tested only here, so that after a failure too the streams, the loop and the writer thread are
  // shut down before the error is returned.
  if (floor.failed) return fail(AppError::internal("floor recorder: the sound server failed"));
  return run;
}

}  // namespace tovelin::bench
