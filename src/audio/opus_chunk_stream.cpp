/*
 * Turns 16 kHz float samples into Opus packets and hands them to the page writer, keeping the 48
 * kHz position that each packet's page needs. Samples wait in a pending buffer until a full frame
 * is there, and push_samples() and end_opus_stream() both go through encode_frame(). Two counters
 * drive the ending: granule_ follows the packets encoded, samples_in_ the real samples received,
 * and comparing them tells how much of the last frames is padding.
 */
#include "audio/opus_chunk_stream.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <string>

namespace tovelin::audio {
namespace {

constexpr std::int32_t kInputRate = 16000;
constexpr std::int32_t kBitrate = 24000;
constexpr std::uint64_t kLookahead48k = kPreSkip;

// "<call>: <message>"; codes outside the library's range read as its unknown error.
std::string library_error(const char* call, int code) {
  if (code < -7 || code > -1) code = -8;
  return std::string(call) + ": " + opus_strerror(code);
}

// Numbers are little-endian: the pre-skip 312 is 0x0138, stored as 0x38, 0x01.
constexpr std::array<std::uint8_t, 19> kOpusHead = {
    'O', 'p', 'u', 's', 'H', 'e', 'a', 'd',
    1,                                    // version
    1,                                    // channels
    kPreSkip & 0xFF, kPreSkip >> 8,       // pre-skip
    0x80, 0x3E, 0x00, 0x00,               // 16000 Hz input
    0, 0,                                 // output gain
    0,                                    // mapping family
};

constexpr std::array<std::uint8_t, 23> kOpusTags = {
    'O', 'p', 'u', 's', 'T', 'a', 'g', 's',
    7, 0, 0, 0,                           // vendor length
    't', 'o', 'v', 'e', 'l', 'i', 'n',
    0, 0, 0, 0,                           // no user comments
};

}  // namespace

void OpusChunkStream::EncoderDeleter::operator()(OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

OpusChunkStream::OpusChunkStream(std::uint32_t serial)
    : pages_(serial), encode_buffer_(kMaxPacketBytes, 0) {
  pending_.reserve(4 * kFrameSamples);
}

Result<OpusChunkStream> create_opus_stream(std::uint32_t serial) {
  OpusChunkStream stream(serial);
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(kInputRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || raw == nullptr) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return fail(AppError::encoder("opus init: " +
                                  library_error("opus_encoder_create", err == OPUS_OK ? -8 : err)));
  }
  // The stream owns the encoder from here, so the early return below frees it.
  stream.encoder_.reset(raw);
  const int rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(kBitrate));
  if (rc < 0) return fail(AppError::encoder("opus bitrate: " + library_error("opus_encoder_ctl", rc)));

  // Each header closes its page, which keeps audio packets off the header pages. Granule 0 says
  // that no audio has ended yet.
  stream.pages_.write_packet(kOpusHead, OggEnd::kEndOfPage, 0);
  stream.pages_.write_packet(kOpusTags, OggEnd::kEndOfPage, 0);
  return stream;
}

Status encode_frame(OpusChunkStream& stream, const float* samples, std::size_t count, bool last) {
  if (stream.ended()) return fail(AppError::encoder("opus encode: stream already ended"));
  // Encoding comes before any change to the stream's position or pages, so the error return below
  // has nothing to undo.
  const int n = opus_encode_float(stream.encoder_.get(), samples, static_cast<int>(count),
                                  stream.encode_buffer_.data(),
                                  static_cast<opus_int32>(stream.encode_buffer_.size()));
  if (n < 0) return fail(AppError::encoder("opus encode: " + library_error("opus_encode_float", n)));

  stream.granule_ += kGranulePerFrame;
  std::uint64_t page_granule = stream.granule_;
  if (last) {
    // End trimming: the decoder stops at the last real sample instead of playing the padding.
    // Never past what the packets decode to (a lost frame shortens the stream).
    page_granule = std::min(page_granule, kLookahead48k + 3 * stream.samples_in_);
    // Stored back so that granule_position() reports the trimmed end. With 1000 samples in, four
    // frames reach 3840, but the stream ends at 312 + 3000 = 3312.
    stream.granule_ = page_granule;
  }
  stream.pages_.write_packet(std::span(stream.encode_buffer_.data(), static_cast<std::size_t>(n)),
                             last ? OggEnd::kEndOfStream : OggEnd::kNormal, page_granule);
  return {};
}

Status push_samples(OpusChunkStream& stream, std::span<const float> samples) {
  stream.pending_.insert(stream.pending_.end(), samples.begin(), samples.end());
  // Counted before encoding, so samples of a frame that then fails still count here while granule_
  // stays behind.
  stream.samples_in_ += samples.size();
  std::size_t done = 0;
  Status status;
  while (stream.pending_.size() - done >= kFrameSamples) {
    status = encode_frame(stream, stream.pending_.data() + done, kFrameSamples, false);
    // Advances before the status check, so a failed frame is erased with the encoded ones and not
    // tried again. For 700 samples, done ends at 640 and 60 stay pending.
    done += kFrameSamples;
    if (!status) break;
  }
  // One erase after the loop moves the remainder to the front once instead of once per frame.
  stream.pending_.erase(stream.pending_.begin(),
                        stream.pending_.begin() + static_cast<std::ptrdiff_t>(done));
  return status;
}

// With no frame lost, up to 216 pending samples fit in one final frame, as 312 + 3 x 216 = 960.
// With 300 samples in all, the end lies at 1212, past the padded frame's 960, so that frame goes
// out as a normal packet and a silent one ends the stream.
Status end_opus_stream(OpusChunkStream& stream) {
  if (!stream.pending_.empty()) {
    stream.pending_.resize(kFrameSamples, 0.0f);
    // The padded frame may end the stream only if the encoder's lookahead lies within it.
    const bool covers = stream.granule_ + kGranulePerFrame >= kLookahead48k + 3 * stream.samples_in_;
    auto status = encode_frame(stream, stream.pending_.data(), kFrameSamples, covers);
    stream.pending_.clear();
    if (!status || covers) return status;
  }
  // Reached too when nothing is pending: after whole frames the lookahead still holds real
  // samples. The silence is not added to samples_in_, so the end position does not move.
  const std::array<float, kFrameSamples> silence{};
  return encode_frame(stream, silence.data(), silence.size(), true);
}

// The channel changes only the top four bits, so channel values 0 and 1 give different serials for
// the same session and sequence. With channel value 0, sequence 5 and a tail of 0x10 the result is
// 0x10000015.
std::uint32_t stream_serial(const Uuid& session_id, AudioChannel channel, std::uint32_t sequence) {
  const auto& b = session_id.bytes();
  const std::uint32_t tail = std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 |
                             std::uint32_t(b[14]) << 8 | std::uint32_t(b[15]);
  const std::uint32_t channel_bits = (static_cast<std::uint32_t>(channel) + 1u) << 28;
  return sequence ^ channel_bits ^ tail;
}

}  // namespace tovelin::audio
