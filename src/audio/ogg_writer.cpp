/*
 * Cuts packets into lacing values and body bytes that gather in one open page, and turns each
 * finished page into bytes appended to a growing buffer. write_packet() fills the open page and
 * decides when it ends; close_page() writes header, lacing and body, then patches in the checksum
 * and resets the page state.
 */
#include "audio/ogg_writer.h"

#include <array>

namespace tovelin::audio {
namespace {

constexpr std::size_t kMaxSegments = 255;
constexpr std::uint8_t kFlagContinued = 0x01;
constexpr std::uint8_t kFlagBeginning = 0x02;
constexpr std::uint8_t kFlagEnd = 0x04;

// Entry i is the CRC of the single byte i, built at compile time. For i = 1 the bit reaches the
// top after seven shifts and the eighth XORs in the polynomial, so the entry is 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

bool OggPageWriter::write_packet(std::span<const std::uint8_t> packet, OggEnd end,
                                 std::uint64_t granule) {
  if (ended_) return false;
  const bool end_of_stream = end == OggEnd::kEndOfStream;
  std::size_t left = packet.size();
  const std::uint8_t* data = packet.data();
  for (;;) {
    // 600 bytes lace as 255, 255, 90, and 510 as 255, 255, 0: a value of 255 means the packet goes
    // on, so the closing 0 is needed.
    const std::size_t value = left < 255 ? left : 255;
    lacing_.push_back(static_cast<std::uint8_t>(value));
    body_.insert(body_.end(), data, data + value);
    data += value;
    left -= value;
    const bool completes = value < 255;
    if (completes) page_granule_ = granule;
    if (lacing_.size() == kMaxSegments) {
      // close_page() clears continued_, so the next page's flag must be set after this call.
      close_page(completes && end_of_stream);
      // A full page that stopped inside the packet hands the rest to a continued page.
      continued_ = !completes;
    }
    if (completes) break;
  }
  // The lacing is empty when the packet's last value filled the page and the loop closed it;
  // closing again would add an empty page.
  if (end != OggEnd::kNormal && !lacing_.empty()) close_page(end_of_stream);
  if (end_of_stream) ended_ = true;
  return true;
}

void OggPageWriter::close_page(bool end_of_stream) {
  const std::size_t start = out_.size();
  std::uint8_t flags = 0;
  if (continued_) flags |= kFlagContinued;
  if (page_sequence_ == 0) flags |= kFlagBeginning;
  if (end_of_stream) flags |= kFlagEnd;

  out_.reserve(start + 27 + lacing_.size() + body_.size());
  out_.insert(out_.end(), {'O', 'g', 'g', 'S', 0, flags});
  put_le(out_, page_granule_, 8);
  put_le(out_, serial_, 4);
  put_le(out_, page_sequence_, 4);
  put_le(out_, 0, 4);  // CRC, filled in below
  out_.push_back(static_cast<std::uint8_t>(lacing_.size()));
  out_.insert(out_.end(), lacing_.begin(), lacing_.end());
  out_.insert(out_.end(), body_.begin(), body_.end());

  // The checksum covers this page alone, not the earlier ones in out_. Its field starts at 22: 4 +
  // 1 + 1 + 8 + 4 + 4 bytes come before it.
  const std::uint32_t crc = ogg_crc32(std::span(out_).subspan(start));
  for (int i = 0; i < 4; ++i) out_[start + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));

  ++page_sequence_;
  lacing_.clear();
  body_.clear();
  page_granule_ = ~std::uint64_t{0};
  continued_ = false;
}

}  // namespace tovelin::audio
