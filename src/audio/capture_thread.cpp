#include "audio/capture_thread.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "audio/capture_callbacks.h"
#include "audio/sample_convert.h"
#include "core/log.h"
#include "platform/thread_name.h"

namespace tovelin::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioFailure;
using platform::AudioFlow;

constexpr std::string_view kTarget = "tovelin_lib::audio::wasapi";
constexpr auto kPollStep = 10ms;
constexpr auto kOpenTimeout = 10s;
constexpr auto kActivationTimeout = 8s;
constexpr auto kReopenWait = 350ms;
// What a stream may hold for the thread: enough that a stall of the process for a few seconds
// loses nothing (the audio system keeps it, and the thread takes it in order once it runs
// again), while the packets still come every 10 ms.
constexpr auto kStreamBuffer = 10s;
// A stream that has delivered within this long and cannot tell what it still holds is taken to
// be late rather than silent for as long as this.
constexpr auto kLateWindow = 200ms;
// How long after an outage's fill the audio the stream brings may still be the audio system's
// catch-up for the filled stretch, which must not take the timeline past wall time.
constexpr auto kCatchUpWindow = 1s;
// A packet longer than this is a block of a source that hands its audio on in blocks.
constexpr auto kSmallDelivery = 30ms;
constexpr int kForgetBlockAfter = 50;  // small deliveries in a row: the stream no longer blocks
// How long a stop may take to take what the stream still holds from before the end instant.
constexpr auto kEndDrainLimit = 5s;
constexpr std::uint64_t kPadTolerance = 800;      // 50 ms of lag is not filled
constexpr std::uint64_t kNoCap = UINT64_MAX / 2;  // audio placed without regard to wall time
constexpr std::uint64_t kMaxFillBlock = 128'000;  // one chunk's worth of samples
constexpr std::uint64_t kAlignedLagLimit = 480;   // 30 ms: a first block placed by its capture
                                                  // time trails the clock by at most this
constexpr float kSilencePeak = 0.004f;

// The one message from the thread to start_capture: the first open's outcome.
struct OpenResult {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Status> value;

  void send(Status status) {
    std::lock_guard lock(mutex);
    if (value)
      return;
    value = std::move(status);
    cv.notify_all();
  }
};

AppError step_error(std::string_view step, const AudioFailure& failure) {
  return AppError::audio_unavailable(fmt::format("{}: {}", step, failure.describe()));
}

float block_peak(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    if (std::isnan(s))
      continue;
    peak = std::max(peak, std::fabs(s));
  }
  return peak;
}

std::uint32_t level_of(float peak) {
  return static_cast<std::uint32_t>(std::clamp(peak, 0.0f, 1.0f) * 1000.0f);
}

// How a run ended: stop or a lost receiver (neither), a notification, or an error.
struct RunEnd {
  bool notification = false;
  std::optional<AppError> error;
};

struct OpenedStream {
  std::unique_ptr<platform::AudioStream> stream;
  CaptureFormat format;
  std::size_t frame_bytes = 0;
};

class CaptureThread {
 public:
  CaptureThread(CaptureConfig config, BlockSender sender, std::shared_ptr<OpenResult> result,
                std::shared_ptr<CaptureStatus> status, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<std::atomic<bool>> paused, std::shared_ptr<const CaptureInstant> end,
                std::shared_ptr<const CaptureInstant> paused_changed_at, CaptureEnvironment env)
      : config_(std::move(config)),
        sender_(std::move(sender)),
        result_(std::move(result)),
        status_(std::move(status)),
        stop_(std::move(stop)),
        paused_(std::move(paused)),
        end_(std::move(end)),
        paused_changed_at_(std::move(paused_changed_at)),
        backend_(std::move(env.backend)),
        clock_(std::move(env.clock)),
        channel_(channel_name(config_.channel)),
        flow_(config_.loopback ? AudioFlow::kRender : AudioFlow::kCapture) {}

  void run() {
    std::optional<AppError> error = main_loop();
    // Stopped (not left by the receiver): the timeline runs on to the recording's end, through
    // whatever outage or pause lag the stop found it in.
    if (!error && opened_once_ && !receiver_lost_) {
      if (const auto until = end_sample())
        (void)send_zeros(*until);
    }
    thread_end(std::move(error));
  }

