/*
 * Turns calls arriving on the audio system's threads into state that a capture thread picks up
 * later. Device events are filtered against the current or configured device and end in one atomic
 * flag, so several events before the next look collapse into a single reopen. An activation result
 * is handed over through a mutex-guarded slot, with two flags settling the race between its
 * arrival and the waiter's deadline.
 */
#include "audio/capture_callbacks.h"

#include <utility>

namespace tovelin::audio {

void NotificationShared::set_current_device_id(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  current_device_id_ = std::move(id);
}

bool NotificationShared::is_current_device(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return current_device_id_ && *current_device_id_ == id;
}

// follow_default_ reads the member, not the moved-from parameter, so configured_device_id_ must
// stay declared before it.
EndpointNotificationClient::EndpointNotificationClient(
    std::optional<std::string> configured_device_id, std::shared_ptr<NotificationShared> shared,
    platform::AudioFlow flow)
    : configured_device_id_(std::move(configured_device_id)),
      shared_(std::move(shared)),
      flow_(flow),
      follow_default_(!configured_device_id_ || configured_device_id_->empty()) {}

void EndpointNotificationClient::on_device_state_changed(std::string_view id,
                                                         platform::DeviceState state) {
  if (state != platform::DeviceState::kActive && enabled() && shared_->is_current_device(id))
    raise();
}

void EndpointNotificationClient::on_device_added(std::string_view id) {
  if (enabled() && configured_device_id_ && *configured_device_id_ == id)
    raise();
}

void EndpointNotificationClient::on_device_removed(std::string_view id) {
  if (enabled() && shared_->is_current_device(id))
    raise();
}

void EndpointNotificationClient::on_default_device_changed(platform::AudioFlow flow,
                                                           platform::AudioRole role,
                                                           std::string_view) {
  // One default change may be reported per role; accepting only the console role matches the role
  // the capture thread opens.
  if (enabled() && follow_default_ && role == platform::AudioRole::kConsole && flow == flow_)
    raise();
}

void ActivationCompletionHandler::activate_completed(
    platform::AudioResult<std::unique_ptr<platform::AudioStream>> result) {
  std::unique_lock lock(mutex_);
  if (taken_ || abandoned_) {
    taken_ = true;
    // Released outside the lock: closing a stream may take a moment.
    lock.unlock();
    return;  // `result` (and a stream in it) is released here
  }
  taken_ = true;
  result_ = std::move(result);
  cv_.notify_all();
}

std::optional<platform::AudioResult<std::unique_ptr<platform::AudioStream>>>
ActivationCompletionHandler::wait(MonoTime deadline) {
  std::unique_lock lock(mutex_);
  clock_->wait_until(lock, cv_, deadline, [&] { return result_.has_value(); });
  // Set under the same lock that activate_completed takes, so a result is either already in
  // result_ or finds this flag; none is stored with nobody to collect it.
  abandoned_ = true;
  // The exchange empties the slot; a plain move would leave result_ engaged with a moved-from
  // value.
  return std::exchange(result_, std::nullopt);
}

}  // namespace tovelin::audio
