/*
 * Checks the Ogg Opus chunk encoder and the page writer under it, from exact header bytes up to
 * decoded sound. Most tests build a stream from a generated tone or patterned packets, take the
 * finished bytes and hand them to the independent readers in the oracle, then compare pages,
 * packets and granules with numbers worked out by hand. Input is 16 kHz while granules count at 48
 * kHz, so each input sample adds 3 and a 320-sample frame adds 960. A stream has to be ended
 * before its bytes are complete, because packets wait in an open page until then.
 */
#include "audio/opus_chunk_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/ogg_oracle.h"
#include "audio/ogg_writer.h"
#include "support/temp_dir.h"

namespace tovelin::audio {
namespace {

using testing::decode_opus;
using testing::parse_ogg;

// The same value stream_serial gives for the microphone channel at sequence 5 in the StreamSerial
// test.
constexpr std::uint32_t kSerial = 0xC07E5B16;

// Sampled at 16 kHz from phase 0. Input sample n lines up with decoded sample 3n at 48 kHz, so
// tone_correlation can compare against its own sine without any offset.
std::vector<float> tone(std::size_t count, double hz = 440.0, float amplitude = 0.5f) {
  std::vector<float> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    out[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * n / 16000.0));
  }
  return out;
}

OpusChunkStream make_stream(std::uint32_t serial = kSerial) {
  auto stream = create_opus_stream(serial);
  EXPECT_TRUE(stream.has_value()) << stream.error().text();
  return std::move(*stream);
}

// A complete stream of `count` tone samples.
std::vector<std::uint8_t> encode_tone(std::size_t count) {
  auto stream = make_stream();
  EXPECT_TRUE(push_samples(stream, tone(count)).has_value());
  EXPECT_TRUE(end_opus_stream(stream).has_value());
  return stream.take_bytes();
}

// The low n bytes of v, lowest first: le(0x0138, 2) gives 0x38, 0x01. n must not exceed 8, since a
// shift by 64 bits is undefined.
std::vector<std::uint8_t> le(std::uint64_t v, int n) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < n; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Ogg's checksum works from the highest bit down, starts at zero and has no final inversion,
// unlike the CRC-32 of zip. A standard library routine would give another value here, and readers
// would refuse each page.
TEST(OggCrc, MatchesTheUnreflectedZeroInitCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(ogg_crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            0x89A1897Fu);
}

TEST(OpusChunkStream, HeaderPagesHoldTheExactHeaderBytes) {
  auto stream = make_stream();
  const auto& bytes = stream.bytes();
  const std::vector<std::uint8_t> head = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1, 1,
                                          0x38, 0x01, 0x80, 0x3E, 0,   0,   0,   0,   0};
  const std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 7, 0, 0, 0,
                                          't', 'o', 'v', 'e', 'l', 'i', 'n', 0,   0, 0, 0};
  // Page header up to the CRC; the CRC itself is checked by libogg below.
  auto page_prefix = [](std::uint8_t flags, std::uint32_t sequence) {
    // These fields take 22 bytes: 4 for the mark, 1 version, 1 flags, 8 granule, 4 serial and 4
    // sequence. The CRC fills bytes 22 to 25, which is why the segment count is read at 26.
    std::vector<std::uint8_t> p = {'O', 'g', 'g', 'S', 0, flags};
    for (auto v : {le(0, 8), le(kSerial, 4), le(sequence, 4)})
      p.insert(p.end(), v.begin(), v.end());
    return p;
  };
  // Each header packet has a page of its own: 27 fixed bytes, one lacing value and the packet.
  // That makes 47 and 51 bytes, so the second page starts at 47.
  ASSERT_EQ(bytes.size(), (27 + 1 + 19) + (27 + 1 + 23));
  auto expect_page = [&](std::size_t at, std::uint8_t flags, std::uint32_t sequence,
                         const std::vector<std::uint8_t>& packet) {
    const auto prefix = page_prefix(flags, sequence);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin() + at));
    EXPECT_EQ(bytes[at + 26], 1);  // one segment
    EXPECT_EQ(bytes[at + 27], packet.size());
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), bytes.begin() + at + 28));
  };
  expect_page(0, 0x02, 0, head);
  expect_page(47, 0x00, 1, tags);

  const auto parsed = parse_ogg(bytes);
  EXPECT_EQ(parsed.sync_errors, 0);
  ASSERT_EQ(parsed.pages.size(), 2u);
  EXPECT_TRUE(parsed.pages[0].beginning);
  EXPECT_FALSE(parsed.pages[1].beginning);
  for (const auto& page : parsed.pages) {
    EXPECT_EQ(page.granule, 0);
    EXPECT_FALSE(page.end);
  }
  // Header packets carry no audio, so they leave the granule at 0.
  EXPECT_EQ(stream.granule_position(), 0u);
}