 private:
  std::optional<AppError> main_loop() {
    auto enumerator = backend_->create_enumerator();
    if (!enumerator)
      return step_error("device enumerator", enumerator.error());
    enumerator_ = std::move(*enumerator);
    // A stop must not wait for a sound server that has stopped answering.
    enumerator_->abandon_waits_when(stop_);

    shared_ = std::make_shared<NotificationShared>();
    shared_->notifications_enabled.store(!config_.process_id.has_value());
    auto client = std::make_shared<EndpointNotificationClient>(config_.device_id, shared_, flow_);
    if (auto r = enumerator_->register_notifications(client); r) {
      registered_ = true;
    } else {
      log::warn(kTarget, "device_notification_registration_failed", {{"code", r.error().code}});
    }

    origin_ = config_.origin.value_or(clock_->now());
    attempt_process_id_ = config_.process_id;

    for (;;) {
      RunEnd end;
      bool started = false;
      {
        auto opened = open_attempt();
        if (opened) {
          started = true;
          end = run_stream(*opened);
          if (!end.error)
            opened->stream->stop();
        } else {
          end.error = std::move(opened.error());
        }
      }  // the stream is released here
      aligned_ = false;
      if (started) {
        opened_once_ = true;
        boundary_sent_ = false;
      }
      if (!end.notification && !end.error)
        return std::nullopt;
      if (stop_->load() && opened_once_)  // a wait the stop cut short is no failure
        return std::nullopt;
      if (end.error && !opened_once_)
        return std::move(end.error);

      if (end.error) {
        log::warn(kTarget, "capture_failed_reopening",
                  {{"channel", channel_},
                   {"code", error_code(*end.error)},
                   {"detail", error_detail(*end.error)}});
      } else {
        log::warn(kTarget, "capture_reopening",
                  {{"channel", channel_}, {"reason", "device_notification"}});
      }
      if (attempt_process_id_) {
        status_->fell_back.store(true);
        log::warn(kTarget, "process_loopback_lost_using_endpoint", {{"channel", channel_}});
      } else {
        status_->device_changed.store(true);
      }
      status_->active.store(false);
      status_->level.store(0, std::memory_order_relaxed);

      if (!boundary_sent_) {
        CaptureBlock boundary;
        boundary.start_sample = emitted_;
        boundary.channel = config_.channel;
        boundary.boundary = true;
        if (!send(std::move(boundary)))
          return std::nullopt;
      }
      for (auto waited = 0ms; waited < kReopenWait; waited += kPollStep) {
        if (stop_->load())
          return std::nullopt;
        // A pause or resume during the outage is cut from the timeline as in a run: the fill
        // below must not cover a pause that ended meanwhile.
        note_pause(clock_->now(), paused_->load());
        clock_->sleep_for(kPollStep);
        // What the outage brought (the device leaving, coming back) reaches the notification
        // client now, before the next attempt clears the flag.
        enumerator_->deliver_notifications();
      }
      if (stop_->load())
        return std::nullopt;
      const bool paused = paused_->load();
      note_pause(clock_->now(), paused);
      if (!paused && !pad_silence())
        return std::nullopt;
      attempt_process_id_.reset();
      boundary_sent_ = true;
    }
  }

  Result<OpenedStream> open_attempt() {
    enumerator_->deliver_notifications();
    shared_->notify_changed.store(false);
    shared_->notifications_enabled.store(!attempt_process_id_.has_value());

    OpenedStream opened;
    platform::MixFormat mix;
    const bool microphone = !config_.loopback;
    auto denied_or = [&](std::string_view step, const AudioFailure& f) {
      return f.access_denied && microphone ? AppError::microphone_denied() : step_error(step, f);
    };

    if (!attempt_process_id_) {
      std::unique_ptr<platform::AudioEndpoint> device;
      if (!config_.device_id || config_.device_id->empty()) {
        auto d = enumerator_->default_endpoint(flow_, platform::AudioRole::kConsole);
        if (!d) {
          if (config_.loopback)
            return fail(AppError::no_output_device());
          return fail(step_error("no microphone", d.error()));
        }
        device = std::move(*d);
      } else {
        auto d = enumerator_->device(*config_.device_id);
        if (!d) {
          log::warn(kTarget, "selected_device_missing_using_default");
          d = enumerator_->default_endpoint(flow_, platform::AudioRole::kConsole);
          if (!d)
            return fail(step_error("default endpoint", d.error()));
        }
        device = std::move(*d);
      }
      auto id = device->id();
      if (!id)
        return fail(step_error("GetId", id.error()));
      shared_->set_current_device_id(std::move(*id));

      auto stream = device->activate();
      if (!stream)
        return fail(denied_or("Activate", stream.error()));
      opened.stream = std::move(*stream);

      auto format = opened.stream->mix_format();
      if (!format)
        return fail(step_error("GetMixFormat", format.error()));
      mix = *format;
      opened.format.channels = mix.channels == 0 ? 1 : mix.channels;
      opened.format.rate = mix.samples_per_sec == 0 ? 1 : mix.samples_per_sec;
      opened.format.bits_per_sample = mix.bits_per_sample;
      switch (mix.format_tag) {
        case platform::kFormatTagPcm:
          opened.format.is_float = false;
          break;
        case platform::kFormatTagFloat:
          opened.format.is_float = true;
          break;
        case platform::kFormatTagExtensible:
          opened.format.is_float = mix.subformat == 3;
          break;
        default:
          return fail(AppError::audio_unavailable(
              fmt::format("unsupported format tag {}", mix.format_tag)));
      }
    } else {
      shared_->set_current_device_id(std::nullopt);
      auto handler = std::make_shared<ActivationCompletionHandler>(clock_);
      const MonoTime deadline = clock_->now() + kActivationTimeout;
      auto call = enumerator_->activate_process_loopback(*attempt_process_id_, handler);
      if (!call)
        return fail(step_error("process loopback activation", call.error()));
      auto result = handler->wait(deadline);
      if (!result)
        return fail(AppError::audio_unavailable("process loopback activation timed out"));
      if (!*result)
        return fail(step_error("process loopback activation", result->error()));
      opened.stream = std::move(**result);
      mix = platform::kProcessLoopbackFormat;
      opened.format = CaptureFormat{48000, 2, 16, false};
    }

    if (auto ok = check_capture_format(opened.format); !ok)
      return fail(std::move(ok.error()));
    opened.frame_bytes = static_cast<std::size_t>(opened.format.channels) *
                         std::max<std::size_t>(opened.format.bits_per_sample / 8, 1);

    if (auto r = opened.stream->initialize(mix, config_.loopback, kStreamBuffer); !r) {
      return fail(denied_or("Initialize", r.error()));
    }
    if (auto r = opened.stream->start(); !r)
      return fail(denied_or("Start", r.error()));

    status_->active.store(true);
    if (!opened_once_)
      result_->send({});
    std::vector<log::Field> fields{{"channel", channel_},
                                   {"rate", opened.format.rate},
                                   {"channels", opened.format.channels},
                                   {"loopback", config_.loopback}};
    if (attempt_process_id_)
      fields.emplace_back("process_id", *attempt_process_id_);
    log::emit(log::Level::kInfo, kTarget, "capture_started", fields);
    resampler_.emplace(opened.format.rate, opened.format.channels);
    last_pass_ = clock_->now();  // a stream that hands on a block at once is a block source
    last_audio_.reset();
    block_ = 0ns;
    small_deliveries_ = 0;
    cut_clock_.reset();
    stream_taken_ = 0;
    pause_index_.reset();  // a cut in the audio of an earlier stream says nothing of this one
    resume_index_.reset();
    fill_after_.reset();
    after_fill_ = false;
    outage_filled_at_.reset();
    filled_since_audio_ = 0;
    return opened;
  }

