// What a whole recording costs: a two-channel recording of 60 s of real audio through PulseAudio
// (a tone on the speakers, speech into the microphone), driven through the dispatcher exactly as
// the UI drives it, against two bare libopus encoders fed the same 16 kHz audio in the same run.
//
//   native side:  process CPU time (every thread: captures, audio client, writer, store) from
//                 start_recording to the end of stop_recording, per recorded second; peak
//                 resident memory at the end of the recording
//   bare encoders: CPU time of encoding both channels' recorded audio (decoded back from the
//                 chunks) with libopus alone, 320-sample frames, same settings
//
// Needs the private PulseAudio daemon: scripts/with-test-services build/bench/tovelin_recording_bench
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opusfile.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/session_store.h"

namespace tovelin {
namespace {

using namespace std::chrono_literals;

constexpr double kSeconds = 60.0;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of each thread of this process, by thread name.
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string value;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> value; ++i) {
      if (i == 14) utime = std::stod(value);
      if (i == 15) {
        stime = std::stod(value);
        break;
      }
    }
    out[name] += (utime + stime) / tick;
  }
  return out;
}

double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

int run(const std::string& command) { return std::system(command.c_str()); }

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The chunk's audio back at 16 kHz (every third sample of opusfile's 48 kHz output).
std::vector<float> decode_16k(const std::vector<std::uint8_t>& ogg) {
  std::vector<float> out;
  int error = 0;
  OggOpusFile* file = op_open_memory(ogg.data(), ogg.size(), &error);
  if (file == nullptr) return out;
  std::vector<float> pcm(5760);
  std::size_t phase = 0;
  for (;;) {
    const int n = op_read_float(file, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i, ++phase) {
      if (phase % 3 == 0) out.push_back(pcm[i]);
    }
  }
  op_free(file);
  return out;
}

struct Commands {
  std::shared_ptr<AppState> state;
  commands::Dispatcher dispatcher;

  commands::Reply call(std::string_view name, Json args = Json::object()) {
    commands::Reply reply{false, Json("no reply")};
    dispatcher.invoke_handler(name, commands::Payload{std::move(args), false},
                              commands::Caller{"main"}, [&](commands::Reply r) { reply = std::move(r); });
    return reply;
  }
};

int bench_main() {
  const auto dir = std::filesystem::temp_directory_path() / ("tovelin-bench-" + Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  const auto tone = dir / "tone.wav";
  const auto speech = dir / "speech.wav";
  const auto speech_long = dir / "speech-long.wav";
  if (run("pactl info >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "no PulseAudio daemon answers; run through scripts/with-test-services\n");
    return 1;
  }
  run("sox -n -r 48000 -c 2 -b 16 '" + tone.string() + "' synth 70 sine 440 vol 0.5");
  run("espeak-ng -w '" + speech.string() +
      "' 'the meeting starts now and everybody can hear the speaker clearly, the second point on "
      "the list is the budget for next year and the third one is the plan for the new office'");
  run("sox '" + speech.string() + "' '" + speech_long.string() + "' repeat 12");

  auto db = open_database(dir);
  if (!db) {
    std::fprintf(stderr, "open_database failed\n");
    return 1;
  }
  std::array<std::uint8_t, kAudioKeySize> key_bytes{};
  secure_random_bytes(key_bytes);
  AudioKey key(key_bytes);
  audio::RecorderEnvironment environment;
  environment.audio = platform::system_audio_backend();
  environment.clock = steady_clock();
  environment.free_bytes = audio::available_disk_bytes;
  environment.make_scanner = platform::make_desktop_scanner;
  Commands commands{std::make_shared<AppState>(
                        dir, *db, std::make_shared<audio::Recorder>(dir, *db, key, environment), key),
                    commands::Dispatcher()};
  commands.dispatcher.manage_state(commands.state);

  const std::vector<pid_t> players = {spawn({"paplay", "--device=speakers", tone.string()}),
                                      spawn({"paplay", "--device=micfeed", speech_long.string()})};
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  commands::Reply started = commands.call("start_recording", Json{{"request", {{"source", "manual"}}}});
  if (!started.ok) {
    std::fprintf(stderr, "start_recording: %s\n", started.value.dump().c_str());
    return 1;
  }
  while (std::chrono::steady_clock::now() - wall_before < std::chrono::duration<double>(kSeconds)) {
    std::this_thread::sleep_for(500ms);
    (void)commands.call("recording_snapshot");  // as the UI polls it
  }
  const auto per_thread = thread_cpu();
  commands::Reply stopped = commands.call("stop_recording");
  const double cpu_native = process_cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double peak_mib = peak_resident_mib();
  for (pid_t pid : players) {
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (!stopped.ok) {
    std::fprintf(stderr, "stop_recording: %s\n", stopped.value.dump().c_str());
    return 1;
  }

  // The same audio through two bare encoders.
  std::map<std::string, std::vector<float>> channels;
  auto rows = list_session_chunks(**db, Uuid::parse_or_nil(stopped.value["session_id"].get<std::string>()));
  if (!rows) return 1;
  for (const ChunkRow& row : *rows) {
    auto plain = decrypt_blob(key, read_file(row.path));
    if (!plain) return 1;
    auto pcm = decode_16k(*plain);
    auto& channel = channels[row.channel];
    channel.insert(channel.end(), pcm.begin(), pcm.end());
  }
  double recorded_seconds = 0;
  for (auto& [name, pcm] : channels) recorded_seconds = std::max(recorded_seconds, pcm.size() / 16000.0);
  const double cpu_bare_before = thread_cpu_seconds();
  std::vector<unsigned char> packet(4000);
  std::size_t bytes = 0;
  for (auto& [name, pcm] : channels) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
    for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
      const int n = opus_encode_float(encoder, pcm.data() + at, 320, packet.data(),
                                      static_cast<opus_int32>(packet.size()));
      if (n > 0) bytes += static_cast<std::size_t>(n);
    }
    opus_encoder_destroy(encoder);
  }
  const double cpu_bare = thread_cpu_seconds() - cpu_bare_before;

  std::printf("recording: %.1f s wall, %.1f s of audio per channel, %zu chunks\n", wall,
              recorded_seconds, rows->size());
  std::printf("native side: %.3f CPU s, %.4f CPU s per recorded second, peak resident %.1f MiB\n",
              cpu_native, cpu_native / recorded_seconds, peak_mib);
  std::printf("two bare encoders: %.3f CPU s, %.4f CPU s per recorded second (%zu bytes)\n", cpu_bare,
              cpu_bare / recorded_seconds, bytes);
  for (const auto& [name, seconds] : per_thread) {
    std::printf("  thread %-16s %.2f CPU s\n", name.c_str(), seconds);
  }
  std::printf("ratio native / bare encoders: %.2f (goal <= 1.15); resident goal < 40 MiB\n",
              cpu_native / cpu_bare);
  std::error_code ec;
  commands.state.reset();
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace tovelin

int main() { return tovelin::bench_main(); }