TEST(OpusChunkStream, LiboggRefusesAPageWithAWrongCrc) {
  auto bytes = encode_tone(3200);
  ASSERT_EQ(parse_ogg(bytes).sync_errors, 0);
  // Page 1 starts at 47 and its body 28 bytes later, at 75, so this flips one bit in the third
  // body byte. The header and its stored CRC stay as written, and only the checksum can reveal the
  // change.
  bytes[47 + 30] ^= 0x01;  // a byte of the comment header's page body
  const auto parsed = parse_ogg(bytes);
  // At least one, because libogg may report more than once while it searches for the next page.
  EXPECT_GE(parsed.sync_errors, 1);
  EXPECT_EQ(parsed.pages.size(), 2u);  // pages 0 and 2 survive, page 1 is refused
}

// 128,000 samples are 400 frames of 320, and a zero frame flushes the encoder's lookahead, which
// makes 401. They need two audio pages, as a page holds at most 255 lacing values: 255 packets,
// then 146.
TEST(OpusChunkStream, FullChunkIsFourPagesOf401AudioPackets) {
  const auto bytes = encode_tone(128000);
  const auto parsed = parse_ogg(bytes);
  EXPECT_EQ(parsed.sync_errors, 0);
  EXPECT_EQ(parsed.packet_holes, 0);
  EXPECT_EQ(parsed.unused, 0u);
  ASSERT_EQ(parsed.pages.size(), 4u);
  ASSERT_EQ(parsed.packets.size(), 2u + 401u);

  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed.pages[i].sequence, static_cast<std::int64_t>(i));
    EXPECT_EQ(parsed.pages[i].serial, kSerial);
    EXPECT_EQ(parsed.pages[i].beginning, i == 0);
    EXPECT_EQ(parsed.pages[i].end, i == 3);
    EXPECT_FALSE(parsed.pages[i].continued);
  }
  EXPECT_EQ(parsed.pages[2].lacing.size(), 255u);
  EXPECT_EQ(parsed.pages[2].packets_completed, 255);
  // A page that is not the last gets the plain count of 960 per packet. The pre-skip is part of
  // that count and is not added on top.
  EXPECT_EQ(parsed.pages[2].granule, 255 * 960);
  EXPECT_EQ(parsed.pages[3].packets_completed, 146);
  // End trimming: pre-skip plus the 128,000 real samples at 48 kHz, not the padded 384,960.
  EXPECT_EQ(parsed.pages[3].granule, 312 + 3 * 128000);
  // Starts at 2 to pass over the two header packets. Sizes below 255 matter to the page counts
  // above, since a larger packet would take two lacing values and fill the page sooner.
  for (std::size_t i = 2; i < parsed.packets.size(); ++i) {
    EXPECT_GT(parsed.packets[i].bytes.size(), 0u);
    EXPECT_LT(parsed.packets[i].bytes.size(), 255u);  // usual at 24 kbit/s: one lacing value
  }
  EXPECT_TRUE(parsed.packets.back().end);
}

// The 100 samples are padded to one frame, and the lookahead still fits in it, so no zero frame
// follows. The granule is 612, not 960, which tells the decoder to drop the padding.
TEST(OpusChunkStream, FewerThanOneFrameGivesOneEndPacketOnPageTwo) {
  const auto bytes = encode_tone(100);
  const auto parsed = parse_ogg(bytes);
  ASSERT_EQ(parsed.pages.size(), 3u);
  ASSERT_EQ(parsed.packets.size(), 3u);
  EXPECT_TRUE(parsed.pages[2].end);
  EXPECT_EQ(parsed.pages[2].packets_completed, 1);
  EXPECT_EQ(parsed.pages[2].granule, 312 + 3 * 100);
}

