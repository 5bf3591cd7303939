/*
 * Checks the two steps that turn captured bytes into 16 kHz mono: convert_to_f32 makes interleaved
 * floats from the device's format, and downmix_resample_16k averages the channels and then the
 * input frames under each output. The resampler keeps unconsumed mono samples in pending and a
 * fractional start in position, so one CaptureResampler must see the packets of a stream in order.
 * Most expectations are exact, computed with the same order of float operations as the code under
 * test. Only 44.1 kHz gets a tolerance, because its step has no exact binary form.
 */
#include "audio/sample_convert.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tovelin::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The frames field is what the caller claims and may exceed what bytes holds; expected lists
// interleaved samples, frames times channels when the bytes suffice.
struct ConvertCase {
  std::string name;
  CaptureFormat format;
  Bytes bytes;
  std::uint32_t frames;
  std::vector<float> expected;
};

// Copies the representation instead of converting values, so the sign of -0.0f and the low bits of
// small numbers survive.
Bytes float_bytes(std::vector<float> values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(ConvertToF32, EachContainerRuleGivesTheExactValues) {
  // Integers are little-endian and divided by their full negative range: 0x00 0x80 is -32768 and
  // gives -1.0, 0xFF 0x7F gives 32767/32768. 24-bit samples act as the top three bytes of a 32-bit
  // integer, so the smallest step is 256/2147483648. A 48-bit container advances six bytes per
  // sample but reads three. In the truncated case, six bytes at four per frame hold one whole
  // frame, hence two samples although five frames are claimed.
  const std::vector<ConvertCase> cases = {
      {"float32 copied bit for bit",
       {48000, 2, 32, true},
       float_bytes({0.25f, -1.5f, 3.0e-8f, -0.0f}),
       2,
       {0.25f, -1.5f, 3.0e-8f, -0.0f}},
      {"int16 extremes and zero",
       {48000, 1, 16, false},
       {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x01, 0x00},
       4,
       {-1.0f, 32767.0f / 32768.0f, 0.0f, 1.0f / 32768.0f}},
      {"16 bits with the float flag still read as integers",
       {44100, 1, 16, true},
       {0x00, 0x40, 0x00, 0xC0},
       2,
       {0.5f, -0.5f}},
      {"int32 extremes",
       {48000, 1, 32, false},
       {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF, 0xFF},
       3,
       {-1.0f, 0.5f, -1.0f / 2147483648.0f}},
      {"packed 24-bit extremes",
       {48000, 1, 24, false},
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00},
       3,
       {-1.0f, 2147483392.0f / 2147483648.0f, 0.0f}},
      {"24 valid bits in a 48-bit container: bytes after the third ignored",
       {48000, 1, 48, false},
       {0x00, 0x00, 0xC0, 0x12, 0x34, 0x56, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
       2,
       {-0.5f, 256.0f / 2147483648.0f}},
      {"interleaved frames keep their order",
       {48000, 2, 16, false},
       {0x00, 0x20, 0x00, 0xE0, 0x00, 0x10, 0x00, 0xF0},
       2,
       {0.25f, -0.25f, 0.125f, -0.125f}},
      {"only the whole frames the bytes hold",
       {48000, 2, 16, false},
       {0x00, 0x20, 0x00, 0xE0, 0x00, 0x10},
       5,
       {0.25f, -0.25f}},
      {"no frames", {48000, 2, 32, true}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = convert_to_f32(c.bytes, c.frames, c.format);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    // Fatal, because the loop below indexes the output by the expected length.
    ASSERT_EQ(out->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Compares bit patterns, since 0.0f == -0.0f would hide a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*out)[i]),
                std::bit_cast<std::uint32_t>(c.expected[i]))
          << "sample " << i << ": " << (*out)[i] << " != " << c.expected[i];
    }
  }
}

