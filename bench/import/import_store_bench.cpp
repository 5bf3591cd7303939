// How long the import commands hold the thread they run on (the main loop in the program) while a
// long imported recording is kept locally: a mono 16 kHz 16-bit WAV of the given length (three
// hours by default, about 345 MB) is staged in 512 KiB slices, as the page sends it, and then
// finished. Prints the time of the slowest append, of all appends, and of the finish.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/ids.h"
#include "net/base64.h"

using namespace tovelin;
using Clock = std::chrono::steady_clock;

namespace {

// 524,288 is not a multiple of 3 (it leaves 2), so the base64 text of a full slice ends in one
// padding sign. Each slice is therefore encoded on its own and travels as a complete base64
// string.
constexpr std::size_t kSlice = 524'288;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this thread: on a loaded machine the wall time also counts the waits for a core.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Commands {
  std::shared_ptr<AppState> state;
  commands::Dispatcher dispatcher;

  // Runs one command to its end. The reply starts out as a failure, so a command that has not
  // answered by the time drain() returns is reported as "no reply". The callback writes into a
  // local variable by reference, so the answer has to arrive before this method returns.
  commands::Reply call(std::string_view name, Json args = Json::object()) {
    commands::Reply reply{false, Json("no reply")};
    dispatcher.invoke_handler(name, commands::Payload{std::move(args), false},
                              commands::Caller{"main"}, [&](commands::Reply r) { reply = std::move(r); });
    dispatcher.drain();
    return reply;
  }
};

// Builds the 44 bytes that precede the samples. The numbers are written byte by byte, lowest
// first, as WAV requires, whatever the host's byte order: 16,000 is 0x3E80 and becomes 80 3E 00
// 00.
std::vector<std::uint8_t> wav_header(std::uint32_t data_bytes) {
  std::vector<std::uint8_t> h(44);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file, so it is the other 36 header bytes
  // plus the samples.
  put32(4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  // A 16-byte format block: PCM, one channel, 16,000 samples a second, 32,000 bytes a second
  // (16,000 times 2), 2 bytes per frame, 16 bits per sample. These values depend on each other and
  // must change together.
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, 16'000);
  put32(28, 32'000);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(40, data_bytes);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const double length_s = argc > 1 ? std::atof(argv[1]) : 10'800.0;
  const auto dir = std::filesystem::temp_directory_path() / ("tovelin-import-bench-" + Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  auto db = open_database(dir);
  if (!db) {
    std::fprintf(stderr, "open_database failed\n");
    return 1;
  }
  std::array<std::uint8_t, kAudioKeySize> key_bytes{};
  secure_random_bytes(key_bytes);
  Commands commands{std::make_shared<AppState>(dir, *db, nullptr, AudioKey(key_bytes)), commands::Dispatcher()};
  commands.dispatcher.manage_state(commands.state);

  // Three hours give 10,800 * 32,000 = 345,600,000 bytes. WAV sizes are 32-bit, so the length has
  // to stay below about 134,217 s.
  const auto data_bytes = static_cast<std::uint32_t>(length_s * 32'000);
  std::vector<std::uint8_t> wav = wav_header(data_bytes);
  wav.resize(44 + data_bytes);
  // A cheap, repeatable, noise-like fill: each sample byte is bits 13 to 20 of the product, so
  // every run stores the same audio.
  for (std::size_t i = 44; i < wav.size(); ++i) wav[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);

  commands::Reply begun = commands.call("begin_import_audio_store");
  if (!begun.ok) {
    std::fprintf(stderr, "begin: %s\n", begun.value.dump().c_str());
    return 1;
  }
  const std::string staging = begun.value.get<std::string>();
  double appends = 0;
  double slowest_append = 0;
  // The last slice is shorter: the default 345,600,044 bytes make 659 full slices and one of
  // 94,252 bytes.
  for (std::size_t at = 0; at < wav.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, wav.size() - at);
    // The arguments are built before the clock starts, so the base64 encoding done here is not
    // counted as time of the command.
    Json args{{"stagingId", staging},
              {"dataBase64", net::base64_encode(std::span(wav).subspan(at, n))}};
    const auto start = Clock::now();
    commands::Reply appended = commands.call("append_import_audio_store", std::move(args));
    const double took = seconds_since(start);
    if (!appended.ok) {
      std::fprintf(stderr, "append: %s\n", appended.value.dump().c_str());
      return 1;
    }
    appends += took;
    slowest_append = std::max(slowest_append, took);
  }
  // Wall time and processor time are taken around the same call; the difference is time the thread
  // spent waiting, for the disk or for a core.
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  commands::Reply finished = commands.call(
      "finish_import_audio_store",
      Json{{"stagingId", staging},
           {"meetingId", Uuid::new_v4().to_string()},
           {"title", "three hours"},
           {"durationMs", static_cast<std::uint32_t>(length_s * 1000)}});
  const double finish = seconds_since(start);
  const double finish_cpu = thread_cpu_seconds() - cpu_start;
  std::filesystem::remove_all(dir);
  if (!finished.ok) {
    std::fprintf(stderr, "finish: %s\n", finished.value.dump().c_str());
    return 1;
  }
  std::printf(
      "import local copy of %.0f s (%.1f MB): %zu appends %.2f s in all (slowest %.3f s), "
      "finish %.2f s (%.2f s of processor time)\n",
      length_s, wav.size() / 1e6, (wav.size() + kSlice - 1) / kSlice, appends, slowest_append, finish,
      finish_cpu);
  return 0;
}