// The last frame's real samples must all lie before the encoder's 104-sample lookahead ends in
// the final packet; beyond 216 real samples in the padded frame, a frame of zeros follows.
TEST(OpusChunkStream, StreamsDecodeToExactlyTheirRealSamples) {
  // The number of audio packets leaves out the two header packets.
  struct Case {
    std::size_t samples;
    std::size_t audio_packets;
  };
  const std::vector<Case> cases = {
      {128000, 401},                 // full chunk: 400 frames and a zero frame
      {16000, 51},                   // whole frames: a zero end frame
      {16000 + 40, 51},              // 40 real samples in the padded end frame
      {16000 + 216, 51},             // the lookahead just fits
      {16000 + 217, 52},             // one more: a zero frame follows
      {16000 + 319, 52}, {2000, 7},  // 6 frames and 80 real samples padded in the end frame
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto bytes = encode_tone(c.samples);
    const auto parsed = parse_ogg(bytes);
    ASSERT_EQ(parsed.packets.size(), 2 + c.audio_packets);
    EXPECT_EQ(parsed.pages.back().granule, static_cast<std::int64_t>(312 + 3 * c.samples));

    const auto decoded = decode_opus(bytes);
    ASSERT_TRUE(decoded.opened) << decoded.error;
    EXPECT_FALSE(decoded.read_error);
    EXPECT_EQ(decoded.pre_skip, 312);
    EXPECT_EQ(decoded.channels, 1);
    EXPECT_EQ(decoded.input_rate, 16000u);
    // The total is the last granule less the pre-skip, (312 + 3n) - 312, so both the encoder's
    // delay and the padding are trimmed away.
    EXPECT_EQ(decoded.pcm_total, static_cast<std::int64_t>(3 * c.samples));
    ASSERT_EQ(decoded.samples.size(), 3 * c.samples);

    // The tone survives, in place, up to its last 10 ms.
    const std::size_t n = decoded.samples.size();
    EXPECT_GT(testing::tone_correlation(decoded.samples, 440.0, n / 2, n), 0.9);
    // The last 480 samples are checked on their own. A tail lost in the encoder's lookahead would
    // hardly move the score over half the stream, but it shows here. The limit is below 1 because
    // the codec is lossy.
    EXPECT_GT(testing::tone_correlation(decoded.samples, 440.0, n - 480, n), 0.9);

    const auto file = dir.path() / ("tone-" + std::to_string(c.samples) + ".opus");
    // The unnamed stream closes at the end of this statement, so the file is complete on disk
    // before opusinfo opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // 255 packets to a page make pages of up to 5.1 s, which opusinfo flags as a high muxing
    // delay (it matters to live streaming, not to a stored chunk); any other finding is a fault.
    auto info = testing::run_opusinfo(file);
    const std::string muxing = "WARNING: stream 1 has high muxing delay";
    // Only this one message is cut out, so the search for WARNING below still catches others.
    if (auto at = info.output.find(muxing); at != std::string::npos)
      info.output.erase(at, muxing.size());
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;
    // Shows that opusinfo really ran and reached the end of the stream. Without it, a missing
    // program would pass the two checks above, as its output holds neither word.
    EXPECT_NE(info.output.find("Logical stream 1 ended"), std::string::npos) << info.output;
  }
}

TEST(OpusChunkStream, SamplesInAnyPiecesEncodeToTheSameBytes) {
  const auto whole = encode_tone(20000);
  const auto signal = tone(20000);
  // A fixed seed keeps the piece sizes the same from run to run, so a failure can be repeated.
  std::mt19937 gen(5);
  auto stream = make_stream();
  std::size_t at = 0;
  while (at < signal.size()) {
    // Pieces run from 0 to 900 samples, so there are empty pushes, pieces smaller than a frame and
    // pieces that span several. The last is cut to what remains.
    std::size_t n = std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(0, 900)(gen),
                                          signal.size() - at);
    ASSERT_TRUE(push_samples(stream, std::span(signal).subspan(at, n)).has_value());
    // Whole frames are encoded within the push, so less than one frame is ever left waiting.
    EXPECT_LT(stream.pending_samples(), kFrameSamples);
    at += n;
  }
  EXPECT_EQ(stream.samples_in(), 20000u);
  ASSERT_TRUE(end_opus_stream(stream).has_value());
  EXPECT_EQ(stream.take_bytes(), whole);
}

