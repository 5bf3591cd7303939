// What a whole recording costs: two-channel recordings of real audio through PulseAudio (a tone
// on the speakers, speech into the microphone), the program's driven through the dispatcher
// exactly as the UI drives it, each followed by the floor recorder (floor_recorder.h) storing the
// same number of samples on each channel through the same chunk writer. Rounds alternate
// program, floor, program, floor ...; each pair gives one ratio of processor time.
//
//   program: process CPU time (every thread: captures, audio client, writer, store) from
//            start_recording to the end of stop_recording; peak resident memory after the first
//            recording (before anything else ran)
//   floor:   process CPU time from its streams' start to its writer's end
//   bare encoders: CPU time of encoding the last recording's audio (decoded back from the
//            chunks) with libopus alone, 320-sample frames, same settings
//
// Both must have stored the same number of chunks and samples on each channel, or the run fails.
//
// Needs the private PulseAudio daemon:
//   scripts/with-test-services build/bench/recording/tovelin_recording_bench [--rounds N] [--seconds S]
// The last lines are the table rows scripts/bench collects ("result" lines).
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opusfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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
#include "floor_recorder.h"

namespace tovelin {
namespace {

using namespace std::chrono_literals;


// Counts user and system time of every thread of the process, ended ones included, so the
// difference of two calls also covers threads that came and went between them.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Covers just the calling thread. The bare encoders are timed with it because they run on the main
// thread, and other threads' work must not be added to theirs.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of each thread of this process, by thread name.
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  // The kernel gives utime and stime in clock ticks: at 100 ticks a second, 250 + 50 ticks make
  // 3.0 seconds.
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one. A thread that ended after the listing gives an
    // empty line and is skipped.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string value;
    double utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, were cut off with the
    // parenthesis. Fields 14 and 15 are the user and system time.
    for (int i = 3; fields >> value; ++i) {
      if (i == 14) utime = std::stod(value);
      if (i == 15) {
        stime = std::stod(value);
        break;
      }
    }
    // Threads that share a name are added together, so an entry may stand for several threads.
    out[name] += (utime + stime) / tick;
  }
  return out;
}

// The process's peak resident set so far (VmHWM), in MiB.
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Cuts off the six characters of the label. stod skips the blanks before the number and stops
    // at the unit, so 24576 kB gives 24.0 MiB.
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 1, 2, 3, 4 gives
// 2.5. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Chunk count and sample count of each channel of a session, from its rows.
struct Stored {
  // Channel name to chunk count and sample count. The defaulted comparison needs the same channel
  // names and both figures equal; it says nothing about the audio's content.
  std::map<std::string, std::pair<std::size_t, std::int64_t>> channels;
  bool operator==(const Stored&) const = default;
  std::string describe() const {
    std::string out;
    for (const auto& [name, figures] : channels)
      out += name + " " + std::to_string(figures.first) + " chunks " +
             std::to_string(figures.second) + " samples; ";
    return out;
  }
};

// A failed query gives the same empty result as a session without chunks, so callers have to check
// that the channels they expect are there.
Stored stored_of(Db& db, const Uuid& session) {
  Stored out;
  if (auto rows = list_session_chunks(db, session)) {
    for (const ChunkRow& row : *rows) {
      // The first row of a channel creates its entry with both figures at zero; the references
      // then update the map in place.
      auto& [chunks, samples] = out.channels[row.channel];
      ++chunks;
      samples += row.sample_count;
    }
  }
  return out;
}

// Goes through the shell, so the redirections and quotes in the commands work. Zero means that the
// command ran and succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// Starts a program found on the PATH without waiting for it; the caller must end and reap it. The
// arguments are taken by value because posix_spawnp wants writable strings, which have to live
// until it returns. A failed start gives -1.
pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// A file that can't be opened reads as empty, with no error of its own.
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
  // Room for 120 ms at 48 kHz, the longest Opus packet, so a decoded packet fits in one read.
  std::vector<float> pcm(5760);
  // Runs on across reads, so the spacing of three holds where one read ends and the next begins.
  // After a read of 100 samples the next starts at phase 100, and its first kept sample is index
  // 2, phase 102.
  std::size_t phase = 0;
  for (;;) {
    const int n = op_read_float(file, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    // Zero is the end of the stream and a negative value a decoding problem; both stop here and
    // keep what was decoded so far.
    if (n <= 0) break;
    for (int i = 0; i < n; ++i, ++phase) {
      if (phase % 3 == 0) out.push_back(pcm[i]);
    }
  }
  op_free(file);
  return out;
}

// Calls commands as the page would, but as a plain function call. The callback writes into a local
// variable by reference, so a command used here must answer before invoke_handler returns; without
// an answer the caller sees a failed reply saying "no reply".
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

// The processor and wall times are differences over this one recording, while the thread figures
// are running totals that still need a starting value taken off.
struct ProgramRun {
  Uuid session_id;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::map<std::string, double> threads;
};

