// The audio layer on PulseAudio.
//
// Each enumerator is one connection (its own pa_mainloop and context), used only by the thread
// that made it; when the server goes away (restarted, or replaced), the enumerator's next call
// opens a new connection and moves its device watch there. Nothing runs in the background: the
// main loop is dispatched without waiting from every poll call of a stream and from
// deliver_notifications, and waited on (with a bound, and only until the abandon flag is set)
// inside calls that need an answer from the server; device events that arrive during any of
// these reach the notification client at once. Endpoint ids are PulseAudio's stable device names: sinks for the render flow,
// sources that are not monitors for the capture flow. Loopback of a render endpoint records its
// sink's monitor source. Process loopback records every sink-input of the process tree with
// pa_stream_set_monitor_stream and mixes them.
//
// Streams always ask the server for a sample format we read correctly (32-bit float for
// endpoints, 16-bit for process loopback), so no right-aligned 24-in-32 data ever reaches the
// capture code. Endpoint streams are mono whatever the device's channels (the server mixes them
// down), so every device records and every stream's buffer holds its full length.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace tovelin::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kServerTimeout = 5s;
// A server wait looks at its abandon flag this often, so a thread told to stop is never held up
// longer than this by a server that does not answer.
constexpr auto kWaitSlice = 5ms;
// A capture pass that asks how much audio is on its way waits no longer than this for the answer:
// the device keeps only 200 ms meanwhile.
constexpr auto kUnreadQueryTimeout = 100ms;
constexpr auto kPumpInterval = 2ms;  // calls closer together than this share one pump
// Endpoint streams above this rate are recorded at a half or a quarter of it (see mix_format).
constexpr std::uint32_t kHighestRecordRate = 96000;
// Sink made by the server when no real output exists; recording it is recording nothing.
constexpr std::string_view kPlaceholderSink = "auto_null";

AudioFailure failure(std::string call, int pa_error) {
  return AudioFailure{std::move(call), pa_error, pa_error == PA_ERR_ACCESS};
}

struct SinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitor_source;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

struct SourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  bool monitor = false;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

struct SinkInputInfo {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> process_id;
};

// ---------------------------------------------------------------------------------------------
// Process tree, read from /proc.

// The parent pid and the state letter of a process; none when it does not exist.
std::optional<std::pair<std::uint32_t, char>> read_stat(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text))
    return std::nullopt;
  // The command name may hold blanks and parentheses; the fields resume after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  long long ppid = 0;
  if (!(rest >> state >> ppid))
    return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(ppid), state);
}

bool process_alive(std::uint32_t pid) {
  auto stat = read_stat(pid);
  return stat && stat->second != 'Z' && stat->second != 'X';
}

bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  for (int depth = 0; depth < 128 && pid > 1; ++depth) {
    if (pid == root)
      return true;
    auto stat = read_stat(pid);
    if (!stat)
      return false;
    pid = stat->first;
  }
  return pid == root;
}

// ---------------------------------------------------------------------------------------------
// One connection to the server.

using AbandonFlag = std::shared_ptr<const std::atomic<bool>>;

class PulseConnection {
 public:
  static AudioResult<std::shared_ptr<PulseConnection>> open(AbandonFlag abandon = nullptr) {
    auto conn = std::shared_ptr<PulseConnection>(new PulseConnection());
    conn->abandon_ = std::move(abandon);
    if (conn->loop_ == nullptr)
      return std::unexpected(failure("pa_mainloop_new", PA_ERR_INTERNAL));
    conn->ctx_ = pa_context_new(pa_mainloop_get_api(conn->loop_), "Tovelin");
    if (conn->ctx_ == nullptr)
      return std::unexpected(failure("pa_context_new", PA_ERR_INTERNAL));
    pa_context_set_state_callback(conn->ctx_, &PulseConnection::on_state, conn.get());
    if (pa_context_connect(conn->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(failure("pa_context_connect", pa_context_errno(conn->ctx_)));
    }
    bool settled = conn->run_until([&] {
      auto s = pa_context_get_state(conn->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (pa_context_get_state(conn->ctx_) != PA_CONTEXT_READY) {
      int err = pa_context_errno(conn->ctx_);
      return std::unexpected(failure("pa_context_connect", settled && err ? err : PA_ERR_TIMEOUT));
    }
    pa_context_set_subscribe_callback(conn->ctx_, &PulseConnection::on_event, conn.get());
    auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
        PA_SUBSCRIPTION_MASK_SINK_INPUT);
    if (!conn->wait(pa_context_subscribe(conn->ctx_, mask, nullptr, nullptr))) {
      return std::unexpected(failure("pa_context_subscribe", conn->error_or(PA_ERR_TIMEOUT)));
    }
    return conn;
  }

  ~PulseConnection() {
    if (ctx_ != nullptr) {
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_ != nullptr)
      pa_mainloop_free(loop_);
  }

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return ctx_; }
  // From the state the library last reported (it changes only within a dispatch).
  bool good() const { return state_ == PA_CONTEXT_READY; }
  int error_or(int fallback) const {
    int err = pa_context_errno(ctx_);
    return err != 0 ? err : fallback;
  }

  void set_abandon_flag(AbandonFlag flag) { abandon_ = std::move(flag); }
  bool abandoned() const { return abandon_ && abandon_->load(); }

  // Dispatches the main loop, waiting at most `timeout` in total, until `ready` holds. Gives up
  // early once the abandon flag is set. Device events that arrive meanwhile go to the device
  // watch at once, as they would while a stream is polled.
  bool run_until(const std::function<bool()>& ready,
                 std::chrono::nanoseconds timeout = kServerTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      if (abandoned())
        return false;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ns)
        return false;
      auto slice = std::min<std::chrono::nanoseconds>(left, kWaitSlice);
      if (pa_mainloop_prepare(loop_, static_cast<int>(slice.count() / 1000)) < 0)
        return ready();
      if (pa_mainloop_poll(loop_) < 0)
        return ready();
      if (pa_mainloop_dispatch(loop_) < 0)
        return ready();
      run_device_watch();
    }
    return true;
  }