// The check and the conversion must refuse with the same error, so a caller that skips
// check_capture_format still gets the same text. The float flag matters at 24 and 64 bits here,
// while the 16-bit case above ignores it.
TEST(ConvertToF32, FormatsWithoutAConversionAreRefused) {
  const std::vector<std::pair<CaptureFormat, std::string>> cases = {
      {{48000, 1, 8, false}, "unsupported capture format: 8 bits per sample"},
      {{48000, 2, 0, false}, "unsupported capture format: 0 bits per sample"},
      {{48000, 1, 20, false}, "unsupported capture format: 20 bits per sample"},
      {{48000, 1, 12, false}, "unsupported capture format: 12 bits per sample"},
      {{48000, 1, 28, false}, "unsupported capture format: 28 bits per sample"},
      {{48000, 1, 64, true}, "unsupported capture format: 64-bit float samples"},
      {{48000, 1, 24, true}, "unsupported capture format: 24-bit float samples"},
      {{48000, 0, 16, false}, "unsupported capture format: 0 channels"},
      {{0, 2, 16, false}, "unsupported capture format: rate 0"},
  };
  // Sixty-four bytes are enough for four frames of each listed format (64-bit mono needs 32), so a
  // refusal cannot stem from short input.
  const Bytes bytes(64, 0x7F);
  for (const auto& [format, text] : cases) {
    SCOPED_TRACE(text);
    auto checked = check_capture_format(format);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), AppError::audio_unavailable(text));
    auto converted = convert_to_f32(bytes, 4, format);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), AppError::audio_unavailable(text));
  }
  for (CaptureFormat ok : {CaptureFormat{48000, 2, 32, true}, CaptureFormat{8000, 1, 16, false},
                           CaptureFormat{96000, 6, 32, false}, CaptureFormat{44100, 2, 24, false},
                           CaptureFormat{48000, 2, 32, false}}) {
    EXPECT_TRUE(check_capture_format(ok).has_value()) << ok.bits_per_sample;
  }
}

// Interleaved frames whose channel c of frame f is a deterministic pseudo-random value.
std::vector<float> noise(std::size_t frames, std::uint16_t channels, std::uint32_t seed) {
  // The same seed repeats the same input within one standard library. The distribution's algorithm
  // is left to the implementation, so expectations are computed from the input instead of stored.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(frames * channels);
  for (auto& v : out)
    v = dist(gen);
  return out;
}

// Adds in channel order and divides once. Float addition is not associative, so another order
// could differ in the last bit and fail the exact comparisons.
float channel_mean(const std::vector<float>& in, std::size_t frame, std::uint16_t channels) {
  float sum = 0.0f;
  for (std::size_t c = 0; c < channels; ++c)
    sum += in[frame * channels + c];
  return sum / static_cast<float>(channels);
}

// 48000 / 16000 is 3 inputs per output, so 480 frames give 160 samples and output 1 is the mean of
// frames 3, 4 and 5. Nothing may be left over.
TEST(DownmixResample, FortyEightKhzStereoAveragesThreeFrameMeans) {
  CaptureResampler r(48000, 2);
  const auto in = noise(480, 2, 1);
  const auto out = downmix_resample_16k(r, in);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t k = 0; k < 160; ++k) {
    float sum = channel_mean(in, 3 * k, 2) + channel_mean(in, 3 * k + 1, 2) +
                channel_mean(in, 3 * k + 2, 2);
    EXPECT_EQ(out[k], sum / 3.0f) << k;
  }
  EXPECT_TRUE(r.pending.empty());
  EXPECT_EQ(r.position, 0.0);
}

// The step is half an input: outputs 0 and 1 both take in[0], outputs 2 and 3 take in[1].
TEST(DownmixResample, EightKhzRepeatsEveryInput) {
  CaptureResampler r(8000, 1);
  const auto in = noise(80, 1, 2);
  const auto out = downmix_resample_16k(r, in);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t k = 0; k < 160; ++k)
    EXPECT_EQ(out[k], in[k / 2]) << k;
}