  RunEnd run_stream(OpenedStream& opened) {
    auto& stream = *opened.stream;
    if (stop_->load())
      return {};
    for (;;) {
      if (shared_->notify_changed.load())
        return RunEnd{true, std::nullopt};
      const MonoTime now = clock_->now();
      const bool paused = paused_->load();
      note_pause(now, paused);
      if (auto ended = take_packets(opened, paused))
        return std::move(*ended);
      if (paused) {
        status_->level.store(0, std::memory_order_relaxed);
        status_->silent_seconds.store(0, std::memory_order_relaxed);
      } else {
        // While the audio captured in the pause is still being read, the lag is that audio's;
        // a stream that has stopped delivering has none left.
        if (resumed_at_ && !(last_audio_ && clock_->now() - *last_audio_ < late_window()))
          end_pause_cut();
        if (!resumed_at_ && !pad_silence(&stream))
          return {};
        count_silence();
      }
      clock_->sleep_for(kPollStep);
      if (stop_->load()) {
        if (end_->get() && !paused_->load())
          (void)take_to_end(opened);
        return {};
      }
    }
  }

  // Takes every packet the stream has ready, one block each, and once the pass has taken them
  // all sends what of them belongs on the timeline (see finish_pass). Gives how the run ends, or
  // nothing when it goes on.
  std::optional<RunEnd> take_packets(OpenedStream& opened, bool paused = false) {
    auto& stream = *opened.stream;
    pass_sent_ = false;
    pass_heard_ = false;
    const MonoTime pass_at = clock_->now();
    const std::string_view suffix = paused ? " while paused" : "";
    auto step = [&](std::string_view call, const AudioFailure& failure) {
      return step_error(fmt::format("{}{}", call, suffix), failure);
    };
    const bool first_audio = !aligned_;
    std::vector<CaptureBlock>& held = held_;
    held.clear();
    std::optional<MonoTime> captured_at;  // of the pass's first frame, when the device says
    std::uint64_t longest_packet = 0;     // samples
    // However the stream fails, the audio the pass holds back was captured and goes on the
    // timeline before the run ends; dropped, it would leave zeros where it was.
    auto failed = [&](AppError error) -> RunEnd {
      if (!finish_pass(held, captured_at, stream, paused, pass_at, longest_packet))
        return RunEnd{};
      return RunEnd{false, std::move(error)};
    };
    for (;;) {
      auto size = stream.next_packet_size();
      if (!size)
        return failed(step("GetNextPacketSize", size.error()));
      if (*size == 0)
        break;
      auto packet = stream.get_buffer();
      if (!packet)
        return failed(step("GetBuffer", packet.error()));
      if (packet->frames == 0) {
        if (auto r = stream.release_buffer(0); !r)
          return failed(step("ReleaseBuffer", r.error()));
        continue;
      }
      if (first_audio && held.empty() && packet->captured_ago)
        captured_at = clock_->now() - *packet->captured_ago;
      // One buffer for every packet of the run: no allocation per packet.
      std::vector<float>& interleaved = interleaved_;
      if (packet->silent || packet->data == nullptr) {
        interleaved.assign(static_cast<std::size_t>(packet->frames) * opened.format.channels,
                           0.0f);
      } else {
        auto converted = convert_to_f32_into(
            std::span(packet->data, static_cast<std::size_t>(packet->frames) * opened.frame_bytes),
            packet->frames, opened.format, interleaved);
        if (!converted && !paused)
          return failed(std::move(converted.error()));
        if (!converted)  // while paused, audio that does not convert is of no use to anybody
          interleaved.assign(static_cast<std::size_t>(packet->frames) * opened.format.channels,
                             0.0f);
      }
      // Storage the receiver handed back, or the one left over from a packet that gave nothing.
      std::vector<float> mono = spare_.capacity() > 0 ? std::move(spare_) : sender_.take_samples();
      spare_ = {};
      downmix_resample_16k_into(*resampler_, interleaved, mono);
      if (mono.empty()) {
        spare_ = std::move(mono);
        if (auto r = stream.release_buffer(packet->frames); !r)
          return failed(step("ReleaseBuffer", r.error()));
        continue;
      }
      last_audio_ = clock_->now();
      const float peak = block_peak(mono);
      if (!paused) {
        status_->level.store(level_of(peak), std::memory_order_relaxed);
        if (peak > kSilencePeak)
          silence_time_ = 0ns;
        pass_sent_ = true;
        if (peak > 0.0f)
          pass_heard_ = true;
      }
      longest_packet = std::max<std::uint64_t>(longest_packet, mono.size());
      held.push_back(CaptureBlock{std::move(mono), 0, peak, config_.channel, false});
      if (auto r = stream.release_buffer(packet->frames); !r)
        return failed(step("ReleaseBuffer", r.error()));
    }
    // A pass that takes a backlog may outlast a resume: what it took from after the resume's
    // instant is kept.
    if (paused && !paused_->load()) {
      note_pause(clock_->now(), false);
      paused = false;
    }
    if (!finish_pass(held, captured_at, stream, paused, pass_at, longest_packet))
      return RunEnd{};
    return std::nullopt;
  }

