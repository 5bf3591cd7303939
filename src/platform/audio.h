// The system's audio devices, as the capture code sees them.
//
// A backend hands out enumerators. An enumerator lists the active endpoints of a flow (render =
// outputs, capture = inputs) with their stable ids and friendly names, names the default endpoint
// of a flow, opens endpoints, starts process loopback (the audio one process tree plays) and
// delivers device notifications. A stream opened through it is a shared-mode capture stream: it
// reports its mix format, is initialised with a format and a buffer length, started, and then
// polled: the size of the next packet, the packet (its bytes and a silent flag), its release.
//
// Threads: the backend itself may be used from any thread. An enumerator and everything made
// from it (endpoints, streams) belong to the thread that created the enumerator and must be used
// and destroyed there; nothing here blocks for long except where a call says so. Streams and
// endpoints keep what they need of their enumerator alive. Notification clients and activation
// handlers may be called on any thread (including the enumerator's own, from within a poll
// call): they must only record the event and return.
//
// Failures are AudioFailure values: the failing backend call, its code and whether the system
// refused access. The capture code turns them into AppError with its own step names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovelin::platform {

enum class AudioFlow : std::uint8_t { kRender = 0, kCapture = 1 };
enum class AudioRole : std::uint8_t { kConsole = 0, kMultimedia = 1, kCommunications = 2 };
enum class DeviceState : std::uint32_t {
  kActive = 1,
  kDisabled = 2,
  kNotPresent = 4,
  kUnplugged = 8
};

struct AudioFailure {
  std::string call;       // the backend call that failed; empty when the code says it all
  std::int32_t code = 0;  // the backend's own code for the failure (0: success without a result)
  bool access_denied = false;

  // "<code>" or "<call> <code>", the code as a signed decimal integer.
  std::string describe() const {
    return call.empty() ? std::to_string(code) : call + " " + std::to_string(code);
  }
};

template <class T>
using AudioResult = std::expected<T, AudioFailure>;

inline constexpr std::uint16_t kFormatTagPcm = 1;
inline constexpr std::uint16_t kFormatTagFloat = 3;
inline constexpr std::uint16_t kFormatTagExtensible = 0xFFFE;

// A stream format in the terms of the system's wave format: for the extensible tag `subformat`
// holds the first 32 bits of the sub-format identifier (1 = PCM, 3 = float).
struct MixFormat {
  std::uint16_t format_tag = kFormatTagFloat;
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint16_t bits_per_sample = 32;
  std::uint32_t subformat = 0;

  bool operator==(const MixFormat&) const = default;
};

// The fixed format of a process-loopback stream: PCM, 2 channels, 48,000 Hz, 16 bits.
inline constexpr MixFormat kProcessLoopbackFormat{kFormatTagPcm, 2, 48000, 16, 0};

// One packet of interleaved frames in the stream's format. `data` stays valid until
// release_buffer; a silent packet's bytes are not to be read.
struct AudioPacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  bool silent = false;
  // How long before this call the packet's first frame was captured at the device, where the
  // audio system tells it (at least for a stream's first packet); absent otherwise.
  std::optional<std::chrono::nanoseconds> captured_ago;
};

// A shared-mode capture stream (owned by its opener; see the thread rule above).
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual AudioResult<MixFormat> mix_format() = 0;
  // `loopback`: record what a render endpoint plays (its monitor) rather than a capture endpoint.
  virtual AudioResult<void> initialize(const MixFormat& format, bool loopback,
                                       std::chrono::nanoseconds buffer) = 0;
  virtual AudioResult<void> start() = 0;
  // Stops delivery; the result is of no interest to anybody.
  virtual void stop() = 0;
  // Frames in the next packet; 0 when none is ready. Never waits.
  virtual AudioResult<std::uint32_t> next_packet_size() = 0;
  virtual AudioResult<AudioPacket> get_buffer() = 0;
  virtual AudioResult<void> release_buffer(std::uint32_t frames) = 0;
  // How much audio the device has captured that the stream has not handed out yet (still on its
  // way to this process, or not yet shown by next_packet_size), where the audio system can tell;
  // absent where it cannot. It may cost a round trip to the audio system: ask only when the
  // stream seems to lag.
  virtual std::optional<std::chrono::nanoseconds> unread_audio() { return std::nullopt; }
};

class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  virtual AudioResult<std::string> id() = 0;
  // Empty when the endpoint has no name.
  virtual AudioResult<std::string> friendly_name() = 0;
  virtual AudioResult<std::unique_ptr<AudioStream>> activate() = 0;
};

// What the system reports about endpoints. Ids are the endpoint ids of AudioEndpoint::id.
class AudioNotificationClient {
 public:
  virtual ~AudioNotificationClient() = default;
  virtual void on_device_state_changed(std::string_view id, DeviceState state) = 0;
  virtual void on_device_added(std::string_view id) = 0;
  virtual void on_device_removed(std::string_view id) = 0;
  virtual void on_default_device_changed(AudioFlow flow, AudioRole role, std::string_view id) = 0;
};

// Receives the result of a process-loopback activation. The backend calls it once (it may be
// called again by a misbehaving system; see the capture code's slot), on any thread, possibly
// before activate_process_loopback has returned.
class ActivationCompletion {
 public:
  virtual ~ActivationCompletion() = default;
  virtual void activate_completed(AudioResult<std::unique_ptr<AudioStream>> result) = 0;
};

class AudioEnumerator {
 public:
  virtual ~AudioEnumerator() = default;
  virtual AudioResult<std::unique_ptr<AudioEndpoint>> default_endpoint(AudioFlow flow,
                                                                       AudioRole role) = 0;
  // The endpoint with this id, of either flow.
  virtual AudioResult<std::unique_ptr<AudioEndpoint>> device(const std::string& id) = 0;
  // The active endpoints of the flow, in the system's order.
  virtual AudioResult<std::vector<std::unique_ptr<AudioEndpoint>>> active_endpoints(
      AudioFlow flow) = 0;
  // One client at a time; it is called until unregister_notifications or the enumerator's end.
  virtual AudioResult<void> register_notifications(
      std::shared_ptr<AudioNotificationClient> client) = 0;
  virtual void unregister_notifications() = 0;
  // Starts capturing what process `process_id` and its descendants play, in
  // kProcessLoopbackFormat. The stream arrives through `handler`.
  virtual AudioResult<void> activate_process_loopback(
      std::uint32_t process_id, std::shared_ptr<ActivationCompletion> handler) = 0;
  // Hands the device changes the system has reported so far to the notification client now,
  // without waiting. A system that calls the client by itself needs nothing here.
  virtual void deliver_notifications() {}
  // Once `flag` is set, a call of this enumerator or of what it made that waits for the system
  // gives up at once (within a few milliseconds) and fails; used by a thread that is told to stop.
  virtual void abandon_waits_when(std::shared_ptr<const std::atomic<bool>> flag) { (void)flag; }
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // A new enumerator for the calling thread (a connection to the sound system of its own).
  virtual AudioResult<std::unique_ptr<AudioEnumerator>> create_enumerator() = 0;
};

// The machine's sound system.
std::shared_ptr<AudioBackend> system_audio_backend();

}  // namespace tovelin::platform
