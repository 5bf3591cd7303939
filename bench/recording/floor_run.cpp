// The floor recorder on its own, for a benchmark that sets it beside another process: records the
// given seconds of both channels from the sound server in a fresh data folder (removed after) and
// prints its processor time per recorded second, in % of one core, as one line:
//
//   floor<TAB><% core of the process><TAB><% core of its loop thread><TAB><recorded seconds>
//
//   tovelin_floor_recorder [--seconds S]     (default 20; needs the test services' sound server)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/audio_key.h"
#include "core/db.h"
#include "core/ids.h"
#include "floor_recorder.h"

int main(int argc, char** argv) {
  double seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  using namespace tovelin;
  const auto dir = std::filesystem::temp_directory_path() / ("tovelin-floor-" + Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  int status = 1;
  {
    auto db = open_database(dir);
    if (!db) {
      std::fprintf(stderr, "open_database failed\n");
    } else {
      std::array<std::uint8_t, kAudioKeySize> key_bytes{};
      secure_random_bytes(key_bytes);
      const AudioKey key(key_bytes);
      const auto samples = static_cast<std::uint64_t>(seconds * 16000);
      auto floor = bench::record_floor(dir, *db, key, samples, samples);
      if (!floor) {
        std::fprintf(stderr, "floor recorder: %s\n", floor.error().text().c_str());
      } else {
        std::printf("floor\t%.4f\t%.4f\t%.3f\n", 100 * floor->cpu_seconds / seconds,
                    100 * floor->loop_cpu_seconds / seconds, seconds);
        status = 0;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
