// The two objects a capture thread hands to the audio system, which calls them on its own
// threads: the notification client that decides when the thread must reopen its stream, and the
// completion handler of a process-loopback activation. Both only record what they are told; every
// decision about the stream stays on the capture thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "platform/audio.h"

namespace tovelin::audio {

// What a capture thread shares with its notification client.
struct NotificationShared {
  std::atomic<bool> notify_changed{false};        // set by the client, cleared at each open attempt
  std::atomic<bool> notifications_enabled{true};  // false while the attempt is process loopback

  void set_current_device_id(std::optional<std::string> id);
  // Whether `id` equals the id of the endpoint the current stream was opened on.
  bool is_current_device(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> current_device_id_;
};

// Raises notify_changed when the stream must move to another device:
//   state changed to anything but active  - enabled, and the id is the current device
//   added                                 - enabled, and the id is the configured device
//   removed                               - enabled, and the id is the current device
//   default changed                       - enabled, following the default, console role, same flow
// An absent stored id never matches. Property changes are not reported through this layer.
class EndpointNotificationClient final : public platform::AudioNotificationClient {
 public:
  // `configured_device_id`: the capture's device id; follow_default when it is absent or empty.
  EndpointNotificationClient(std::optional<std::string> configured_device_id,
                             std::shared_ptr<NotificationShared> shared, platform::AudioFlow flow);

  void on_device_state_changed(std::string_view id, platform::DeviceState state) override;
  void on_device_added(std::string_view id) override;
  void on_device_removed(std::string_view id) override;
  void on_default_device_changed(platform::AudioFlow flow, platform::AudioRole role,
                                 std::string_view id) override;

 private:
  bool enabled() const { return shared_->notifications_enabled.load(); }
  void raise() { shared_->notify_changed.store(true); }

  std::optional<std::string> configured_device_id_;
  std::shared_ptr<NotificationShared> shared_;
  platform::AudioFlow flow_;
  bool follow_default_;
};

// The completion handler of one process-loopback activation. The first result is the only one
// delivered; a later one, and any result that arrives after the waiter gave up, is released at
// once (its stream closed). The waiter must be the thread that owns the enumerator, since a
// delivered stream belongs to that thread.
class ActivationCompletionHandler final : public platform::ActivationCompletion {
 public:
  explicit ActivationCompletionHandler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  void activate_completed(
      platform::AudioResult<std::unique_ptr<platform::AudioStream>> result) override;

  // Waits until `deadline` for the first result; none when it did not come in time. After this
  // call every result that arrives is released.
  std::optional<platform::AudioResult<std::unique_ptr<platform::AudioStream>>> wait(
      MonoTime deadline);

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool taken_ = false;      // a result has come (later ones are dropped)
  bool abandoned_ = false;  // the waiter is gone
  std::optional<platform::AudioResult<std::unique_ptr<platform::AudioStream>>> result_;
};

}  // namespace tovelin::audio
