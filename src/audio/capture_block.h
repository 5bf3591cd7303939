// The two audio channels and the message that carries captured audio from a capture thread to
// its receiver (the chunk writer or the channel test).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovelin::audio {

enum class AudioChannel : std::uint8_t { kMicrophone = 0, kSystem = 1 };

// "microphone" or "system": the thread-name suffix, the `channel` log field, the chunk rows'
// channel column and the chunk folder name.
constexpr std::string_view channel_name(AudioChannel channel) {
  return channel == AudioChannel::kMicrophone ? "microphone" : "system";
}

struct CaptureBlock {
  std::vector<float> samples;      // mono, 16 kHz; empty for a boundary block
  std::uint64_t start_sample = 0;  // position of samples[0] on the channel's 16 kHz timeline
  float peak = 0.0f;               // largest |sample|, NaN ignored; 0 for fill and boundary blocks
  AudioChannel channel = AudioChannel::kMicrophone;
  bool boundary = false;           // the receiver closes the channel's current chunk now
};

}  // namespace tovelin::audio
