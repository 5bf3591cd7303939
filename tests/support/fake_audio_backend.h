// A scripted audio backend for tests of the capture code.
//
// The test declares endpoints (with their formats) and defaults, queues packets that the running
// stream delivers in order, schedules failures at a named call, holds a named call until it is
// released (an open that takes its time), breaks the running stream, and raises device
// notifications on its own thread as the system would. It records every started stream.
//
// Call names: create_enumerator, register_notifications, default_endpoint, device,
// active_endpoints, id, friendly_name, activate, mix_format, initialize, start, next_packet_size,
// get_buffer, release_buffer, activate_process_loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace tovelin::testing {

// -2147024891: access refused.
inline constexpr std::int32_t kFakeAccessDenied = static_cast<std::int32_t>(0x80070005u);
// -2147023728: element not found.
inline constexpr std::int32_t kFakeNotFound = static_cast<std::int32_t>(0x80070490u);
// -2004287484: the device went away under a stream.
inline constexpr std::int32_t kFakeDeviceInvalidated = static_cast<std::int32_t>(0x88890004u);

class FakeAudioBackend final : public platform::AudioBackend,
                               public std::enable_shared_from_this<FakeAudioBackend> {
 public:
  struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t frames = 0;
    bool silent = false;
    std::optional<std::chrono::nanoseconds> captured_ago;
  };

  // A started stream, as recorded when start() succeeded.
  struct Open {
    std::string endpoint_id;                  // empty for process loopback
    std::optional<std::uint32_t> process_id;  // present for process loopback
    bool loopback = false;
    platform::MixFormat format;
  };

  enum class Activation {
    kImmediate,  // the handler is called before activate_process_loopback returns
    kTwice,      // called twice, each time with a stream
    kNever,      // kept until complete_pending_activation()
    kFail,       // called with the scheduled failure
  };

  // 32-bit float packets of `channels` interleaved samples.
  static Packet float_packet(const std::vector<float>& interleaved, std::uint16_t channels);
  // 16-bit PCM packets.
  static Packet pcm16_packet(const std::vector<std::int16_t>& interleaved, std::uint16_t channels);
  static Packet silent_packet(std::uint32_t frames);

  // Endpoints and defaults.
  void add_endpoint(platform::AudioFlow flow, std::string id, std::string name,
                    platform::MixFormat format = {});
  // Removes the endpoint: streams on it fail from their next call; clients hear of it.
  void remove_endpoint(const std::string& id);
  void set_default(platform::AudioFlow flow, std::optional<std::string> id);

  // Notifications, delivered at once on the calling thread to every registered client.
  void notify_default_changed(platform::AudioFlow flow, platform::AudioRole role,
                              const std::string& id);
  void notify_added(const std::string& id);
  void notify_removed(const std::string& id);
  void notify_state(const std::string& id, platform::DeviceState state);
  bool has_notification_client();

  // Failures and delays.
  void fail_at(const std::string& call, platform::AudioFailure failure, int times = 1);
  void hold(const std::string& call);
  void release(const std::string& call);
  // The running stream fails its next call with this failure.
  void break_stream(platform::AudioFailure failure = {"", kFakeDeviceInvalidated, false});

  // Packets.
  void push_packet(Packet packet);
  // Delivered once in every poll pass (after the queued ones), until cleared with nullopt.
  void set_steady_packet(std::optional<Packet> packet);
  // What the running stream reports as captured but not handed out yet (absent: it cannot tell).
  void set_unread_audio(std::optional<std::chrono::nanoseconds> unread);

  // Process loopback.
  void set_activation(Activation mode, platform::AudioFailure failure = {});
  void complete_pending_activation();

  // Observation.
  std::vector<Open> opens();
  bool wait_for_opens(std::size_t count,
                      std::chrono::milliseconds bound = std::chrono::seconds(20));
  int live_streams();
  int live_enumerators();
  // How often the named call was made.
  int calls(const std::string& call);
  // Waits (bounded) until the named call has been made `count` times in all; a held call counts
  // as made once it has begun waiting.
  bool wait_for_calls(const std::string& call, int count,
                      std::chrono::milliseconds bound = std::chrono::seconds(20));

  platform::AudioResult<std::unique_ptr<platform::AudioEnumerator>> create_enumerator() override;

 private:
  friend class FakeEnumerator;
  friend class FakeEndpoint;
  friend class FakeStream;

  struct EndpointEntry {
    platform::AudioFlow flow;
    std::string id;
    std::string name;
    platform::MixFormat format;
  };

  // Counts the call, waits while it is held, then gives its scheduled failure if any.
  std::optional<platform::AudioFailure> enter(const std::string& call);
  const EndpointEntry* find_locked(const std::string& id) const;
  std::vector<std::shared_ptr<platform::AudioNotificationClient>> clients_copy();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<EndpointEntry> endpoints_;
  std::optional<std::string> default_render_;
  std::optional<std::string> default_capture_;
  std::map<std::string, std::deque<std::pair<platform::AudioFailure, int>>> failures_;
  std::map<std::string, bool> held_;
  std::map<std::string, int> calls_;
  std::map<int, std::shared_ptr<platform::AudioNotificationClient>> clients_;
  int next_enumerator_ = 1;
  std::deque<Packet> packets_;
  std::optional<Packet> steady_;
  std::optional<std::chrono::nanoseconds> unread_;
  std::uint64_t stream_generation_ = 0;  // the started stream that packets go to
  std::uint64_t next_generation_ = 1;
  std::optional<std::pair<std::uint64_t, platform::AudioFailure>> broken_;
  Activation activation_ = Activation::kImmediate;
  platform::AudioFailure activation_failure_;
  std::shared_ptr<platform::ActivationCompletion> pending_handler_;
  std::uint32_t pending_pid_ = 0;
  std::vector<Open> opens_;
  int live_streams_ = 0;
  int live_enumerators_ = 0;
};

}  // namespace tovelin::testing
