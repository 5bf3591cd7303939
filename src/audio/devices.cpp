#include "audio/devices.h"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>

#include "audio/block_channel.h"

namespace tovelin::audio {

using namespace std::chrono_literals;
using platform::AudioFlow;

Json AudioDevice::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["is_default"] = is_default;
  return j;
}

Result<std::vector<AudioDevice>> list_audio_devices(bool capture, platform::AudioBackend& backend) {
  auto enumerator = backend.create_enumerator();
  if (!enumerator) {
    return fail(AppError::audio_unavailable("device enumerator: " + enumerator.error().describe()));
  }
  const AudioFlow flow = capture ? AudioFlow::kCapture : AudioFlow::kRender;
  std::optional<std::string> default_id;
  if (auto d = (*enumerator)->default_endpoint(flow, platform::AudioRole::kConsole); d) {
    if (auto id = (*d)->id(); id)
      default_id = std::move(*id);
  }
  auto endpoints = (*enumerator)->active_endpoints(flow);
  if (!endpoints) {
    return fail(AppError::audio_unavailable("EnumAudioEndpoints: " + endpoints.error().describe()));
  }
  std::vector<AudioDevice> out;
  for (auto& endpoint : *endpoints) {
    if (!endpoint)
      continue;
    auto id = endpoint->id();
    if (!id)
      continue;
    auto name = endpoint->friendly_name();
    AudioDevice device;
    device.name = name && !name->empty() ? std::move(*name) : std::string(kUnnamedAudioDevice);
    device.is_default = default_id && *default_id == *id;
    device.id = std::move(*id);
    out.push_back(std::move(device));
  }
  return out;
}

Json audio_devices_to_json(const std::vector<AudioDevice>& devices) {
  Json array = Json::array();
  for (const auto& d : devices)
    array.push_back(d.to_json());
  return array;
}

Result<AudioChannel> parse_channel(std::string_view text) {
  if (text == "microphone")
    return AudioChannel::kMicrophone;
  if (text == "system")
    return AudioChannel::kSystem;
  return fail(AppError::internal("bad channel"));
}

std::uint64_t test_duration_seconds(std::optional<std::uint64_t> seconds) {
  return std::clamp<std::uint64_t>(seconds.value_or(3), 1, 15);
}

Result<float> test_capture_job(AudioChannel channel, std::optional<std::string> device_id,
                               std::optional<std::uint64_t> seconds,
                               CaptureEnvironment environment) {
  auto clock = environment.clock;
  auto blocks = make_block_channel(256);
  CaptureConfig config;
  config.device_id = std::move(device_id);
  config.channel = channel;
  config.loopback = channel == AudioChannel::kSystem;
  auto handle = start_capture(std::move(config), std::move(blocks.sender), std::move(environment));
  if (!handle)
    return fail(std::move(handle.error()));

  const MonoTime deadline = clock->now() + std::chrono::seconds(test_duration_seconds(seconds));
  float peak = 0.0f;
  auto take = [&peak](const CaptureBlock& block) {
    if (!std::isnan(block.peak))
      peak = std::max(peak, block.peak);
  };
  while (clock->now() < deadline) {
    CaptureBlock block;
    if (blocks.receiver.recv_timeout(200ms, block) != RecvStatus::kBlock)
      continue;
    take(block);
  }
  // The thread is told to stop and received from until it has gone (its sender with it): a
  // thread with a backlog may be waiting to send into a full channel, and joined while nobody
  // receives it would wait for ever. What was captured in the measurement but not yet received
  // counts too: a loud sound at its very end still reaches the answer.
  handle->stop->store(true);
  for (;;) {
    CaptureBlock block;
    const RecvStatus status = blocks.receiver.recv_timeout(200ms, block);
    if (status == RecvStatus::kDisconnected)
      break;
    if (status == RecvStatus::kBlock)
      take(block);
  }
  stop_capture(*handle);
  return peak;
}

Json peak_to_json(float peak) {
  if (!std::isfinite(peak))
    return Json(nullptr);
  // fmt writes the shortest text that reads back as this float; stored as the double it reads
  // as, the JSON writer then prints the same short text.
  return Json(std::strtod(fmt::format("{}", peak).c_str(), nullptr));
}

}  // namespace tovelin::audio
