// One chunk's Ogg Opus stream, encoded and paged in memory.
//
// A stream holds a libopus encoder (16,000 Hz input, mono, VOIP, 24,000 bit/s, every other
// control at the library's default) and an OggPageWriter. create_opus_stream() writes the two
// header packets, each alone on its page: page 0 "OpusHead" (version 1, 1 channel, pre-skip 312,
// input rate 16000, gain 0, mapping family 0) with the beginning-of-stream flag, page 1
// "OpusTags" (vendor "tovelin", no comments). Audio follows as one packet per 320-sample frame
// (20 ms); each packet advances the granule position by 960 (48 kHz samples).
//
// Ending: end_opus_stream() pads the last partial frame with zeros and writes the end-of-stream
// packet. Its page's granule position is the pre-skip plus the real samples at 48 kHz
// (312 + 3 x samples_in), so a decoder trims the padding and a full 128,000-sample chunk decodes
// to exactly 384,000 samples. Real samples still inside the encoder's lookahead (312 at 48 kHz)
// would never be encoded, so when the padded frame reaches into it one more frame of zeros is
// encoded and carries the end-of-stream flag instead.
//
// Failures are encoder_failure with the detail "opus init: ", "opus bitrate: " or
// "opus encode: " followed by "<library call>: <library message>". A failed frame writes nothing
// and leaves the granule position unchanged; the stream stays usable. After the end-of-stream
// packet nothing more is accepted. A stream belongs to one thread; dropping it frees the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture_block.h"
#include "audio/ogg_writer.h"
#include "core/error.h"
#include "core/ids.h"

struct OpusEncoder;

namespace tovelin::audio {

inline constexpr std::size_t kFrameSamples = 320;     // 20 ms at 16 kHz
inline constexpr std::uint64_t kGranulePerFrame = 960;  // the same 20 ms at 48 kHz
inline constexpr std::uint16_t kPreSkip = 312;        // encoder lookahead at 48 kHz
inline constexpr std::size_t kMaxPacketBytes = 4000;

class OpusChunkStream {
 public:
  OpusChunkStream(OpusChunkStream&&) noexcept = default;
  OpusChunkStream& operator=(OpusChunkStream&&) noexcept = default;
  ~OpusChunkStream() = default;

  std::uint32_t serial() const { return pages_.serial(); }
  // End position of the last audio packet written, in 48 kHz samples.
  std::uint64_t granule_position() const { return granule_; }
  // Real samples appended (padding not counted).
  std::uint64_t samples_in() const { return samples_in_; }
  // Samples appended but not yet encoded.
  std::size_t pending_samples() const { return pending_.size(); }
  bool ended() const { return pages_.ended(); }
  // The finished pages so far; after end_opus_stream(), the complete stream.
  const std::vector<std::uint8_t>& bytes() const { return pages_.bytes(); }
  // Takes the stream's bytes; the stream is spent afterwards.
  std::vector<std::uint8_t> take_bytes() { return pages_.take_bytes(); }

 private:
  struct EncoderDeleter {
    void operator()(OpusEncoder* encoder) const;
  };

  explicit OpusChunkStream(std::uint32_t serial);

  friend Result<OpusChunkStream> create_opus_stream(std::uint32_t serial);
  friend Status encode_frame(OpusChunkStream& stream, const float* samples, std::size_t count,
                             bool last);
  friend Status push_samples(OpusChunkStream& stream, std::span<const float> samples);
  friend Status end_opus_stream(OpusChunkStream& stream);

  OggPageWriter pages_;
  std::vector<std::uint8_t> encode_buffer_;
  std::vector<float> pending_;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
  std::uint64_t granule_ = 0;
  std::uint64_t samples_in_ = 0;
};

// A new stream with its encoder and both header pages.
[[nodiscard]] Result<OpusChunkStream> create_opus_stream(std::uint32_t serial);

// Encodes `count` samples (320 in this system) as one packet; `last` writes it as the
// end-of-stream packet with the end-trim granule position described above.
[[nodiscard]] Status encode_frame(OpusChunkStream& stream, const float* samples,
                                  std::size_t count, bool last);

// Appends real samples and encodes every full frame pending. On a failed frame it returns at
// once: that frame's samples are lost, later pending samples stay for the next call.
[[nodiscard]] Status push_samples(OpusChunkStream& stream, std::span<const float> samples);

// Writes the final packet(s) as described above. On failure the stream must not be used.
[[nodiscard]] Status end_opus_stream(OpusChunkStream& stream);

// The stream serial of a chunk: sequence XOR ((channel index + 1) << 28) XOR the big-endian
// value of the session id's bytes 12 to 15.
std::uint32_t stream_serial(const Uuid& session_id, AudioChannel channel, std::uint32_t sequence);

}  // namespace tovelin::audio
