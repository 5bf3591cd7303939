/*
 * Reads finished Ogg Opus bytes back through libraries that share no code with the writer, so a
 * test does not judge the writer by its own logic. One reader takes the container apart into pages
 * and packets, another decodes to samples, a third measures how well those samples match a sine,
 * and the last runs a command line checker on a file. Damage is counted or flagged in the results
 * rather than thrown, so the caller has to check those fields. The readers keep no state between
 * calls.
 */
#include "audio/ogg_oracle.h"

#include <ogg/ogg.h>
#include <opusfile.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace tovelin::testing {

OggParse parse_ogg(std::span<const std::uint8_t> bytes) {
  OggParse result;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  // The buffer belongs to libogg. The whole input goes in at once, so a later pageout result of 0
  // means the end of the data, not a wait for more.
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  if (!bytes.empty())
    std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));

  ogg_stream_state stream;
  bool stream_ready = false;
  ogg_page page;
  for (;;) {
    const int rc = ogg_sync_pageout(&sync, &page);
    if (rc == 0)
      break;
    // A negative result means libogg skipped bytes to find the next page. It is counted and the
    // search goes on, so pages after the damage are still read.
    if (rc < 0) {
      ++result.sync_errors;
      continue;
    }
    OggPageInfo info;
    info.beginning = ogg_page_bos(&page) != 0;
    info.end = ogg_page_eos(&page) != 0;
    info.continued = ogg_page_continued(&page) != 0;
    info.granule = ogg_page_granulepos(&page);
    info.serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
    info.sequence = ogg_page_pageno(&page);
    // Byte 26 of a page header is the number of lacing values, and the values themselves start at
    // byte 27.
    const int segments = page.header[26];
    info.lacing.assign(page.header + 27, page.header + 27 + segments);
    info.packets_completed = ogg_page_packets(&page);
    result.pages.push_back(info);

    if (!stream_ready) {
      // The stream takes the serial of the first page. A page with another serial is still listed
      // in pages, but libogg refuses it here and it adds no packets.
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      stream_ready = true;
    }
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    for (;;) {
      const int prc = ogg_stream_packetout(&stream, &packet);
      if (prc == 0)
        break;
      if (prc < 0) {
        ++result.packet_holes;
        continue;
      }
      OggPacketInfo p;
      // The packet points into libogg's own memory, which later calls reuse, so the bytes are
      // copied.
      p.bytes.assign(packet.packet, packet.packet + packet.bytes);
      p.granule = packet.granulepos;
      p.beginning = packet.b_o_s != 0;
      p.end = packet.e_o_s != 0;
      result.packets.push_back(std::move(p));
    }
  }
  // Must be read before the sync state is cleared below.
  result.unused = static_cast<std::size_t>(sync.fill - sync.returned);
  if (stream_ready)
    ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return result;
}

OpusDecode decode_opus(std::span<const std::uint8_t> bytes) {
  OpusDecode result;
  int err = 0;
  OggOpusFile* file = op_open_memory(bytes.data(), bytes.size(), &err);
  result.error = err;
  if (file == nullptr)
    return result;
  result.opened = true;
  result.pcm_total = op_pcm_total(file, -1);
  const OpusHead* head = op_head(file, -1);
  result.pre_skip = static_cast<int>(head->pre_skip);
  result.channels = head->channel_count;
  result.input_rate = head->input_sample_rate;
  // Room for 120 ms at 48 kHz in two channels, the longest Opus packet.
  std::vector<float> buffer(5760 * 2);
  for (;;) {
    const int n = op_read_float(file, buffer.data(), static_cast<int>(buffer.size()), nullptr);
    if (n == 0)
      break;
    if (n < 0) {
      result.read_error = true;
      break;
    }
    // The count n is per channel, so it is multiplied by the channels to give the number of
    // floats.
    result.samples.insert(result.samples.end(), buffer.begin(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(n) * result.channels);
  }
  op_free(file);
  return result;
}

double tone_correlation(std::span<const float> decoded, double hz, std::size_t begin,
                        std::size_t end) {
  double dot = 0, dd = 0, ee = 0;
  for (std::size_t m = begin; m < end && m < decoded.size(); ++m) {
    // The phase counts from sample 0, not from begin, so audio that is shifted in time scores
    // lower even when its pitch is right.
    const double e = std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(m) / 48000.0);
    dot += decoded[m] * e;
    dd += double(decoded[m]) * decoded[m];
    ee += e * e;
  }
  // Silence or an empty range scores 0 instead of dividing by zero.
  if (dd == 0 || ee == 0)
    return 0;
  return dot / std::sqrt(dd * ee);
}

CommandResult run_opusinfo(const std::filesystem::path& file) {
  CommandResult result;
  const std::string command = "/usr/bin/opusinfo '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return result;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
    result.output.append(chunk, n);
  const int status = pclose(pipe);
  // A command ended by a signal gives -1, the same as one that could not be started.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tovelin::testing