  // Sends what a pass took that belongs on the timeline. The pass tells whether the stream hands
  // on blocks (learn_blocks); the pause cuts drop what was captured in a pause (cut_pause_span);
  // what a pass while paused keeps (captured before the pause) goes at the end of the timeline;
  // otherwise place_pass decides. False when a send fails.
  bool finish_pass(std::vector<CaptureBlock>& held, std::optional<MonoTime> captured_at,
                   platform::AudioStream& stream, bool paused, MonoTime pass_at,
                   std::uint64_t longest_packet) {
    learn_blocks(held, pass_at, longest_packet);
    if (!cut_pause_span(held, stream, paused))
      return false;
    last_pass_ = pass_at;
    if (paused && held.empty())
      return true;
    if (paused) {
      filled_since_audio_ = 0;
      return aligned_ ? emit_held(held, kNoCap) : align_first_audio(held, captured_at);
    }
    return place_pass(held, captured_at);
  }

  // The pause cuts, by when the pass's audio was captured. Once a pause has begun, what the
  // stream still holds from before its instant is kept and the rest is dropped; once it has
  // ended, what the stream still holds from before the resume's instant (captured in the pause,
  // however late it is read) is dropped. Where the pause was cut in this stream's audio, the
  // resume cuts exactly the pause's length of audio after it, so the channel leaves out what the
  // timeline leaves out. Otherwise, when the pass's audio was captured: the stream's unread
  // audio, asked once at the pause or the resume (what the pass took ends where the unread audio
  // begins), then the samples taken since. A stream that cannot tell: what the first pass found
  // ready was captured before the look, so it is kept at a pause and dropped at a resume.
  bool cut_pause_span(std::vector<CaptureBlock>& held, platform::AudioStream& stream,
                      bool paused) {
    const std::uint64_t taken = held_samples(held);
    const std::uint64_t first = stream_taken_;  // this pass's first sample in the stream's audio
    stream_taken_ += taken;
    const bool at_pause = paused && pause_cut_pending_;
    const bool at_resume = !paused && resumed_at_.has_value();
    if (paused && !at_pause) {
      held.clear();
      return true;
    }
    if (!at_pause && !at_resume)
      return true;
    if (at_resume && resume_index_) {
      // Audio captured after the resume's instant that paused passes dropped (before the thread
      // saw the resume) is zeros in its place.
      if (*resume_index_ < first && !send_zeros(emitted_ + (first - *resume_index_)))
        return false;
      drop_oldest(held, *resume_index_ > first ? std::min(*resume_index_ - first, taken) : 0);
      if (first + taken >= *resume_index_)
        end_pause_cut();
      return true;
    }
    const MonoTime boundary = at_pause ? *pause_start_ : *resumed_at_;
    std::optional<MonoTime> taken_end = cut_clock_;
    if (taken_end) {
      *taken_end += sample_time(taken);
    } else if (const auto unread = stream.unread_audio()) {
      taken_end = clock_->now() - *unread;
    }
    if (!taken_end) {
      if (at_resume)
        held.clear();
      else
        pause_index_ = first + taken;
      end_pause_cut();
      return true;
    }
    cut_clock_ = taken_end;
    const MonoTime taken_start = *taken_end - sample_time(taken);
    const std::uint64_t before =
        boundary > taken_start ? std::min(timeline_samples(boundary - taken_start), taken) : 0;
    if (at_pause)
      drop_newest(held, taken - before);
    else
      drop_oldest(held, before);
    if (*taken_end >= boundary) {
      if (at_pause)
        pause_index_ = first + before;
      end_pause_cut();
    }
    return true;
  }