TEST(DownmixResample, SixteenKhzGivesThePerFrameMeans) {
  CaptureResampler r(16000, 3);
  const auto in = noise(100, 3, 3);
  const auto out = downmix_resample_16k(r, in);
  ASSERT_EQ(out.size(), 100u);
  for (std::size_t k = 0; k < 100; ++k)
    EXPECT_EQ(out[k], channel_mean(in, k, 3)) << k;
  EXPECT_TRUE(r.pending.empty());
}

TEST(DownmixResample, ShortPacketsWaitAndPartialFramesAreDropped) {
  CaptureResampler r(48000, 2);
  EXPECT_TRUE(downmix_resample_16k(r, {}).empty());
  EXPECT_TRUE(r.pending.empty());

  // Two frames and half of a third: less than one window, the half frame is dropped.
  const std::vector<float> first = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
  EXPECT_TRUE(downmix_resample_16k(r, first).empty());
  // Pending holds one mono mean per frame, not interleaved samples.
  ASSERT_EQ(r.pending.size(), 2u);
  EXPECT_EQ(r.pending[0], (0.1f + 0.3f) / 2.0f);
  EXPECT_EQ(r.pending[1], (0.5f + 0.7f) / 2.0f);

  // This is a whole frame of its own. Had the dropped 0.9 been kept, it would have paired with
  // -0.2 and shifted the channels from here on.
  const std::vector<float> second = {-0.2f, -0.4f};
  const auto out = downmix_resample_16k(r, second);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], ((0.1f + 0.3f) / 2.0f + (0.5f + 0.7f) / 2.0f + (-0.2f + -0.4f) / 2.0f) / 3.0f);
  EXPECT_TRUE(r.pending.empty());
}

// Splitting the input anywhere on frame boundaries must not change a single output bit when the
// ratio is exact in binary.
TEST(DownmixResample, AnySplitGivesTheSameOutputAtExactRatios) {
  // The steps are 3, 2, 1.5, 1 and 0.5 inputs, all exact in a double, so adding them up in any
  // grouping carries no rounding error.
  for (std::uint32_t rate : {48000u, 32000u, 24000u, 16000u, 8000u}) {
    SCOPED_TRACE(rate);
    const std::uint16_t channels = 2;
    // A tenth of a second at each rate, hence 1600 outputs for all five.
    const std::size_t frames = rate / 10;  // 100 ms
    const auto in = noise(frames, channels, rate);

    CaptureResampler whole(rate, channels);
    const auto expected = downmix_resample_16k(whole, in);
    EXPECT_EQ(expected.size(), 1600u);

    std::mt19937 gen(rate + 7);
    for (int trial = 0; trial < 20; ++trial) {
      CaptureResampler split(rate, channels);
      std::vector<float> got;
      std::size_t frame = 0;
      while (frame < frames) {
        // Pieces of 0..12 frames, some larger, empty pieces included.
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, trial % 2 ? 12 : 700)(gen);
        n = std::min(n, frames - frame);
        // Offsets and lengths are in samples, so both are multiplied by the channel count; a cut
        // inside a frame would lose data.
        auto piece = std::span<const float>(in).subspan(frame * channels, n * channels);
        auto out = downmix_resample_16k(split, piece);
        got.insert(got.end(), out.begin(), out.end());
        // Whole inputs already passed are dropped from pending and only the fraction is carried,
        // so position stays below one between calls.
        EXPECT_GE(split.position, 0.0);
        EXPECT_LT(split.position, 1.0);
        frame += n;
      }
      ASSERT_EQ(got.size(), expected.size()) << "trial " << trial;
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(expected[k]))
            << "trial " << trial << " sample " << k;
      }
      // The unconsumed tail must match too, or the next packet would give different output.
      EXPECT_EQ(split.pending.size(), whole.pending.size());
    }
  }
}

