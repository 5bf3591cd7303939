// The audio settings' two helpers: the list of active endpoints of a flow with their names and
// the default marked, and the channel test, which records one channel for a few seconds through
// the ordinary capture thread and gives the loudest block peak heard.
//
// Both run on the calling thread (the channel test blocks for its whole duration: run it where
// blocking is allowed) and keep no state; the channel test may run beside a recording of the
// same device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture_block.h"
#include "audio/capture_thread.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/audio.h"

namespace tovelin::audio {

// Hebrew for "audio device": the name of an endpoint that has none.
inline constexpr std::string_view kUnnamedAudioDevice = "התקן אודיו";

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;

  // {"id", "name", "is_default"} in this order.
  Json to_json() const;
};

// The active endpoints of the input flow (capture) or the output flow, in the system's order.
// An endpoint whose id cannot be read is left out; one whose name cannot be read, or is empty,
// is named kUnnamedAudioDevice. No default found: every is_default is false.
[[nodiscard]] Result<std::vector<AudioDevice>> list_audio_devices(
    bool capture, platform::AudioBackend& backend = *platform::system_audio_backend());

Json audio_devices_to_json(const std::vector<AudioDevice>& devices);

// "microphone" or "system", exactly; anything else is internal "bad channel".
[[nodiscard]] Result<AudioChannel> parse_channel(std::string_view text);

// The measurement length: 3 s when absent, at least 1, at most 15.
std::uint64_t test_duration_seconds(std::optional<std::uint64_t> seconds);

// Records the channel for test_duration_seconds(seconds) from the chosen device (absent or
// empty: the default) and gives the largest block peak, 0 when no block came. The capture's own
// errors are the result's (microphone_denied, no_output_device, audio_unavailable ...).
[[nodiscard]] Result<float> test_capture_job(
    AudioChannel channel, std::optional<std::string> device_id,
    std::optional<std::uint64_t> seconds,
    CaptureEnvironment environment = default_capture_environment());

// The peak as the UI gets it: the shortest number that reads back as the same single-precision
// value; null when it is not finite.
Json peak_to_json(float peak);

}  // namespace tovelin::audio