  // Waits for an operation; false when it did not finish (it is then cancelled).
  bool wait(pa_operation* op, std::chrono::nanoseconds timeout = kServerTimeout) {
    if (op == nullptr)
      return false;
    bool done = run_until(
        [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !good(); }, timeout);
    done = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  // Looks at the connection once without waiting and dispatches what was ready, then lets the
  // device watch look at what changed. One look per call: whatever a dispatch leaves for later
  // (the library's deferred work, audio that arrived meanwhile) is taken by the next call, a poll
  // step later. In steady work a look brings all a record stream has; after a stall the backlog
  // comes over several passes, and a capture that lags asks how much is still on its way
  // (unread_audio) before it takes the lag for lost audio.
  void pump() {
    (void)pa_mainloop_iterate(loop_, 0, nullptr);
    run_device_watch();
  }

  std::uint64_t sink_input_events() const { return sink_input_events_; }
  void set_device_watch(std::function<void()> watch) {
    device_watch_ = std::move(watch);
    device_events_seen_ = device_events_;
  }

  AudioResult<ServerInfo> server_info() {
    ServerInfo info;
    auto cb = [](pa_context*, const pa_server_info* i, void* data) {
      auto* out = static_cast<ServerInfo*>(data);
      if (i->default_sink_name != nullptr)
        out->default_sink = i->default_sink_name;
      if (i->default_source_name != nullptr)
        out->default_source = i->default_source_name;
    };
    if (!wait(pa_context_get_server_info(ctx_, cb, &info))) {
      return std::unexpected(failure("pa_context_get_server_info", error_or(PA_ERR_TIMEOUT)));
    }
    return info;
  }

  AudioResult<std::vector<SinkInfo>> sinks() {
    std::vector<SinkInfo> out;
    auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* data) {
      if (eol != 0 || i == nullptr)
        return;
      SinkInfo s{i->index,
                 i->name ? i->name : "",
                 i->description ? i->description : "",
                 i->monitor_source_name ? i->monitor_source_name : "",
                 i->sample_spec.rate,
                 i->sample_spec.channels};
      static_cast<std::vector<SinkInfo>*>(data)->push_back(std::move(s));
    };
    if (!wait(pa_context_get_sink_info_list(ctx_, cb, &out))) {
      return std::unexpected(failure("pa_context_get_sink_info_list", error_or(PA_ERR_TIMEOUT)));
    }
    std::erase_if(out, [](const SinkInfo& s) { return s.name == kPlaceholderSink; });
    std::ranges::sort(out, {}, &SinkInfo::index);
    return out;
  }

