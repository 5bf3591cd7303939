/*
 * Turns raw capture bytes into floats, and interleaved floats into mono samples at 16 kHz. The
 * conversion checks the format, then runs the one read loop that rule_for() picks for it. The
 * resampling averages the channels, queues the result in the resampler and takes output windows
 * from the front of that queue. Input that fills no window yet stays queued, so the packets of a
 * stream must pass through the same resampler in order.
 */
#include "audio/sample_convert.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tovelin::audio {
namespace {

constexpr float kInt16Scale = 1.0f / 32768.0f;       // 2^-15
constexpr float kInt32Scale = 1.0f / 2147483648.0f;  // 2^-31

enum class Rule { kFloat32, kInt16, kInt32, kPacked };

// Relies on check_capture_format() having accepted the format: what falls through to kPacked is
// then integer, in whole bytes and at least 24 bits wide.
Rule rule_for(const CaptureFormat& f) {
  if (f.is_float && f.bits_per_sample == 32) return Rule::kFloat32;
  if (f.bits_per_sample == 16) return Rule::kInt16;
  if (f.bits_per_sample == 32) return Rule::kInt32;
  return Rule::kPacked;
}

std::int32_t read_le32(const std::uint8_t* p) {
  // Put together byte by byte, so neither the alignment of p nor the byte order of the machine
  // matters.
  std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                    std::uint32_t(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

}  // namespace

Status check_capture_format(const CaptureFormat& f) {
  auto refuse = [](std::string why) {
    return fail(AppError::audio_unavailable("unsupported capture format: " + why));
  };
  if (f.rate == 0) return refuse("rate 0");
  if (f.channels == 0) return refuse("0 channels");
  const unsigned bits = f.bits_per_sample;
  if (bits == 16 || bits == 32) return {};
  if (f.is_float) return refuse(fmt::format("{}-bit float samples", bits));
  // The packed rule reads three whole bytes of every container.
  if (bits < 24 || bits % 8 != 0) return refuse(fmt::format("{} bits per sample", bits));
  return {};
}

Result<std::vector<float>> convert_to_f32(std::span<const std::uint8_t> bytes,
                                          std::uint32_t frames, const CaptureFormat& format) {
  std::vector<float> out;
  if (auto converted = convert_to_f32_into(bytes, frames, format, out); !converted) {
    return fail(converted.error());
  }
  return out;
}

Status convert_to_f32_into(std::span<const std::uint8_t> bytes, std::uint32_t frames,
                           const CaptureFormat& format, std::vector<float>& out) {
  if (auto ok = check_capture_format(format); !ok) return fail(ok.error());
  const std::size_t sample_bytes = format.bits_per_sample / 8u;
  const std::size_t frame_bytes = sample_bytes * format.channels;
  // The divisor is not zero, as the check above refuses 0 channels and samples under 16 bits. With
  // 16-bit stereo a frame is 4 bytes, so 10 bytes announced as 3 frames give 2 frames, 4 samples.
  const std::size_t whole_frames = std::min<std::size_t>(frames, bytes.size() / frame_bytes);
  const std::size_t count = whole_frames * format.channels;

  out.resize(count);
  const std::uint8_t* p = bytes.data();
  switch (rule_for(format)) {
    case Rule::kFloat32:
      // With nothing to copy either pointer may be null, which memcpy must not be given even for
      // zero bytes.
      if (count > 0) std::memcpy(out.data(), p, count * sizeof(float));
      break;
    case Rule::kInt16:
      for (std::size_t i = 0; i < count; ++i, p += 2) {
        // Bytes 00 80 make 0x8000, which the cast reads as -32768 and the scale turns into -1.0.
        auto v = static_cast<std::int16_t>(std::uint16_t(p[0]) | std::uint16_t(p[1]) << 8);
        out[i] = static_cast<float>(v) * kInt16Scale;
      }
      break;
    case Rule::kInt32:
      for (std::size_t i = 0; i < count; ++i, p += 4) {
        out[i] = static_cast<float>(read_le32(p)) * kInt32Scale;
      }
      break;
    case Rule::kPacked:
      for (std::size_t i = 0; i < count; ++i, p += sample_bytes) {
        // The third byte lands on top, so its high bit becomes the sign: 00 00 80 gives -1.0, as
        // in the other integer rules.
        std::uint32_t v = std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 |
                          std::uint32_t(p[2]) << 24;
        out[i] = static_cast<float>(static_cast<std::int32_t>(v)) * kInt32Scale;
      }
      break;
  }
  return {};
}

std::vector<float> downmix_resample_16k(CaptureResampler& r, std::span<const float> interleaved) {
  std::vector<float> out;
  downmix_resample_16k_into(r, interleaved, out);
  return out;
}

void downmix_resample_16k_into(CaptureResampler& r, std::span<const float> interleaved,
                               std::vector<float>& out) {
  // Emptied before the early return, so a reused vector does not keep the previous packet's
  // samples.
  out.clear();
  if (interleaved.empty() || r.channels == 0 || r.rate == 0) return;

  const std::size_t channels = r.channels;
  const std::size_t frames = interleaved.size() / channels;
  const float divisor = static_cast<float>(channels);
  // New samples go behind the ones left over, which lets a window span two packets.
  const std::size_t base = r.pending.size();
  r.pending.resize(base + frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = interleaved.data() + f * channels;
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
    r.pending[base + f] = sum / divisor;
  }

  if (r.rate == 16000) {
    out.assign(r.pending.begin(), r.pending.end());
    r.pending.clear();
    return;
  }

  const double ratio = static_cast<double>(r.rate) / 16000.0;
  // 48 kHz gives ratio 3 and window 3; 44.1 kHz gives ratio 2.75625 and also window 3, so
  // neighbouring windows sometimes share an input.
  const std::size_t window = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(ratio)));
  const float window_f = static_cast<float>(window);
  const std::size_t available = r.pending.size();
  out.reserve(static_cast<std::size_t>(static_cast<double>(available) / ratio) + 1);

  auto index = static_cast<std::size_t>(std::floor(r.position));
  while (index + window <= available) {
    const float* w = r.pending.data() + index;
    float sum = 0.0f;
    for (std::size_t k = 0; k < window; ++k) sum += w[k];
    out.push_back(sum / window_f);
    r.position += ratio;
    index = static_cast<std::size_t>(std::floor(r.position));
  }
  // The index cannot pass the end: a step advances it by at most ceil(ratio), the length of the
  // window that just fitted. Eight samples at 44.1 kHz give windows from 0, 2 and 5 and leave the
  // position at 8.26875, so all eight go and 0.26875 is carried over.
  r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(index));
  r.position -= static_cast<double>(index);
}

}  // namespace tovelin::audio
