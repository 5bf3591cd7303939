// An Ogg page writer for one logical stream, collecting standard pages in memory.
//
// Layout choices (every page is a standard Ogg page, version 0):
//   - a packet is laced into 255-byte values, its last value below 255 (0 when its length is a
//     multiple of 255);
//   - a page is closed the moment its segment table holds 255 values, and after a packet written
//     with end of page or end of stream; a packet that does not fit continues on the next page,
//     which carries the continuation flag;
//   - the first page carries the beginning-of-stream flag, the page that ends with the
//     end-of-stream packet the end-of-stream flag; page sequence numbers count from 0;
//   - a page's granule position is that of the last packet completed on it, all ones when none
//     completes there;
//   - every page carries the Ogg CRC-32 (polynomial 0x04C11DB7, initial 0, unreflected, no final
//     inversion) over the whole page with its CRC field zeroed.
// After the end-of-stream packet the writer accepts nothing more. Not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tovelin::audio {

enum class OggEnd : std::uint8_t {
  kNormal,       // the packet may share its page with the packets that follow
  kEndOfPage,    // the page is closed after this packet
  kEndOfStream,  // the page is closed after this packet, with the end-of-stream flag
};

class OggPageWriter {
 public:
  explicit OggPageWriter(std::uint32_t serial) : serial_(serial) {}

  // false (nothing written) once the end-of-stream packet was written.
  bool write_packet(std::span<const std::uint8_t> packet, OggEnd end, std::uint64_t granule);

  std::uint32_t serial() const { return serial_; }
  bool ended() const { return ended_; }
  // The finished pages so far; a packet written with kNormal may still wait for its page.
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take_bytes() { return std::move(out_); }

 private:
  void close_page(bool end_of_stream);

  std::uint32_t serial_;
  std::uint32_t page_sequence_ = 0;
  bool ended_ = false;
  // The open page.
  std::vector<std::uint8_t> lacing_;
  std::vector<std::uint8_t> body_;
  std::uint64_t page_granule_ = ~std::uint64_t{0};
  bool continued_ = false;
  std::vector<std::uint8_t> out_;
};

// The Ogg CRC-32 of `bytes`.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes);

}  // namespace tovelin::audio