  AudioResult<std::vector<SourceInfo>> sources() {
    std::vector<SourceInfo> out;
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* data) {
      if (eol != 0 || i == nullptr)
        return;
      SourceInfo s{i->index,
                   i->name ? i->name : "",
                   i->description ? i->description : "",
                   i->monitor_of_sink != PA_INVALID_INDEX,
                   i->sample_spec.rate,
                   i->sample_spec.channels};
      static_cast<std::vector<SourceInfo>*>(data)->push_back(std::move(s));
    };
    if (!wait(pa_context_get_source_info_list(ctx_, cb, &out))) {
      return std::unexpected(failure("pa_context_get_source_info_list", error_or(PA_ERR_TIMEOUT)));
    }
    std::ranges::sort(out, {}, &SourceInfo::index);
    return out;
  }

  AudioResult<std::vector<SinkInputInfo>> sink_inputs() {
    std::vector<SinkInputInfo> out;
    auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* data) {
      if (eol != 0 || i == nullptr)
        return;
      SinkInputInfo s{i->index, std::nullopt};
      const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
      if (pid != nullptr) {
        char* end = nullptr;
        unsigned long v = std::strtoul(pid, &end, 10);
        if (end != pid && *end == '\0' && v <= std::numeric_limits<std::uint32_t>::max()) {
          s.process_id = static_cast<std::uint32_t>(v);
        }
      }
      static_cast<std::vector<SinkInputInfo>*>(data)->push_back(s);
    };
    if (!wait(pa_context_get_sink_input_info_list(ctx_, cb, &out))) {
      return std::unexpected(
          failure("pa_context_get_sink_input_info_list", error_or(PA_ERR_TIMEOUT)));
    }
    return out;
  }

 private:
  PulseConnection() : loop_(pa_mainloop_new()) {}

  static void on_state(pa_context* context, void* data) {
    static_cast<PulseConnection*>(data)->state_ = pa_context_get_state(context);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        ++self->sink_input_events_;
        break;
      case PA_SUBSCRIPTION_EVENT_SINK:
      case PA_SUBSCRIPTION_EVENT_SOURCE:
      case PA_SUBSCRIPTION_EVENT_SERVER:
        ++self->device_events_;
        break;
      default:
        break;
    }
  }

  // The watch asks the server itself (its own waits come back here): one look at a time.
  void run_device_watch() {
    if (!device_watch_ || in_device_watch_ || device_events_ == device_events_seen_)
      return;
    in_device_watch_ = true;
    device_events_seen_ = device_events_;
    auto watch = device_watch_;  // the watch may replace itself
    watch();
    in_device_watch_ = false;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
  AbandonFlag abandon_;
  bool in_device_watch_ = false;
  std::uint64_t device_events_ = 0;
  std::uint64_t device_events_seen_ = 0;
  std::uint64_t sink_input_events_ = 0;
  std::function<void()> device_watch_;
};

// A record stream that holds `max_length` of audio. The library keeps a little less than its
// maximum length once the stream is full (what no longer fits leaves a hole), so the stream asks
// for a quarter second more.
pa_buffer_attr record_attr(const pa_sample_spec& spec, std::chrono::nanoseconds max_length) {
  constexpr auto kFullMargin = 250ms;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>((max_length + kFullMargin).count() / 1000), &spec));
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  return attr;
}

// How long ago the next frame to be read from a record stream was captured, as the server tells
// it now (one round trip); absent when it does not answer within `timeout`.
std::optional<std::chrono::nanoseconds> record_latency(
    PulseConnection& conn, pa_stream* stream, std::chrono::nanoseconds timeout = kServerTimeout) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (!conn.wait(pa_stream_update_timing_info(stream, nullptr, nullptr), timeout) ||
      pa_stream_get_latency(stream, &usec, &negative) != 0) {
    return std::nullopt;
  }
  return negative ? 0ns : std::chrono::nanoseconds(std::chrono::microseconds(usec));
}

// ---------------------------------------------------------------------------------------------
// Endpoint capture: a source, or the monitor of a sink.

class PulseEndpointStream final : public AudioStream {
 public:
  PulseEndpointStream(std::shared_ptr<PulseConnection> conn, AudioFlow flow,
                      std::string record_from, std::uint32_t rate)
      : conn_(std::move(conn)), flow_(flow), record_from_(std::move(record_from)), rate_(rate) {}

  ~PulseEndpointStream() override { close(); }

  // What the stream delivers: the device's audio mixed down by the server to the one channel the
  // capture keeps, at the device's rate, or at half of it (a quarter ...) above 96 kHz. The
  // server grants a record stream at most 4 MiB: mono float at up to 96 kHz holds more than 10 s
  // in that, where the device's own layout would hold 3.6 s on 6 channels and 2.7 s on 8 (and
  // libpulse has no default channel map for 7 or 8 channels at all).
  AudioResult<MixFormat> mix_format() override {
    std::uint32_t rate = rate_ == 0 ? 48000u : rate_;
    while (rate > kHighestRecordRate)
      rate /= 2;
    return MixFormat{kFormatTagFloat, 1, rate, 32, 0};
  }