// Prepares the sound, runs the rounds, then times the encoders and prints the figures. Returns 1
// when a step it checks fails or the stored counts differ. The measured ratio doesn't affect the
// exit code.
int bench_main(int rounds, double seconds) {
  const auto dir = std::filesystem::temp_directory_path() / ("tovelin-bench-" + Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  const auto tone = dir / "tone.wav";
  const auto speech = dir / "speech.wav";
  const auto speech_long = dir / "speech-long.wav";
  if (run("pactl info >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "no PulseAudio daemon answers; run through scripts/with-test-services\n");
    return 1;
  }
  // Long enough for every round of both recorders.
  const int play_seconds = static_cast<int>(rounds * 2 * (seconds + 3)) + 30;
  // The players start once and must outlast every round: 3 rounds of 24 seconds give 3 * 2 * 27 +
  // 30 = 192 seconds of tone.
  run("sox -n -r 48000 -c 2 -b 16 '" + tone.string() + "' synth " + std::to_string(play_seconds) +
      " sine 440 vol 0.5");
  run("espeak-ng -w '" + speech.string() +
      "' 'the meeting starts now and everybody can hear the speaker clearly, the second point on "
      "the list is the budget for next year and the third one is the plan for the new office'");
  // sox adds this many further copies to the first. For 192 seconds that is 25 repeats, 26 copies
  // in all, which is enough if the sentence lasts about 8 seconds.
  run("sox '" + speech.string() + "' '" + speech_long.string() + "' repeat " +
      std::to_string(play_seconds / 8 + 1));

  auto db = open_database(dir);
  if (!db) {
    std::fprintf(stderr, "open_database failed\n");
    return 1;
  }
  // One random key for the whole run: the program and the floor recorder both get it, and the
  // chunks are opened with it at the end.
  std::array<std::uint8_t, kAudioKeySize> key_bytes{};
  secure_random_bytes(key_bytes);
  AudioKey key(key_bytes);
  audio::RecorderEnvironment environment;
  environment.audio = platform::system_audio_backend();
  environment.clock = steady_clock();
  environment.free_bytes = audio::available_disk_bytes;
  environment.make_scanner = [] { return platform::make_desktop_scanner(); };
  Commands commands{std::make_shared<AppState>(
                        dir, *db, std::make_shared<audio::Recorder>(dir, *db, key, environment), key),
                    commands::Dispatcher()};
  commands.dispatcher.manage_state(commands.state);

  const std::vector<pid_t> players = {spawn({"paplay", "--device=speakers", tone.string()}),
                                      spawn({"paplay", "--device=micfeed", speech_long.string()})};
  auto end_players = [&] {
    for (pid_t pid : players) {
      // A player that failed to start has pid -1, and kill with -1 would signal every process this
      // user may signal.
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  std::this_thread::sleep_for(1s);  // both players are playing

  auto record_program = [&]() -> std::optional<ProgramRun> {
    ProgramRun out;
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    commands::Reply started = commands.call("start_recording", Json{{"request", {{"source", "manual"}}}});
    if (!started.ok) {
      std::fprintf(stderr, "start_recording: %s\n", started.value.dump().c_str());
      return std::nullopt;
    }
    // The time is checked between sleeps, so a recording runs somewhat over the requested length.
    // The floor recorder is therefore given the stored sample counts, not the seconds.
    while (std::chrono::steady_clock::now() - wall_before < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_for(500ms);
      (void)commands.call("recording_snapshot");  // as the UI polls it
    }
    // Must come before the stop: /proc lists living threads, so one that ends with the recording
    // would be missing afterwards.
    out.threads = thread_cpu();
    commands::Reply stopped = commands.call("stop_recording");
    out.cpu_seconds = process_cpu_seconds() - cpu_before;
    out.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    if (!stopped.ok) {
      std::fprintf(stderr, "stop_recording: %s\n", stopped.value.dump().c_str());
      return std::nullopt;
    }
    out.session_id = Uuid::parse_or_nil(stopped.value["session_id"].get<std::string>());
    return out;
  };

  std::vector<double> ratios;
  std::vector<double> program_per_second, floor_per_second;
  double peak_mib = 0;
  std::optional<ProgramRun> last;
  std::map<std::string, double> threads_before = thread_cpu();
  for (int round = 0; round < rounds; ++round) {
    auto program = record_program();
    if (!program) {
      end_players();
      return 1;
    }
    // The peak never falls, so a later reading would also include the floor recorder's memory.
    if (round == 0) peak_mib = peak_resident_mib();
    // The program has to record first in each round, because its stored counts are the floor
    // recorder's targets.
    const Stored program_stored = stored_of(**db, program->session_id);
    const auto mic = program_stored.channels.contains("microphone")
                         ? program_stored.channels.at("microphone").second : 0;
    const auto sys = program_stored.channels.contains("system")
                         ? program_stored.channels.at("system").second : 0;
    auto floor = bench::record_floor(dir, *db, key, static_cast<std::uint64_t>(mic),
                                     static_cast<std::uint64_t>(sys));
    if (!floor) {
      std::fprintf(stderr, "floor recorder: %s\n", floor.error().text().c_str());
      end_players();
      return 1;
    }
    const Stored floor_stored = stored_of(**db, floor->session_id);
    // Two empty results compare equal, for instance when both queries failed, so the channel count
    // is checked as well.
    if (!(floor_stored == program_stored) || program_stored.channels.size() != 2) {
      std::fprintf(stderr, "the recorders stored different audio: program %s floor %s\n",
                   program_stored.describe().c_str(), floor_stored.describe().c_str());
      end_players();
      return 1;
    }
    // The channels run side by side, so the longer one gives the length: 384000 samples are 24
    // seconds. Both recorders' costs are divided by this same figure.
    const double audio_seconds = double(std::max(mic, sys)) / 16000.0;
    std::printf("round %d: %s program %.3f CPU s (%.1f s wall), floor %.3f CPU s (its loop %.3f), "
                "ratio %.3f\n",
                round + 1, program_stored.describe().c_str(), program->cpu_seconds,
                program->wall_seconds, floor->cpu_seconds, floor->loop_cpu_seconds,
                program->cpu_seconds / floor->cpu_seconds);
    std::fflush(stdout);
    ratios.push_back(program->cpu_seconds / floor->cpu_seconds);
    program_per_second.push_back(program->cpu_seconds / audio_seconds);
    floor_per_second.push_back(floor->cpu_seconds / audio_seconds);
    // Each round replaces the one before. main asks for at least one round, so this is set once
    // the loop is done.
    last = std::move(program);
  }
  end_players();

  // The last recording's audio through two bare encoders.
  std::map<std::string, std::vector<float>> channels;
  auto rows = list_session_chunks(**db, last->session_id);
  if (!rows) return 1;
  for (const ChunkRow& row : *rows) {
    auto plain = decrypt_blob(key, read_file(row.path));
    if (!plain) return 1;
    auto pcm = decode_16k(*plain);
    // Joins the chunks of a channel in the order the store lists them.
    auto& channel = channels[row.channel];
    channel.insert(channel.end(), pcm.begin(), pcm.end());
  }
  double recorded_seconds = 0;
  for (auto& [name, pcm] : channels) recorded_seconds = std::max(recorded_seconds, pcm.size() / 16000.0);
  // Started after reading, decrypting and decoding, so that just the encoding is timed.
  const double cpu_bare_before = thread_cpu_seconds();
  std::vector<unsigned char> packet(4000);
  std::size_t bytes = 0;
  for (auto& [name, pcm] : channels) {
    int error = 0;
    // An encoder carries state from frame to frame, so each channel gets its own.
    OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
    // Encodes whole 20 ms frames; a shorter rest is left out. 1000 samples make three frames and
    // leave 40.
    for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
      const int n = opus_encode_float(encoder, pcm.data() + at, 320, packet.data(),
                                      static_cast<opus_int32>(packet.size()));
      if (n > 0) bytes += static_cast<std::size_t>(n);
    }
    opus_encoder_destroy(encoder);
  }
  const double cpu_bare = thread_cpu_seconds() - cpu_bare_before;

  std::printf("program: %.4f CPU s per recorded second (median), floor %.4f, two bare encoders %.4f\n",
              median(program_per_second), median(floor_per_second), cpu_bare / recorded_seconds);
  std::printf("the last recording's threads (CPU s over %.1f s):\n", last->wall_seconds);
  for (const auto& [name, cpu] : last->threads) {
    // A thread name that wasn't there before the first round starts from zero. Linux cuts thread
    // names to 15 characters, so longer ones appear shortened.
    const double before = threads_before.contains(name) ? threads_before.at(name) : 0.0;
    if (name.starts_with("tovelin-")) std::printf("  %-28s %.3f\n", name.c_str(), cpu - before);
  }
  std::printf("result\trecording: program / floor recorder\t%.3f\t%.3f\t%.3f\t1.10\n",
              *std::min_element(ratios.begin(), ratios.end()), median(ratios),
              *std::max_element(ratios.begin(), ratios.end()));
  // The peak is measured once, so it fills the lowest, median and highest columns alike.
  std::printf("result\trecording: peak resident MiB\t%.1f\t%.1f\t%.1f\t24\n", peak_mib, peak_mib,
              peak_mib);
  std::error_code ec;
  commands.state.reset();
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace tovelin

// Reads flags in pairs with their values; an unknown pair is skipped, and a last flag without a
// value is ignored. Text that isn't a number counts as 0 and is raised to the minimum, 1 round or
// 2 seconds.
int main(int argc, char** argv) {
  int rounds = 3;
  double seconds = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(2.0, std::atof(argv[i + 1]));
  }
  return tovelin::bench_main(rounds, seconds);
}