  void end_pause_cut() {
    pause_cut_pending_ = false;
    resumed_at_.reset();
    resume_index_.reset();
    cut_clock_.reset();
  }

  // A source that hands its audio on in blocks: a pass (of a thread that was not held up) with a
  // packet longer than three poll steps brings a block (a stream that is merely late hands on
  // its backlog in its usual short packets). The longest such pass is how long the stream may go
  // without delivering and still be delivering; half a second of small deliveries forgets it.
  void learn_blocks(const std::vector<CaptureBlock>& held, MonoTime pass_at,
                    std::uint64_t longest_packet) {
    if (held.empty())
      return;
    const auto length = sample_time(held_samples(held));
    const bool thread_ran = last_pass_ && pass_at - *last_pass_ <= 3 * kPollStep;
    if (thread_ran && sample_time(longest_packet) > kSmallDelivery) {
      block_ = std::max(block_, length);
      small_deliveries_ = 0;
    } else if (length <= kSmallDelivery && ++small_deliveries_ >= kForgetBlockAfter) {
      block_ = 0ns;
    }
  }

  // How long without audio a stream is still taken to be delivering.
  std::chrono::nanoseconds late_window() const { return block_ + kLateWindow; }

  static std::uint64_t held_samples(const std::vector<CaptureBlock>& held) {
    std::uint64_t n = 0;
    for (const auto& b : held)
      n += b.samples.size();
    return n;
  }