  AudioResult<void> initialize(const MixFormat& format, bool loopback,
                               std::chrono::nanoseconds buffer) override {
    if (loopback != (flow_ == AudioFlow::kRender)) {
      return std::unexpected(failure("pa_stream_new", PA_ERR_NOTSUPPORTED));
    }
    const bool is_float = format.format_tag == kFormatTagFloat ||
                          (format.format_tag == kFormatTagExtensible && format.subformat == 3);
    if (is_float && format.bits_per_sample == 32) {
      spec_.format = PA_SAMPLE_FLOAT32LE;
    } else if (!is_float && format.bits_per_sample == 16) {
      spec_.format = PA_SAMPLE_S16LE;
    } else if (!is_float && format.bits_per_sample == 32) {
      spec_.format = PA_SAMPLE_S32LE;
    } else if (!is_float && format.bits_per_sample == 24) {
      spec_.format = PA_SAMPLE_S24LE;
    } else {
      return std::unexpected(failure("pa_stream_new", PA_ERR_NOTSUPPORTED));
    }
    spec_.rate = format.samples_per_sec;
    spec_.channels = static_cast<std::uint8_t>(format.channels);
    if (!pa_sample_spec_valid(&spec_))
      return std::unexpected(failure("pa_stream_new", PA_ERR_INVALID));
    buffer_ = buffer;
    return {};
  }

  AudioResult<void> start() override {
    if (spec_.rate == 0)
      return std::unexpected(failure("pa_stream_connect_record", PA_ERR_BADSTATE));
    // A layout for any channel count (the default one, extended with auxiliary channels where
    // libpulse has none); the server maps the device's channels onto it.
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(conn_->context(), "Tovelin capture", &spec_, &map);
    if (stream_ == nullptr)
      return std::unexpected(failure("pa_stream_new", conn_->error_or(PA_ERR_INTERNAL)));
    state_ = PA_STREAM_UNCONNECTED;
    readable_ = 0;
    pa_stream_set_state_callback(stream_, &PulseEndpointStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseEndpointStream::on_readable, this);
    pa_buffer_attr attr = record_attr(spec_, buffer_);
    // Interpolated timing (from one update below) tells each packet's age without asking the
    // server again.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, record_from_.c_str(), &attr, flags) < 0) {
      auto f = failure("pa_stream_connect_record", conn_->error_or(PA_ERR_INTERNAL));
      close();
      return std::unexpected(f);
    }
    conn_->run_until([&] { return state_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state_); });
    if (state_ != PA_STREAM_READY) {
      auto f = failure("pa_stream_connect_record", conn_->error_or(PA_ERR_TIMEOUT));
      close();
      return std::unexpected(f);
    }
    frame_bytes_ = pa_frame_size(&spec_);
    return {};
  }

  void stop() override { close(); }

  AudioResult<std::uint32_t> next_packet_size() override {
    if (peeked_ != nullptr)
      return frames_;
    if (stream_ == nullptr)
      return std::unexpected(failure("pa_stream", PA_ERR_BADSTATE));
    // The poll step asks until a packet size of 0, so the calls of one step come microseconds
    // apart: they share one look at the connection (the connection and the stream change state
    // only then, and say so through their callbacks), and what it brought is read from the
    // stream's buffer, whose size the read callback told. Every library call costs a system call
    // here, so each pass makes as few as it can.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_pump_ >= kPumpInterval) {
      last_pump_ = now;
      conn_->pump();
      if (!conn_->good()) {
        return std::unexpected(
            failure("pa_context", conn_->error_or(PA_ERR_CONNECTIONTERMINATED)));
      }
      if (state_ != PA_STREAM_READY)
        return std::unexpected(failure("pa_stream", conn_->error_or(PA_ERR_KILLED)));
    }
    return read_packet();
  }

  AudioResult<AudioPacket> get_buffer() override {
    if (peeked_ == nullptr)
      return AudioPacket{};
    AudioPacket packet{peeked_, frames_, false, std::nullopt};
    if (!timed_) {
      // The stream's first packet asks the server for its timing once (one round trip, at the
      // start of a run only). A record stream's latency is then the age of the next frame to
      // be read: this packet's first. Later packets carry no age.
      timed_ = true;
      packet.captured_ago = record_latency(*conn_, stream_);
    }
    return packet;
  }

  AudioResult<void> release_buffer(std::uint32_t) override {
    if (peeked_ != nullptr && stream_ != nullptr)
      drop(peeked_bytes_);
    peeked_ = nullptr;
    frames_ = 0;
    return {};
  }

  // The record latency: the age of the next frame to be read, which counts what the source
  // holds, what the server has not sent yet or is sending, and what this side has received.
  std::optional<std::chrono::nanoseconds> unread_audio() override {
    if (stream_ == nullptr)
      return std::nullopt;
    return record_latency(*conn_, stream_, kUnreadQueryTimeout);
  }

 private:
  static void on_state(pa_stream* stream, void* data) {
    static_cast<PulseEndpointStream*>(data)->state_ = pa_stream_get_state(stream);
  }

  // Called within a dispatch with all that the stream holds now.
  static void on_readable(pa_stream*, std::size_t bytes, void* data) {
    static_cast<PulseEndpointStream*>(data)->readable_ = bytes;
  }

  void drop(std::size_t bytes) {
    pa_stream_drop(stream_);
    readable_ -= std::min(readable_, bytes);
  }

  // The next packet of what the stream holds: its frames, 0 when it holds none.
  AudioResult<std::uint32_t> read_packet() {
    for (;;) {
      if (readable_ == 0)
        return 0u;
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        return std::unexpected(failure("pa_stream_peek", conn_->error_or(PA_ERR_INTERNAL)));
      }
      if (bytes == 0) {
        readable_ = 0;
        return 0u;
      }
      if (data == nullptr || bytes < frame_bytes_) {  // a hole, or less than a frame
        drop(bytes);
        continue;
      }
      peeked_ = static_cast<const std::uint8_t*>(data);
      peeked_bytes_ = bytes;
      frames_ = static_cast<std::uint32_t>(bytes / frame_bytes_);
      return frames_;
    }
  }

  void close() {
    if (stream_ == nullptr)
      return;
    peeked_ = nullptr;
    readable_ = 0;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    state_ = PA_STREAM_TERMINATED;
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  std::shared_ptr<PulseConnection> conn_;
  AudioFlow flow_;
  std::string record_from_;
  std::uint32_t rate_;
  pa_sample_spec spec_{PA_SAMPLE_FLOAT32LE, 0, 0};
  std::chrono::nanoseconds buffer_ = 200ms;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 1;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;
  std::size_t readable_ = 0;  // bytes the stream holds, as the read callback last said
  const std::uint8_t* peeked_ = nullptr;
  std::size_t peeked_bytes_ = 0;
  std::uint32_t frames_ = 0;
  bool timed_ = false;
  std::chrono::steady_clock::time_point last_pump_{};
};

