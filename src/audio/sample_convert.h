// Turning a capture packet into the one layout the chunk pipeline takes: mono float at 16 kHz.
//
// Two steps, both run on the capture thread once per packet:
//   convert_to_f32        raw little-endian bytes of interleaved frames -> interleaved floats
//   downmix_resample_16k  interleaved floats -> mono -> 16 kHz by box averaging
//
// Sample containers converted:
//   32-bit float            copied as IEEE 754 singles
//   16-bit (float flag or not) signed integer x 2^-15
//   32-bit integer          signed integer x 2^-31
//   24 bits or wider (whole bytes, integer)  the container's first three bytes as the top three
//                           bytes of a signed 32-bit integer, x 2^-31; later bytes are ignored
// Every other format (containers narrower than 16 bits or between 16 and 24, float of any width
// but 32, a rate or channel count of 0) is unsupported: check_capture_format() refuses it with
// audio_unavailable "unsupported capture format: ..." so the open step can refuse the stream, and
// convert_to_f32() refuses it the same way instead of guessing. Nothing is clipped or dithered.
//
// The resampler belongs to one opened stream and one thread. Create it afresh (no pending
// samples, position 0) for every stream that starts, so leftovers of an earlier format are
// dropped. Output windows are the mean of ceil(rate / 16000) consecutive mono inputs, starting
// ratio = rate / 16000 inputs apart (a 64-bit float read position carried between calls); below
// 16 kHz the window is 1 and inputs repeat. Consecutive packets form one continuous signal: for
// rates whose ratio is exact in binary (48, 32, 24, 16, 8 kHz ...) any split of the input gives
// the same output; otherwise (44.1 kHz) the rounding of the carried position can move a window
// by one input now and then.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace tovelin::audio {

// The stream's format as the capture open step reads it.
struct CaptureFormat {
  std::uint32_t rate = 0;             // frames per second
  std::uint16_t channels = 0;         // samples per frame
  std::uint16_t bits_per_sample = 0;  // bits of one sample's container
  bool is_float = false;              // samples are IEEE 754 floats
};

// audio_unavailable "unsupported capture format: <why>" for a format convert_to_f32 cannot read.
[[nodiscard]] Status check_capture_format(const CaptureFormat& format);

// frames x channels interleaved floats from the packet's bytes, frame by frame. When `bytes`
// holds fewer than `frames` whole frames only those it holds are converted (never read past the
// end). Fails only for a format check_capture_format refuses.
[[nodiscard]] Result<std::vector<float>> convert_to_f32(std::span<const std::uint8_t> bytes,
                                                        std::uint32_t frames,
                                                        const CaptureFormat& format);
// The same into `out` (resized to the count; its storage is reused from call to call, so a
// capture thread converts every packet without allocating).
[[nodiscard]] Status convert_to_f32_into(std::span<const std::uint8_t> bytes, std::uint32_t frames,
                                         const CaptureFormat& format, std::vector<float>& out);

// State carried from one packet to the next.
struct CaptureResampler {
  CaptureResampler(std::uint32_t input_rate, std::uint16_t input_channels)
      : rate(input_rate), channels(input_channels) {
    pending.reserve(4096);
  }

  std::vector<float> pending;  // mono samples not yet consumed by an output window
  double position = 0.0;       // read position into `pending`, in [0, 1) between calls
  std::uint32_t rate;          // input rate
  std::uint16_t channels;      // input channels
};

// Mono 16 kHz samples made from interleaved input (a trailing partial frame is dropped); possibly
// empty, in which case the input waits in the resampler for the next call. Empty input leaves the
// state untouched. A resampler with 0 channels or rate 0 gives nothing.
[[nodiscard]] std::vector<float> downmix_resample_16k(CaptureResampler& resampler,
                                                      std::span<const float> interleaved);
// The same into `out`, which is emptied first and keeps its storage (a capture thread fills
// vectors that come back from the receiver).
void downmix_resample_16k_into(CaptureResampler& resampler, std::span<const float> interleaved,
                               std::vector<float>& out);

}  // namespace tovelin::audio