TEST(OpusChunkStream, EncoderErrorWritesNothingAndLeavesTheGranule) {
  auto stream = make_stream();
  const auto frame = tone(320);
  ASSERT_TRUE(encode_frame(stream, frame.data(), 320, false).has_value());
  // A copy, not a reference, so the later comparison is with the bytes as they were before the
  // failed call.
  const auto before = stream.bytes();
  ASSERT_EQ(stream.granule_position(), 960u);

  // 100 samples is no Opus frame size at 16 kHz.
  auto failed = encode_frame(stream, frame.data(), 100, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AppError::encoder("opus encode: opus_encode_float: invalid argument"));
  EXPECT_EQ(error_code(failed.error()), "encoder_failure");
  EXPECT_EQ(stream.granule_position(), 960u);
  EXPECT_EQ(stream.bytes(), before);

  // The stream stays usable.
  ASSERT_TRUE(encode_frame(stream, frame.data(), 320, true).has_value());
  const auto parsed = parse_ogg(stream.bytes());
  // Two headers and the two frames that succeeded. The first frame was still waiting in its open
  // page when the bytes were compared, so this count is what shows that it survived and that the
  // failed one left nothing.
  EXPECT_EQ(parsed.packets.size(), 4u);
  EXPECT_TRUE(parsed.pages.back().end);
  // Once a frame has been written as the end of the stream, the next one is refused.
  EXPECT_FALSE(encode_frame(stream, frame.data(), 320, false).has_value());
}

TEST(StreamSerial, ChannelInTheTopBitsSequenceInTheLow) {
  const auto session = Uuid::parse("3f2a9c44-1b7e-4d2a-9e61-55a1d07e5b13");
  ASSERT_TRUE(session.has_value());
  // The expected values fit an exclusive or of the session id's last 32 bits, 0xD07E5B13, with the
  // sequence and a channel mark of 0x10000000 or 0x20000000. For the microphone at sequence 5,
  // 0xD0 becomes 0xC0 and 0x13 becomes 0x16. The last row shows that the sequence is not masked:
  // 0x10000000 reaches the channel bits and cancels the microphone's mark.
  const struct {
    AudioChannel channel;
    std::uint32_t sequence;
    std::uint32_t serial;
  } cases[] = {
      {AudioChannel::kMicrophone, 5, 0xC07E5B16},          {AudioChannel::kSystem, 0, 0xF07E5B13},
      {AudioChannel::kMicrophone, 0, 0xC07E5B13},          {AudioChannel::kSystem, 1, 0xF07E5B12},
      {AudioChannel::kMicrophone, 0x10000000, 0xD07E5B13},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_serial(*session, c.channel, c.sequence), c.serial)
        << channel_name(c.channel) << " " << c.sequence;
  }
  auto stream = make_stream(stream_serial(*session, AudioChannel::kSystem, 7));
  EXPECT_EQ(stream.serial(), 0xF07E5B14u);
  for (const auto& page : parse_ogg(stream.bytes()).pages)
    EXPECT_EQ(page.serial, 0xF07E5B14u);
}

// Bytes step by 7 and wrap at 256, so the pattern repeats only after 256 bytes. Each 255-byte
// segment therefore starts on a different value than the one before it, and a lost or swapped
// segment changes the content.
std::vector<std::uint8_t> packet_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i)
    p[i] = static_cast<std::uint8_t>(seed + i * 7);
  return p;
}