// ---------------------------------------------------------------------------------------------
// Process loopback: the sink-inputs of one process tree, each through its own monitor stream,
// mixed into one 48 kHz stereo 16-bit signal. The set of streams follows the tree's sink-inputs
// as they come and go; with none, nothing is delivered and the run goes on.

class PulseProcessLoopback final : public AudioStream {
 public:
  PulseProcessLoopback(std::shared_ptr<PulseConnection> conn, std::uint32_t root)
      : conn_(std::move(conn)), root_(root) {}

  ~PulseProcessLoopback() override {
    for (auto& [index, sub] : subs_)
      close(sub);
  }

  AudioResult<MixFormat> mix_format() override { return kProcessLoopbackFormat; }

  AudioResult<void> initialize(const MixFormat&, bool, std::chrono::nanoseconds buffer) override {
    buffer_ = buffer;
    return {};
  }

  AudioResult<void> start() override {
    if (!process_alive(root_))
      return std::unexpected(failure("process loopback target", PA_ERR_NOENTITY));
    seen_events_ = conn_->sink_input_events();
    if (auto r = follow(); !r)
      return r;
    started_ = true;
    return {};
  }

  void stop() override {
    for (auto& [index, sub] : subs_)
      close(sub);
    subs_.clear();
    started_ = false;
  }

