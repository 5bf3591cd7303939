// Independent readers for the streams the chunk pipeline writes: libogg parses and CRC-checks the
// pages, opusfile decodes the audio, opusinfo validates the whole file. Test code only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tovelin::testing {

struct OggPageInfo {
  bool beginning = false;
  bool end = false;
  bool continued = false;
  std::int64_t granule = 0;  // -1: no packet completes on the page
  std::uint32_t serial = 0;
  std::int64_t sequence = 0;
  std::vector<std::uint8_t> lacing;
  int packets_completed = 0;
};

struct OggPacketInfo {
  std::vector<std::uint8_t> bytes;
  std::int64_t granule = 0;  // -1 unless the packet is the last completed on its page
  bool beginning = false;
  bool end = false;
};

struct OggParse {
  std::vector<OggPageInfo> pages;
  std::vector<OggPacketInfo> packets;
  int sync_errors = 0;      // pages libogg refused (bad CRC or garbage)
  int packet_holes = 0;     // gaps libogg found in the packet sequence
  std::size_t unused = 0;   // bytes left that form no complete page
};

OggParse parse_ogg(std::span<const std::uint8_t> bytes);

struct OpusDecode {
  bool opened = false;
  int error = 0;
  std::int64_t pcm_total = -1;  // op_pcm_total
  int pre_skip = -1;
  int channels = 0;
  std::uint32_t input_rate = 0;
  std::vector<float> samples;   // 48 kHz mono
  bool read_error = false;
};

OpusDecode decode_opus(std::span<const std::uint8_t> bytes);

// Normalised correlation of `decoded` with a sine of `hz` at 48 kHz and amplitude 1, over
// [begin, end) samples.
double tone_correlation(std::span<const float> decoded, double hz, std::size_t begin,
                        std::size_t end);

struct CommandResult {
  int exit_code = -1;
  std::string output;
};
// Runs opusinfo on the file, both output streams captured.
CommandResult run_opusinfo(const std::filesystem::path& file);

}  // namespace tovelin::testing