// A lacing value below 255 ends a packet. A size that is a multiple of 255 therefore needs a
// closing 0, or the reader would take the next packet as its continuation; an empty packet is that
// single 0. 600 bytes split into 255 + 255 + 90.
TEST(OggPageWriter, PacketsAreLacedIn255ByteValues) {
  const struct {
    std::size_t size;
    std::vector<std::uint8_t> lacing;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {254, {254}},
      {255, {255, 0}},
      {256, {255, 1}},
      {510, {255, 255, 0}},
      {600, {255, 255, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    OggPageWriter writer(77);
    const auto packet = packet_of(c.size, 3);
    ASSERT_TRUE(writer.write_packet(packet, OggEnd::kEndOfStream, 4242));
    const auto parsed = parse_ogg(writer.bytes());
    EXPECT_EQ(parsed.sync_errors, 0);
    ASSERT_EQ(parsed.pages.size(), 1u);
    EXPECT_EQ(parsed.pages[0].lacing, c.lacing);
    EXPECT_TRUE(parsed.pages[0].beginning);
    EXPECT_TRUE(parsed.pages[0].end);
    EXPECT_EQ(parsed.pages[0].granule, 4242);
    ASSERT_EQ(parsed.packets.size(), 1u);
    EXPECT_EQ(parsed.packets[0].bytes, packet);
    // After the end-of-stream packet the writer refuses more and reports it by returning false.
    EXPECT_FALSE(writer.write_packet(packet, OggEnd::kNormal, 1));
  }
}

std::vector<std::size_t> concat(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(OggPageWriter, FullSegmentTablesCloseThePageAndContinueThePacket) {
  // The last three lists have one entry per page. In the row with the 600-byte packet, 254 small
  // packets leave one free value on the first page. The big packet's first 255 bytes take it, and
  // its other two values open the second page, which is marked as continued.
  const struct {
    std::string name;
    std::vector<std::size_t> sizes;  // the last one is the end-of-stream packet
    std::vector<std::size_t> lacing_counts;
    std::vector<bool> continued;
    std::vector<std::int64_t> granules;
  } cases[] = {
      // 255 x 255 + 10 bytes: the first page completes nothing.
      {"one packet over two pages", {255 * 255 + 10}, {255, 1}, {false, true}, {-1, 1}},
      // A multiple of 255 ends with a 0 value, alone on the continued page.
      {"packet of 255 x 255 bytes", {255 * 255}, {255, 1}, {false, true}, {-1, 1}},
      // 254 small packets and a 600-byte one: the big one spans the page edge.
      {"packet across the edge",
       concat(std::vector<std::size_t>(254, 20), {600}),
       {255, 2},
       {false, true},
       {254, 255}},
      // Exactly 255 one-value packets close the page; the next page is fresh.
      {"page full at a packet end",
       std::vector<std::size_t>(256, 30),
       {255, 1},
       {false, false},
       {255, 256}},
      {"three pages", {255 * 255 * 2 + 3}, {255, 255, 1}, {false, true, true}, {-1, -1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OggPageWriter writer(9);
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      packets.push_back(packet_of(c.sizes[i], static_cast<std::uint8_t>(i)));
      const bool last = i + 1 == c.sizes.size();
      // Packet i carries granule i + 1, so a page's granule equals the number of packets finished
      // by its end. A page on which none ends must show -1.
      ASSERT_TRUE(writer.write_packet(packets.back(), last ? OggEnd::kEndOfStream : OggEnd::kNormal,
                                      i + 1));
    }
    const auto parsed = parse_ogg(writer.bytes());
    EXPECT_EQ(parsed.sync_errors, 0);
    // No holes means that the sequence numbers and continued flags let libogg join the split
    // packets again.
    EXPECT_EQ(parsed.packet_holes, 0);
    ASSERT_EQ(parsed.pages.size(), c.lacing_counts.size());
    for (std::size_t p = 0; p < parsed.pages.size(); ++p) {
      SCOPED_TRACE(p);
      EXPECT_EQ(parsed.pages[p].lacing.size(), c.lacing_counts[p]);
      EXPECT_EQ(parsed.pages[p].continued, c.continued[p]);
      EXPECT_EQ(parsed.pages[p].granule, c.granules[p]);
      EXPECT_EQ(parsed.pages[p].sequence, static_cast<std::int64_t>(p));
      EXPECT_EQ(parsed.pages[p].beginning, p == 0);
      EXPECT_EQ(parsed.pages[p].end, p + 1 == parsed.pages.size());
    }
    ASSERT_EQ(parsed.packets.size(), packets.size());
    // Compares the content too, since right page counts alone would not show segments written in
    // the wrong order.
    for (std::size_t i = 0; i < packets.size(); ++i)
      EXPECT_EQ(parsed.packets[i].bytes, packets[i]);
  }
}

// A page is written out only when it is full or a packet asks for it. The first packet closes its
// page at once, the second adds no bytes, and the third ends the stream and brings both out on one
// page. That page has the granule of its last packet, 1920, not 960.
TEST(OggPageWriter, NormalPacketsWaitForTheirPage) {
  OggPageWriter writer(1);
  ASSERT_TRUE(writer.write_packet(packet_of(40, 1), OggEnd::kEndOfPage, 0));
  const auto after_header = writer.bytes().size();
  ASSERT_TRUE(writer.write_packet(packet_of(40, 2), OggEnd::kNormal, 960));
  EXPECT_EQ(writer.bytes().size(), after_header);
  ASSERT_TRUE(writer.write_packet(packet_of(40, 3), OggEnd::kEndOfStream, 1920));
  const auto parsed = parse_ogg(writer.bytes());
  ASSERT_EQ(parsed.pages.size(), 2u);
  EXPECT_EQ(parsed.pages[1].packets_completed, 2);
  EXPECT_EQ(parsed.pages[1].granule, 1920);
}

}  // namespace
}  // namespace tovelin::audio
