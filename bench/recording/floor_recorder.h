// The floor recorder: the least a two-channel recording can cost on this sound system and this
// chunk writer. One pa_mainloop, run event-driven (it sleeps in poll until the server sends
// audio), two record streams at 10 ms fragments (the microphone source and the default sink's
// monitor, in the same float format and at the same rates the capture threads ask for), each
// fragment converted and resampled with the project's own functions and handed, as a capture
// block, to the project's own chunk writer: the same pages, sealing, files and rows.
//
// It records exactly the given number of 16 kHz samples on each channel (so it and the program store the same
// audio) and returns once the writer has stored every chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/audio_key.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"

namespace tovelin::bench {

struct FloorRun {
  Uuid session_id;
  double cpu_seconds = 0;       // this process, from the first stream's start to the writer's end
  double loop_cpu_seconds = 0;  // of that, the main loop's thread (capture and conversion)
};

Result<FloorRun> record_floor(const std::filesystem::path& data_dir, std::shared_ptr<Db> db,
                              const AudioKey& key, std::uint64_t microphone_samples,
                              std::uint64_t system_samples);

}  // namespace tovelin::bench