  static std::chrono::nanoseconds sample_time(std::uint64_t samples) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 62'500);
  }

  static void drop_oldest(std::vector<CaptureBlock>& held, std::uint64_t n) {
    while (n > 0 && !held.empty()) {
      auto& b = held.front();
      if (n >= b.samples.size()) {
        n -= b.samples.size();
        held.erase(held.begin());
        continue;
      }
      b.samples.erase(b.samples.begin(), b.samples.begin() + static_cast<std::ptrdiff_t>(n));
      if (b.peak > 0.0f)
        b.peak = block_peak(b.samples);
      n = 0;
    }
  }

  static void drop_newest(std::vector<CaptureBlock>& held, std::uint64_t n) {
    while (n > 0 && !held.empty()) {
      auto& b = held.back();
      if (n >= b.samples.size()) {
        n -= b.samples.size();
        held.pop_back();
        continue;
      }
      b.samples.resize(b.samples.size() - n);
      if (b.peak > 0.0f)
        b.peak = block_peak(b.samples);
      n = 0;
    }
  }

  // A recording's stop: what the stream still holds from before the end instant was captured
  // before it, so it ends the channel instead of zeros: the backlog of a stall, the rest of the
  // audio on its way, a source's block that is due. Passes go on, a poll step apart, while the
  // timeline has not reached the end and the stream says audio from before the end is still
  // unread, or (where it cannot tell) still delivers; a block source is waited for as long as its
  // blocks last. At most kEndDrainLimit. Gives how the run ends, or nothing.
  std::optional<RunEnd> take_to_end(OpenedStream& opened) {
    const MonoTime give_up = clock_->now() + kEndDrainLimit;
    int quiet_passes = 0;
    for (;;) {
      if (auto ended = take_packets(opened))
        return ended;
      const auto until = end_sample();
      if (!until || emitted_ >= *until)
        return std::nullopt;
      const MonoTime now = clock_->now();
      if (now >= give_up)
        return std::nullopt;
      quiet_passes = pass_sent_ ? 0 : quiet_passes + 1;
      bool more = false;
      if (block_ > kSmallDelivery) {
        more = last_audio_ && now - *last_audio_ < late_window();
      } else if (const auto unread = opened.stream->unread_audio()) {
        more = now - *unread < *end_->get();
      } else {
        more = quiet_passes < 3;
      }
      if (!more)
        return std::nullopt;
      clock_->sleep_for(kPollStep);
    }
  }

  // Silence counts the passes that sent no block, 10 ms each; a pass that sent one shows no
  // silence, and only a block above the silence peak clears what was counted. A microphone that
  // delivers is not silent however quiet. An output's monitor differs: where nothing plays it
  // goes on delivering exact zeros, so on the system channel a pass whose samples were all
  // exactly zero counts as a pass without a block.
  void count_silence() {
    const bool block = pass_sent_ && (!config_.loopback || pass_heard_);
    if (block) {
      status_->silent_seconds.store(0, std::memory_order_relaxed);
      return;
    }
    silence_time_ += kPollStep;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(silence_time_).count();
    status_->silent_seconds.store(
        static_cast<std::uint32_t>(std::min<std::int64_t>(whole, UINT32_MAX)),
        std::memory_order_relaxed);
  }

  // A stream's first audio is placed on the timeline exactly where it was captured: the lag in
  // front of the pass's held blocks is filled with zeros whatever its size, and only then are
  // the blocks sent. Where the device tells when the first frame was captured, the blocks start
  // there; otherwise they end now. Without this each channel would start up to 50 ms early (the
  // lag pad_silence tolerates), and two channels opened at different moments would disagree by
  // that much for the whole recording. A pass that held nothing changes nothing. False when a
  // send fails.
  bool align_first_audio(std::vector<CaptureBlock>& held, std::optional<MonoTime> captured_at) {
    if (aligned_ || held.empty())
      return true;
    aligned_ = true;
    const std::uint64_t taken = held_samples(held);
    const std::uint64_t start = emitted_;
    const std::uint64_t expected = timeline_samples(clock_->now() - origin_ - paused_total_);
    std::uint64_t fill = expected > start + taken ? expected - start - taken : 0;
    if (captured_at) {
      // Audio that arrived whole was captured before it arrived: it ends now at the latest.
      captured_at = std::min(*captured_at, clock_->now() - sample_time(taken));
      const std::uint64_t first = timeline_samples(*captured_at - origin_ - paused_total_);
      // A device with a long delay is placed no further back than keeps the lag well inside
      // what pad_silence tolerates; else the next pass would fill the difference mid-stream.
      const std::uint64_t floor = fill > kAlignedLagLimit ? fill - kAlignedLagLimit : 0;
      fill = std::max(first > start ? first - start : 0, floor);
    }
    if (!send_zeros(start + fill))
      return false;
    // Audio after a fill ends now: nothing of it was captured later. A stream's first audio keeps
    // all it brought, up to 50 ms past now.
    const std::uint64_t tolerance = after_fill_ ? 0 : kPadTolerance;
    after_fill_ = false;
    return emit_held(held, tolerance);
  }

  // Places what a pass took from the stream: a stream's first audio by align_first_audio, later
  // audio at the end of the timeline. False when a send fails.
  bool place_pass(std::vector<CaptureBlock>& held, std::optional<MonoTime> captured_at) {
    if (!held.empty())
      filled_since_audio_ = 0;
    if (!aligned_)
      return align_first_audio(held, captured_at);
    // Past the catch-up of an outage, a pass's audio is the newest there is, and an output's
    // monitor may hand on what its device renders ahead of wall time: nothing of it is dropped.
    const bool catching_up =
        outage_filled_at_ && clock_->now() - *outage_filled_at_ < kCatchUpWindow;
    return emit_held(held, catching_up ? kPadTolerance : kNoCap);
  }

  // Fills the timeline up to now (minus pauses) with zeros once it lags by more than 50 ms. A lag
  // of a stream that is delivering audio is audio that comes late (the sound server or this
  // thread was held up, the machine stalled), some of it perhaps lost: zeros in front of the late
  // audio would move the channel later for the rest of the recording, and a lost stretch left
  // unfilled would move it earlier. So `stream` (during a run) is asked how much it has captured
  // and not handed out yet. When that covers the lag, nothing is filled. When less is coming than
  // the lag, a stretch was lost, and what the stream still holds was captured before it (the
  // audio system drops what it cannot keep, not what it kept): that audio is taken first, at the
  // end of the timeline, and only then is the rest of the lag filled, in front of what the stream
  // holds by then. Where the stream cannot tell, the lag is late audio for as long as the stream
  // delivers; and a source that hands its audio on in blocks has its next block on the way for
  // as long as its blocks last, whatever it says.
  bool pad_silence(platform::AudioStream* stream = nullptr) {
    const MonoTime now = clock_->now();
    std::uint64_t expected = timeline_samples(now - origin_ - paused_total_);
    if (emitted_ + kPadTolerance >= expected) {
      fill_after_.reset();
      return true;
    }
    if (last_audio_ && now - *last_audio_ < late_window()) {
      // Still taking what the stream held when the loss was found.
      if (fill_after_ && emitted_ < *fill_after_)
        return true;
      if (block_ > kSmallDelivery &&
          emitted_ + kPadTolerance + timeline_samples(block_) >= expected)
        return true;
      const bool held_taken = fill_after_.has_value();
      fill_after_.reset();
      if (const auto unread = stream != nullptr ? stream->unread_audio() : std::nullopt) {
        const std::uint64_t coming = timeline_samples(*unread);
        if (emitted_ + kPadTolerance + coming >= expected)
          return true;
        if (!held_taken && coming > 0) {
          fill_after_ = emitted_ + coming;
          return true;
        }
        expected -= coming;
      } else {
        return true;
      }
    }
    fill_after_.reset();
    const std::uint64_t before = emitted_;
    if (!send_zeros(expected))
      return false;
    // The fills since the stream last delivered, each perhaps no more than the tolerated lag, add
    // up to an outage once they pass what a late stream may lag.
    filled_since_audio_ += emitted_ - before;
    const bool outage = filled_since_audio_ > timeline_samples(kLateWindow);
    status_->level.store(0, std::memory_order_relaxed);
    // After an outage, whatever the stream brings next is placed by when it was captured, as a
    // stream's first audio is: audio held back for the filled stretch ends now instead of after
    // the zeros. A short fill is not an outage (the few zeros of a lag just past the tolerance).
    if (outage)
      outage_filled_at_ = now;
    if (stream != nullptr && aligned_ && outage) {
      aligned_ = false;
      after_fill_ = true;
    }
    return true;
  }

  // Sends a pass's blocks at the end of the timeline, in order. Audio that would take the
  // timeline more than `tolerance` samples past now (minus pauses) came for a stretch that is
  // already on the timeline as zeros (the audio system held it back, then delivered it at once):
  // it is placed by when it was captured, ending now, and what of it lies before the end of the
  // timeline (its oldest part) is dropped. False when a send fails.
  bool emit_held(std::vector<CaptureBlock>& held, std::uint64_t tolerance) {
    const std::uint64_t total = held_samples(held);
    const std::uint64_t expected = timeline_samples(clock_->now() - origin_ - paused_total_);
    std::uint64_t drop = 0;
    if (emitted_ + total > expected + tolerance)
      drop = total - (expected > emitted_ ? std::min(expected - emitted_, total) : 0);
    drop_oldest(held, drop);
    for (auto& b : held) {
      if (!emit(std::move(b.samples), b.peak))
        return false;
    }
    held.clear();
    return true;
  }

  // Sends zeros from `emitted_` up to `until` in blocks of at most one chunk. False when a send
  // fails.
  bool send_zeros(std::uint64_t until) {
    if (const auto last = end_sample())
      until = std::min(until, *last);
    while (emitted_ < until) {
      const std::uint64_t n = std::min(until - emitted_, kMaxFillBlock);
      if (!emit(std::vector<float>(n, 0.0f), 0.0f))
        return false;
    }
    return true;
  }

  // Places samples at the end of the timeline and sends them. Once the recording's end is known
  // nothing goes past it: a block that crosses it is cut there, a block beyond it is dropped.
  // False when the receiver is gone.
  bool emit(std::vector<float> samples, float peak) {
    if (const auto last = end_sample()) {
      if (emitted_ >= *last)
        return true;
      if (samples.size() > *last - emitted_) {
        samples.resize(*last - emitted_);
        if (peak > 0.0f)
          peak = block_peak(samples);
      }
    }
    const std::size_t count = samples.size();
    if (!send(CaptureBlock{std::move(samples), emitted_, peak, config_.channel, false}))
      return false;
    emitted_ += count;
    return true;
  }

  bool send(CaptureBlock&& block) {
    if (sender_.send(std::move(block)))
      return true;
    receiver_lost_ = true;
    return false;
  }

  // Where the timeline ends: the recording's end instant less the pauses before it (a pause in
  // progress up to that instant included). Nothing while no end is set.
  std::optional<std::uint64_t> end_sample() const {
    const auto end = end_->get();
    if (!end)
      return std::nullopt;
    auto active = *end - origin_ - paused_total_;
    if (pause_start_ && *end > *pause_start_)
      active -= *end - *pause_start_;
    return timeline_samples(active);
  }

  // Keeps the pause bookkeeping: a pause begins, and ends, at the instant the recorder gave with
  // the flag, else at the first look that finds `paused` changed; both channels of a recording
  // then leave out the same span of the timeline. A run then cuts what its stream holds at that
  // instant (cut_pause_span).
  void note_pause(MonoTime now, bool paused) {
    if (paused == pause_start_.has_value())
      return;
    MonoTime at = now;
    if (const auto told = paused_changed_at_ ? paused_changed_at_->get() : std::nullopt)
      at = std::min(*told, now);
    end_pause_cut();
    if (paused) {
      pause_start_ = at;
      pause_cut_pending_ = true;
      pause_index_.reset();
    } else {
      paused_total_ += at - *pause_start_;
      resumed_at_ = at;
      if (pause_index_)
        resume_index_ = *pause_index_ + timeline_samples(at - *pause_start_);
      pause_start_.reset();
      pause_index_.reset();
    }
  }

  void thread_end(std::optional<AppError> error) {
    if (registered_)
      enumerator_->unregister_notifications();
    // Nothing is captured any more: no level stays frozen on the last block's.
    status_->level.store(0, std::memory_order_relaxed);
    status_->silent_seconds.store(0, std::memory_order_relaxed);
    if (opened_once_) {
      status_->active.store(false);
      log::info(kTarget, "capture_finished", {{"channel", channel_}, {"samples", emitted_}});
    }
    resampler_.reset();
    enumerator_.reset();
    sender_.reset();
    if (error) {
      log::error(kTarget, "capture_stopped",
                 {{"code", error_code(*error)}, {"detail", error_detail(*error)}});
      result_->send(fail(std::move(*error)));
    }
  }

  CaptureConfig config_;
  BlockSender sender_;
  std::vector<float> interleaved_;  // the packet being converted
  std::vector<float> spare_;        // sample storage not yet given to a block
  std::vector<CaptureBlock> held_;  // the blocks of the pass under way
  std::shared_ptr<OpenResult> result_;
  std::shared_ptr<CaptureStatus> status_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> paused_;
  std::shared_ptr<const CaptureInstant> end_;
  std::shared_ptr<const CaptureInstant> paused_changed_at_;
  std::shared_ptr<platform::AudioBackend> backend_;
  std::shared_ptr<Clock> clock_;
  std::string_view channel_;
  AudioFlow flow_;

  std::unique_ptr<platform::AudioEnumerator> enumerator_;
  std::shared_ptr<NotificationShared> shared_;
  bool registered_ = false;
  std::optional<CaptureResampler> resampler_;

  MonoTime origin_{};
  std::uint64_t emitted_ = 0;
  std::chrono::nanoseconds paused_total_{0};
  std::optional<MonoTime> pause_start_;
  std::optional<MonoTime> last_audio_;  // when the current stream last delivered samples
  std::optional<MonoTime> last_pass_;   // when the previous pass began
  // The pause cuts: audio captured before the pause instant is still to be kept; audio captured
  // before this resume instant is still to be dropped; the capture instant of the end of what
  // the stream has handed out so far, once known.
  bool pause_cut_pending_ = false;
  std::optional<MonoTime> resumed_at_;
  std::optional<MonoTime> cut_clock_;
  // Samples taken from the current stream so far, and where in them the pause in progress was
  // cut and the resume cuts.
  std::uint64_t stream_taken_ = 0;
  std::optional<std::uint64_t> pause_index_;
  std::optional<std::uint64_t> resume_index_;
  std::chrono::nanoseconds block_{0};  // the longest block the stream hands on whole
  int small_deliveries_ = 0;           // passes of small deliveries since
  // Where the timeline reaches the end of what the stream held when it was found to have lost a
  // stretch: the rest of the lag is filled once the timeline is there.
  std::optional<std::uint64_t> fill_after_;
  std::chrono::nanoseconds silence_time_{0};
  bool pass_sent_ = false;   // the current pass sent a block of captured samples
  bool pass_heard_ = false;  // and one of them held a sample other than exact zero
  bool opened_once_ = false;
  bool boundary_sent_ = false;
  bool aligned_ = false;  // the current stream's first audio has been placed on the timeline
  bool after_fill_ = false;  // ... and then a fill, so its next audio is placed anew
  std::optional<MonoTime> outage_filled_at_;  // when the stream's last outage was filled
  std::uint64_t filled_since_audio_ = 0;      // zeros sent since the stream last delivered
  bool receiver_lost_ = false;  // a send failed: the receiver is gone
  std::optional<std::uint32_t> attempt_process_id_;
};

}  // namespace