  AudioResult<std::uint32_t> next_packet_size() override {
    if (!packet_.empty())
      return static_cast<std::uint32_t>(packet_.size() / 2);
    if (!started_)
      return std::unexpected(failure("pa_stream", PA_ERR_BADSTATE));
    conn_->pump();
    if (!conn_->good())
      return std::unexpected(failure("pa_context", conn_->error_or(PA_ERR_CONNECTIONTERMINATED)));
    if (!process_alive(root_))
      return std::unexpected(failure("process loopback target", PA_ERR_NOENTITY));
    // The server ends a monitor stream when its sink-input ends, and also when the sink-input
    // moves to another sink (an output plugged in or out, its sink unloaded). The move's event
    // may come before the end, while the old stream still looks alive, so every lost stream
    // sends us back to the server's list: a sink-input still there gets a new stream.
    bool relist = false;
    for (auto it = subs_.begin(); it != subs_.end();) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(it->second.stream))) {
        if (!it->second.delivered)
          given_up_.insert(it->first);  // not again before the server reports a change
        close(it->second);
        it = subs_.erase(it);
        relist = true;
      } else {
        ++it;
      }
    }
    if (conn_->sink_input_events() != seen_events_) {
      seen_events_ = conn_->sink_input_events();
      given_up_.clear();
      relist = true;
    }
    if (relist) {
      if (auto r = follow(); !r)
        return std::unexpected(r.error());
    }
    std::size_t longest = 0;
    for (auto& [index, sub] : subs_) {
      if (pa_stream_get_state(sub.stream) == PA_STREAM_READY)
        drain(sub);
      longest = std::max(longest, sub.fifo.size());
    }
    if (longest < 2)
      return 0u;
    // Streams that lag contribute what they have; the rest of their audio follows in the next
    // packet, so a lag stays bounded by one fragment and never accumulates.
    packet_.assign(longest - longest % 2, 0);
    std::vector<std::int32_t> sum(packet_.size(), 0);
    for (auto& [index, sub] : subs_) {
      std::size_t n = std::min(sub.fifo.size() - sub.fifo.size() % 2, sum.size());
      for (std::size_t i = 0; i < n; ++i)
        sum[i] += sub.fifo[i];
      sub.fifo.erase(sub.fifo.begin(), sub.fifo.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (std::size_t i = 0; i < sum.size(); ++i) {
      packet_[i] = static_cast<std::int16_t>(std::clamp(sum[i], -32768, 32767));
    }
    return static_cast<std::uint32_t>(packet_.size() / 2);
  }

  AudioResult<AudioPacket> get_buffer() override {
    return AudioPacket{reinterpret_cast<const std::uint8_t*>(packet_.data()),
                       static_cast<std::uint32_t>(packet_.size() / 2), false, std::nullopt};
  }

  AudioResult<void> release_buffer(std::uint32_t) override {
    packet_.clear();
    return {};
  }

  // The most any of the tree's streams has that was not handed out: its record latency and what
  // is kept of it here for the next packet.
  std::optional<std::chrono::nanoseconds> unread_audio() override {
    std::optional<std::chrono::nanoseconds> most;
    for (auto& [index, sub] : subs_) {
      if (pa_stream_get_state(sub.stream) != PA_STREAM_READY)
        continue;
      const auto latency = record_latency(*conn_, sub.stream, kUnreadQueryTimeout);
      if (!latency)
        continue;
      const auto kept = std::chrono::nanoseconds(
          static_cast<std::int64_t>(sub.fifo.size() / kSpec.channels) * 1'000'000'000 / kSpec.rate);
      most = std::max(most.value_or(0ns), *latency + kept);
    }
    return most;
  }

 private:
  struct Sub {
    pa_stream* stream = nullptr;
    std::vector<std::int16_t> fifo;
    bool delivered = false;  // the stream has brought audio
  };

  static constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, 48000, 2};

  AudioResult<void> follow() {
    auto inputs = conn_->sink_inputs();
    if (!inputs)
      return std::unexpected(inputs.error());
    for (auto it = subs_.begin(); it != subs_.end();) {
      bool present = std::ranges::any_of(
          *inputs, [&](const SinkInputInfo& i) { return i.index == it->first; });
      if (!present) {
        close(it->second);
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& input : *inputs) {
      if (subs_.contains(input.index) || given_up_.contains(input.index) || !input.process_id)
        continue;
      if (!in_process_tree(*input.process_id, root_))
        continue;
      pa_stream* s = pa_stream_new(conn_->context(), "Tovelin process capture", &kSpec, nullptr);
      if (s == nullptr)
        continue;
      pa_buffer_attr attr = record_attr(kSpec, buffer_);
      if (pa_stream_set_monitor_stream(s, input.index) < 0 ||
          pa_stream_connect_record(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        pa_stream_unref(s);
        continue;
      }
      subs_[input.index] = Sub{s, {}, false};
    }
    return {};
  }

  void drain(Sub& sub) {
    while (pa_stream_readable_size(sub.stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(sub.stream, &data, &bytes) < 0 || bytes == 0)
        return;
      if (data != nullptr) {
        const auto* samples = static_cast<const std::int16_t*>(data);
        sub.fifo.insert(sub.fifo.end(), samples, samples + bytes / sizeof(std::int16_t));
      }
      sub.delivered = true;
      pa_stream_drop(sub.stream);
    }
    // Never hold more than the buffer length of one stream's audio.
    const std::size_t cap =
        static_cast<std::size_t>(48 * 2) *
        static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(buffer_).count() + 50);
    if (sub.fifo.size() > cap) {
      sub.fifo.erase(sub.fifo.begin(), sub.fifo.end() - static_cast<std::ptrdiff_t>(cap));
    }
  }

  static void close(Sub& sub) {
    if (sub.stream == nullptr)
      return;
    pa_stream_disconnect(sub.stream);
    pa_stream_unref(sub.stream);
    sub.stream = nullptr;
  }

  std::shared_ptr<PulseConnection> conn_;
  std::uint32_t root_;
  std::chrono::nanoseconds buffer_ = 200ms;
  bool started_ = false;
  std::uint64_t seen_events_ = 0;
  std::map<std::uint32_t, Sub> subs_;
  std::set<std::uint32_t> given_up_;  // sink-inputs whose stream failed before any audio
  std::vector<std::int16_t> packet_;
};

// ---------------------------------------------------------------------------------------------
// Endpoints and the enumerator.

class PulseEndpoint final : public AudioEndpoint {
 public:
  PulseEndpoint(std::shared_ptr<PulseConnection> conn, AudioFlow flow, std::string name,
                std::string description)
      : conn_(std::move(conn)),
        flow_(flow),
        name_(std::move(name)),
        description_(std::move(description)) {}

  AudioResult<std::string> id() override { return name_; }
  AudioResult<std::string> friendly_name() override { return description_; }

  AudioResult<std::unique_ptr<AudioStream>> activate() override {
    if (flow_ == AudioFlow::kRender) {
      auto sinks = conn_->sinks();
      if (!sinks)
        return std::unexpected(sinks.error());
      for (const auto& s : *sinks) {
        if (s.name == name_) {
          return std::make_unique<PulseEndpointStream>(conn_, flow_, s.monitor_source, s.rate);
        }
      }
      return std::unexpected(failure("pa_context_get_sink_info_list", PA_ERR_NOENTITY));
    }
    auto sources = conn_->sources();
    if (!sources)
      return std::unexpected(sources.error());
    for (const auto& s : *sources) {
      if (s.name == name_ && !s.monitor) {
        return std::make_unique<PulseEndpointStream>(conn_, flow_, s.name, s.rate);
      }
    }
    return std::unexpected(failure("pa_context_get_source_info_list", PA_ERR_NOENTITY));
  }

 private:
  std::shared_ptr<PulseConnection> conn_;
  AudioFlow flow_;
  std::string name_;
  std::string description_;
};

// What the notifications are computed from: the device names of both flows and the defaults.
struct DeviceSnapshot {
  std::vector<std::string> render;
  std::vector<std::string> capture;
  std::string default_render;
  std::string default_capture;
};

class PulseEnumerator final : public AudioEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<PulseConnection> conn) : conn_(std::move(conn)) {}
  ~PulseEnumerator() override { conn_->set_device_watch(nullptr); }

  AudioResult<std::unique_ptr<AudioEndpoint>> default_endpoint(AudioFlow flow, AudioRole) override {
    if (auto r = live(); !r)
      return std::unexpected(r.error());
    auto server = conn_->server_info();
    if (!server)
      return std::unexpected(server.error());
    if (flow == AudioFlow::kRender) {
      auto sinks = conn_->sinks();
      if (!sinks)
        return std::unexpected(sinks.error());
      for (const auto& s : *sinks) {
        if (s.name == server->default_sink) {
          return std::make_unique<PulseEndpoint>(conn_, flow, s.name, s.description);
        }
      }
      return std::unexpected(failure("pa_context_get_server_info", PA_ERR_NOENTITY));
    }
    auto sources = conn_->sources();
    if (!sources)
      return std::unexpected(sources.error());
    for (const auto& s : *sources) {
      if (s.name == server->default_source && !s.monitor) {
        return std::make_unique<PulseEndpoint>(conn_, flow, s.name, s.description);
      }
    }
    return std::unexpected(failure("pa_context_get_server_info", PA_ERR_NOENTITY));
  }

  AudioResult<std::unique_ptr<AudioEndpoint>> device(const std::string& id) override {
    if (auto r = live(); !r)
      return std::unexpected(r.error());
    auto sinks = conn_->sinks();
    if (!sinks)
      return std::unexpected(sinks.error());
    for (const auto& s : *sinks) {
      if (s.name == id)
        return std::make_unique<PulseEndpoint>(conn_, AudioFlow::kRender, s.name, s.description);
    }
    auto sources = conn_->sources();
    if (!sources)
      return std::unexpected(sources.error());
    for (const auto& s : *sources) {
      if (s.name == id && !s.monitor) {
        return std::make_unique<PulseEndpoint>(conn_, AudioFlow::kCapture, s.name, s.description);
      }
    }
    return std::unexpected(failure("pa_context_get_source_info_list", PA_ERR_NOENTITY));
  }

  AudioResult<std::vector<std::unique_ptr<AudioEndpoint>>> active_endpoints(
      AudioFlow flow) override {
    if (auto r = live(); !r)
      return std::unexpected(r.error());
    std::vector<std::unique_ptr<AudioEndpoint>> out;
    if (flow == AudioFlow::kRender) {
      auto sinks = conn_->sinks();
      if (!sinks)
        return std::unexpected(sinks.error());
      for (const auto& s : *sinks)
        out.push_back(std::make_unique<PulseEndpoint>(conn_, flow, s.name, s.description));
      return out;
    }
    auto sources = conn_->sources();
    if (!sources)
      return std::unexpected(sources.error());
    for (const auto& s : *sources) {
      if (!s.monitor)
        out.push_back(std::make_unique<PulseEndpoint>(conn_, flow, s.name, s.description));
    }
    return out;
  }

  AudioResult<void> register_notifications(
      std::shared_ptr<AudioNotificationClient> client) override {
    auto snapshot = take_snapshot();
    if (!snapshot)
      return std::unexpected(snapshot.error());
    snapshot_ = std::move(*snapshot);
    client_ = std::move(client);
    conn_->set_device_watch([this] { compare(); });
    return {};
  }

  void unregister_notifications() override {
    conn_->set_device_watch(nullptr);
    client_.reset();
    watch_moving_ = false;
  }

  void deliver_notifications() override { conn_->pump(); }

  void abandon_waits_when(std::shared_ptr<const std::atomic<bool>> flag) override {
    abandon_ = flag;
    conn_->set_abandon_flag(std::move(flag));
  }

  AudioResult<void> activate_process_loopback(
      std::uint32_t process_id, std::shared_ptr<ActivationCompletion> handler) override {
    if (!process_alive(process_id))
      return std::unexpected(failure("process loopback target", PA_ERR_NOENTITY));
    if (auto r = live(); !r)
      return std::unexpected(r.error());
    // Nothing here is asynchronous: the stream is ready at once.
    handler->activate_completed(std::make_unique<PulseProcessLoopback>(conn_, process_id));
    return {};
  }

 private:
  // The connection, opened again when the server has gone (restarted, or replaced by another
  // one): the device watch moves to the new connection with a snapshot taken there, since the
  // events of the old one are lost. Streams of the old connection fail on their own.
  AudioResult<void> live() {
    conn_->pump();
    if (!conn_->good()) {
      auto fresh = PulseConnection::open(abandon_);
      if (!fresh)
        return std::unexpected(fresh.error());
      conn_->set_device_watch(nullptr);
      conn_ = std::move(*fresh);
      watch_moving_ = client_ != nullptr;
    }
    if (watch_moving_) {
      auto snapshot = take_snapshot();
      if (!snapshot)
        return std::unexpected(snapshot.error());
      snapshot_ = std::move(*snapshot);
      conn_->set_device_watch([this] { compare(); });
      watch_moving_ = false;
    }
    return {};
  }

  AudioResult<DeviceSnapshot> take_snapshot() {
    DeviceSnapshot snap;
    auto server = conn_->server_info();
    if (!server)
      return std::unexpected(server.error());
    auto sinks = conn_->sinks();
    if (!sinks)
      return std::unexpected(sinks.error());
    auto sources = conn_->sources();
    if (!sources)
      return std::unexpected(sources.error());
    for (const auto& s : *sinks)
      snap.render.push_back(s.name);
    for (const auto& s : *sources) {
      if (!s.monitor)
        snap.capture.push_back(s.name);
    }
    snap.default_render = server->default_sink;
    snap.default_capture = server->default_source;
    return snap;
  }

  // Reports what really changed since the last look: devices gone, devices new, a default
  // with another name. Other changes (volume, suspension) arrive as events too and are ignored.
  void compare() {
    if (!client_)
      return;
    auto now = take_snapshot();
    if (!now)
      return;
    auto client = client_;
    auto diff = [&](const std::vector<std::string>& before, const std::vector<std::string>& after) {
      for (const auto& name : before) {
        if (std::ranges::find(after, name) == after.end())
          client->on_device_removed(name);
      }
      for (const auto& name : after) {
        if (std::ranges::find(before, name) == before.end())
          client->on_device_added(name);
      }
    };
    diff(snapshot_.render, now->render);
    diff(snapshot_.capture, now->capture);
    if (now->default_render != snapshot_.default_render) {
      client->on_default_device_changed(AudioFlow::kRender, AudioRole::kConsole,
                                        now->default_render);
    }
    if (now->default_capture != snapshot_.default_capture) {
      client->on_default_device_changed(AudioFlow::kCapture, AudioRole::kConsole,
                                        now->default_capture);
    }
    snapshot_ = std::move(*now);
  }

  std::shared_ptr<PulseConnection> conn_;
  AbandonFlag abandon_;
  bool watch_moving_ = false;  // a new connection still lacks the device watch
  std::shared_ptr<AudioNotificationClient> client_;
  DeviceSnapshot snapshot_;
};

class PulseBackend final : public AudioBackend {
 public:
  AudioResult<std::unique_ptr<AudioEnumerator>> create_enumerator() override {
    auto conn = PulseConnection::open();
    if (!conn)
      return std::unexpected(conn.error());
    return std::make_unique<PulseEnumerator>(std::move(*conn));
  }
};

}  // namespace

std::shared_ptr<AudioBackend> system_audio_backend() {
  static const std::shared_ptr<AudioBackend> backend = std::make_shared<PulseBackend>();
  return backend;
}

}  // namespace tovelin::platform