TEST(DownmixResample, FortyFourOneKhzPacketLeavesAtMostOneSamplePending) {
  CaptureResampler r(44100, 1);
  const auto in = noise(441, 1, 4);
  const auto out = downmix_resample_16k(r, in);
  ASSERT_EQ(out.size(), 160u);
  // The accumulated position lands on 441 give or take rounding: all consumed, or the last
  // sample waits with the position just below 1.
  ASSERT_LE(r.pending.size(), 1u);
  if (r.pending.size() == 1) {
    EXPECT_EQ(r.pending[0], in[440]);
    EXPECT_GT(r.position, 0.99);
  } else {
    EXPECT_LT(r.position, 0.01);
  }
  EXPECT_GE(r.position, 0.0);
  EXPECT_LT(r.position, 1.0);
  // Windows are three inputs wide and start 2.75625 inputs apart.
  for (std::size_t k = 0; k < 160; ++k) {
    // Integer division floors the start: k = 1 begins at 441 / 160 = 2 and covers inputs 2 to 4, k
    // = 159 begins at 438 and ends on the last input, 440.
    const std::size_t start = k * 441 / 160;
    EXPECT_EQ(out[k], (in[start] + in[start + 1] + in[start + 2]) / 3.0f) << k;
  }
}

// At 44.1 kHz the carried position is rounded differently for different splits; every window
// still starts within one input of its exact place and the count stays within one.
TEST(DownmixResample, FortyFourOneKhzSplitsStayWithinOneInput) {
  // One second of a ramp whose values equal their indices, so an output tells where its window
  // began. The values and their sums of three are small enough for a float to hold exactly.
  const std::size_t frames = 44100;
  std::vector<float> ramp(frames);
  for (std::size_t n = 0; n < frames; ++n)
    ramp[n] = static_cast<float>(n);

  std::mt19937 gen(44);
  for (int trial = 0; trial < 10; ++trial) {
    CaptureResampler r(44100, 1);
    std::vector<float> got;
    std::size_t frame = 0;
    while (frame < frames) {
      std::size_t n = std::min<std::size_t>(
          std::uniform_int_distribution<std::size_t>(0, trial == 0 ? frames : 1000)(gen),
          frames - frame);
      auto out = downmix_resample_16k(r, std::span<const float>(ramp).subspan(frame, n));
      got.insert(got.end(), out.begin(), out.end());
      frame += n;
    }
    // Exact count: windows k with floor(k * 441 / 160) + 3 <= frames.
    std::size_t exact = 0;
    while (exact * 441 / 160 + 3 <= frames)
      ++exact;
    // Subtracts the smaller from the larger because the sizes are unsigned and would wrap.
    EXPECT_LE(got.size() > exact ? got.size() - exact : exact - got.size(), 1u);
    for (std::size_t k = 0; k < got.size(); ++k) {
      // The mean of n, n+1, n+2 is exactly n+1 for these integers.
      const double start = got[k] - 1.0;
      const double ideal = static_cast<double>(k * 441 / 160);
      ASSERT_LE(std::abs(start - ideal), 1.0) << "trial " << trial << " window " << k;
      // A whole start also confirms the width: a window of two or four ramp values would have a
      // mean ending in .5.
      ASSERT_EQ(start, std::floor(start));
    }
  }
}

// Float rounding makes the order visible: 1.0e8f + 1.0f stays 1.0e8f, so the running sum is 0
// after the third channel and 1 at the end, though the exact sum is 2.
TEST(DownmixResample, ManyChannelsAreSummedInOrderThenDivided) {
  CaptureResampler r(16000, 6);
  const std::vector<float> frame = {1.0e8f, 1.0f, -1.0e8f, 0.5f, 0.25f, 0.25f};
  const auto out = downmix_resample_16k(r, frame);
  ASSERT_EQ(out.size(), 1u);
  float sum = 0.0f;
  for (float v : frame)
    sum += v;
  EXPECT_EQ(out[0], sum / 6.0f);
}

}  // namespace
}  // namespace tovelin::audio