std::uint64_t timeline_samples(std::chrono::nanoseconds elapsed) {
  if (elapsed <= 0ns)
    return 0;
  // Exact integer floor of ns x 16,000 / 10^9; the product fits easily in 128 bits.
  const unsigned __int128 samples =
      static_cast<unsigned __int128>(elapsed.count()) * 16'000u / 1'000'000'000u;
  if (samples > UINT64_MAX)
    return UINT64_MAX;
  return static_cast<std::uint64_t>(samples);
}

CaptureEnvironment default_capture_environment() {
  return CaptureEnvironment{platform::system_audio_backend(), steady_clock()};
}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    stop_capture(*this);
    status = std::move(other.status);
    stop = std::move(other.stop);
    paused = std::move(other.paused);
    end = std::move(other.end);
    paused_changed_at = std::move(other.paused_changed_at);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() {
  stop_capture(*this);
}

Result<CaptureHandle> start_capture(CaptureConfig config, BlockSender sender,
                                    CaptureEnvironment environment) {
  CaptureHandle handle;
  handle.status = std::make_shared<CaptureStatus>();
  handle.stop = std::make_shared<std::atomic<bool>>(false);
  handle.paused = std::make_shared<std::atomic<bool>>(false);
  handle.end = std::make_shared<CaptureInstant>();
  handle.paused_changed_at = std::make_shared<CaptureInstant>();
  auto result = std::make_shared<OpenResult>();
  auto clock = environment.clock;
  const MonoTime deadline = clock->now() + kOpenTimeout;
  const bool system = config.channel == AudioChannel::kSystem;

  auto body =
      std::make_shared<CaptureThread>(std::move(config), std::move(sender), result, handle.status,
                                      handle.stop, handle.paused, handle.end,
                                      handle.paused_changed_at, std::move(environment));
  try {
    handle.thread_.emplace([body, system] {
      platform::set_current_thread_name(system ? "tovelin-cap-sys" : "tovelin-cap-mic");
      body->run();
    });
  } catch (const std::system_error& e) {
    return fail(AppError::audio_unavailable(fmt::format("spawn: {}", e.what())));
  }
  body.reset();

  std::unique_lock lock(result->mutex);
  clock->wait_until(lock, result->cv, deadline, [&] { return result->value.has_value(); });
  if (!result->value) {
    lock.unlock();
    handle.stop->store(true);
    handle.thread_->detach();
    handle.thread_.reset();
    return fail(AppError::audio_unavailable("device open timed out"));
  }
  Status outcome = std::move(*result->value);
  lock.unlock();
  if (!outcome) {
    stop_capture(handle);
    return fail(std::move(outcome.error()));
  }
  return handle;
}

void end_capture_at(CaptureHandle& handle, MonoTime end) {
  if (handle.end)
    handle.end->set(end);
  if (handle.stop)
    handle.stop->store(true);
}

void set_capture_paused(CaptureHandle& handle, bool paused, MonoTime at) {
  if (handle.paused_changed_at)
    handle.paused_changed_at->set(at);
  if (handle.paused)
    handle.paused->store(paused);
}

void stop_capture(CaptureHandle& handle) {
  if (handle.stop)
    handle.stop->store(true);
  if (handle.thread_ && handle.thread_->joinable())
    handle.thread_->join();
  handle.thread_.reset();
}

}  // namespace tovelin::audio
