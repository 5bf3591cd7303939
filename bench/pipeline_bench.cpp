// The per-channel audio path against the bare encoder, on one core and the same signal.
//
//   encoder:  libopus alone on the 16 kHz mono signal, 320-sample frames
//   streams:  48 kHz stereo float packets of 10 ms -> convert_to_f32 -> downmix_resample_16k
//             -> 8-second Ogg Opus chunk streams (encode, page, end, take the bytes)
//   pipeline: the same into a ChunkWriter that seals, writes (flushed to disk) and stores every
//             chunk with its queue row in a real store under the system's temporary folder
//
// After the runs it prints each path's cost as a ratio of the encoder's and all of them as
// multiples of real time.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/chunk_writer.h"
#include "audio/opus_chunk_stream.h"
#include "audio/sample_convert.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/durable_file.h"
#include "core/session_store.h"

namespace tovelin::audio {
namespace {

constexpr std::uint32_t kCaptureRate = 48000;
constexpr std::uint16_t kCaptureChannels = 2;
// One packet is 480 frames of 2 floats, 3,840 bytes. The packet loop in signal() needs the signal
// to be a whole number of packets.
constexpr std::uint32_t kPacketFrames = 480;  // 10 ms
constexpr double kSignalSeconds = 40.0;       // five full chunks
// Counted after resampling: 8 s at 16,000 samples a second, which is 400 encoder frames of 320
// samples.
constexpr std::uint64_t kChunkSamples = 128000;

// Speech-like test signal: a few drifting partials under a syllable-rate envelope, plus noise,
// slightly different on the two channels. Bytes as a capture packet would hold them.
struct Signal {
  std::vector<std::vector<std::uint8_t>> packets;  // 48 kHz stereo float, 10 ms each
  std::vector<float> mono16k;                      // what the pipeline hands the encoder
};

// Builds the signal on the first call and hands the same object to every benchmark. The benchmarks
// fetch it before their timed loop, so building it is not measured, and the fixed seed gives the
// same samples in every run.
const Signal& signal() {
  static const Signal s = [] {
    Signal out;
    std::mt19937 gen(42);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    const auto frames = static_cast<std::size_t>(kSignalSeconds * kCaptureRate);
    std::vector<float> interleaved(frames * kCaptureChannels);
    for (std::size_t n = 0; n < frames; ++n) {
      const double t = static_cast<double>(n) / kCaptureRate;
      // The envelope swings between 0 and 1 four times a second; the pitch below drifts between
      // 110 and 170 Hz.
      const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
      const double pitch = 140.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.3 * t);
      double v = 0;
      // Six harmonics, each weaker in proportion to its number: the third has a third of the
      // strength of the first.
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
      const auto sample = static_cast<float>(0.2 * envelope * v);
      interleaved[2 * n] = sample + noise(gen);
      interleaved[2 * n + 1] = 0.9f * sample + noise(gen);
    }
    const std::size_t packet_floats = std::size_t{kPacketFrames} * kCaptureChannels;
    // 40 s are 1,920,000 frames or 3,840,000 floats, exactly 4,000 packets of 960 floats. The copy
    // takes a full packet each time, so a signal length that is not a multiple of a packet would
    // read past the end.
    for (std::size_t at = 0; at < interleaved.size(); at += packet_floats) {
      std::vector<std::uint8_t> bytes(packet_floats * sizeof(float));
      std::memcpy(bytes.data(), interleaved.data() + at, bytes.size());
      out.packets.push_back(std::move(bytes));
    }
    // One resampler takes all packets in order, as in the timed paths, so the bare encoder is
    // measured on the output of the same conversion.
    CaptureResampler resampler(kCaptureRate, kCaptureChannels);
    for (const auto& packet : out.packets) {
      auto floats = *convert_to_f32(packet, kPacketFrames, {kCaptureRate, kCaptureChannels, 32, true});
      auto mono = downmix_resample_16k(resampler, floats);
      out.mono16k.insert(out.mono16k.end(), mono.begin(), mono.end());
    }
    return out;
  }();
  return s;
}

// kIsRate divides the total seconds of audio by the measured time, which is wall time here because
// the benchmarks use UseRealTime. An iteration that handles 40 s of audio in 0.1 s shows as 400.
void set_rate_counters(benchmark::State& state, double audio_seconds) {
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_ChannelToStreams(benchmark::State& state) {
  const Signal& s = signal();
  const CaptureFormat format{kCaptureRate, kCaptureChannels, 32, true};
  std::size_t bytes_out = 0;
  for (auto _ : state) {
    // The resampler and the stream are new in each iteration, so all iterations do the same work
    // from the same starting state.
    CaptureResampler resampler(kCaptureRate, kCaptureChannels);
    auto stream = create_opus_stream(1);
    if (!stream) state.SkipWithError("stream");
    std::uint32_t sequence = 0;
    for (const auto& packet : s.packets) {
      auto floats = convert_to_f32(packet, kPacketFrames, format);
      auto mono = downmix_resample_16k(resampler, *floats);
      std::span<const float> rest(mono);
      while (!rest.empty()) {
        // A packet's samples may cross the end of a chunk, so they are split there. With 100
        // samples of room and 160 at hand, the first 100 fill and close this stream and the other
        // 60 open the next.
        const std::size_t room = kChunkSamples - stream->samples_in();
        const std::size_t take = std::min(room, rest.size());
        if (!push_samples(*stream, rest.first(take))) state.SkipWithError("encode");
        rest = rest.subspan(take);
        // The stream has to be ended before its bytes are taken, so that the last page is among
        // them.
        if (stream->samples_in() == kChunkSamples) {
          if (!end_opus_stream(*stream)) state.SkipWithError("end");
          bytes_out += stream->take_bytes().size();
          // The first stream was created with 1; the increment comes before the addition, so the
          // following ones get 2, 3 and so on.
          stream = create_opus_stream(++sequence + 1);
        }
      }
    }
    // When the signal ends exactly on a chunk boundary, the stream just opened is empty and is
    // left out; otherwise the shorter rest is closed as a last chunk.
    if (stream->samples_in() > 0 && end_opus_stream(*stream)) bytes_out += stream->take_bytes().size();
    benchmark::DoNotOptimize(bytes_out);
  }
  set_rate_counters(state, kSignalSeconds);
}

// The baseline the other two are compared with: the finished 16 kHz samples go straight to
// libopus, without conversion, Ogg pages or chunks. The comparison holds only while the sample
// rate, application mode and bitrate set here match what the chunk streams use.
void BM_BareEncoder(benchmark::State& state) {
  const Signal& s = signal();
  std::vector<unsigned char> packet(kMaxPacketBytes);
  std::size_t bytes_out = 0;
  for (auto _ : state) {
    int err = 0;
    // Created in each iteration, so the encoder starts without memory of the previous one;
    // creating and destroying it is part of the measured time.
    OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(24000));
    // Only whole frames are encoded; a rest shorter than one frame is dropped.
    for (std::size_t at = 0; at + kFrameSamples <= s.mono16k.size(); at += kFrameSamples) {
      const int n = opus_encode_float(encoder, s.mono16k.data() + at, kFrameSamples, packet.data(),
                                      static_cast<opus_int32>(packet.size()));
      bytes_out += static_cast<std::size_t>(n);
    }
    opus_encoder_destroy(encoder);
    benchmark::DoNotOptimize(bytes_out);
  }
  set_rate_counters(state, kSignalSeconds);
}

// A data folder with a migrated store, removed when the run ends.
struct BenchStore {
  BenchStore() : dir(std::filesystem::temp_directory_path() / ("tovelin-bench-" + Uuid::new_v4().to_string())) {
    // The folder has to exist before the database is opened in it.
    std::filesystem::create_directories(dir);
    db = *open_database(dir);
  }
  ~BenchStore() {
    // The database reference is released before its folder is deleted. The error code overload
    // keeps a failed deletion from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::shared_ptr<Db> db;
};

AudioKey bench_key() {
  std::array<std::uint8_t, kAudioKeySize> bytes{};
  secure_random_bytes(bytes);
  return AudioKey(bytes);
}

// The full path of one channel. Beyond BM_ChannelToStreams it includes sealing, the flushed file
// write and the database rows, so its wall time also depends on the disk.
void BM_ChannelPipeline(benchmark::State& state) {
  const Signal& s = signal();
  const CaptureFormat format{kCaptureRate, kCaptureChannels, 32, true};
  BenchStore bench;
  // Declared after bench and so destroyed before it: the store is gone by the time the folder is
  // removed.
  const ChunkStore store{bench.dir, bench_key(), bench.db, {}};
  std::uint32_t chunks = 0;
  for (auto _ : state) {
    // Each iteration records into a session of its own, so its chunks cannot collide with those of
    // the iteration before. Creating the session row happens once per recording and not per chunk,
    // so the clock is stopped for it.
    state.PauseTiming();
    const Uuid session = Uuid::new_v4();
    if (!insert_session(*bench.db, NewSession{.id = session,
                                              .server_meeting_id = std::nullopt,
                                              .title = "bench",
                                              .source = "manual",
                                              .entity_id = std::nullopt,
                                              .started_monotonic_ns = 0,
                                              .started_wall_time = now_rfc3339()})) {
      state.SkipWithError("session");
      break;
    }
    state.ResumeTiming();
    CaptureResampler resampler(kCaptureRate, kCaptureChannels);
    auto writer = create_chunk_writer(session, AudioChannel::kMicrophone, 0);
    for (const auto& packet : s.packets) {
      auto floats = convert_to_f32(packet, kPacketFrames, format);
      auto mono = downmix_resample_16k(resampler, *floats);
      // One call can close no chunk, one or several; the result lists those it closed. Most
      // packets close none, because a chunk spans about 800 of them.
      auto closed = append_samples(*writer, mono, store);
      if (!closed) state.SkipWithError("append");
      chunks += static_cast<std::uint32_t>(closed->size());
    }
    // Closes the chunk that is still open. The outer result tells whether this worked, the inner
    // one whether there was anything to close, and only a chunk that was really closed is counted.
    auto last = force_chunk_boundary(*writer, store);
    if (last && last->has_value()) ++chunks;
  }
  benchmark::DoNotOptimize(chunks);
  set_rate_counters(state, kSignalSeconds);
}

// Seven repetitions give the summary a fastest run and main a set of ratios. UseRealTime sizes the
// runs by wall time, which matters for the pipeline: it waits for the disk, and processor time
// alone would not show that.
BENCHMARK(BM_BareEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(7);
BENCHMARK(BM_ChannelToStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(7);
BENCHMARK(BM_ChannelPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(7);

// Keeps each benchmark's fastest repetition (wall time per iteration) for the summary: on a
// shared machine the fastest is the one least disturbed by other work.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // The library also reports aggregates such as the mean and the median; only real repetitions
      // that ran without error may enter the minimum and the list.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        // The library's times are sums over all iterations of a repetition, so they are divided to
        // get seconds per iteration, that is per 40 s of audio.
        const double n = static_cast<double>(run.iterations);
        keep_min(seconds_, run.run_name.function_name, run.real_accumulated_time / n);
        keep_min(cpu_seconds_, run.run_name.function_name, run.cpu_accumulated_time / n);
        // Order matters here: main pairs the i-th pipeline value with the i-th encoder value.
        all_cpu_seconds_[run.run_name.function_name].push_back(run.cpu_accumulated_time / n);
      }
    }
    // The normal console table is still printed; this class only listens in.
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a benchmark that has no result, for example because a filter left it out; main
  // tests for that before it divides.
  double seconds(const std::string& name) const { return find(seconds_, name); }
  double cpu_seconds(const std::string& name) const { return find(cpu_seconds_, name); }
  // Processor time of every repetition, in the order they ran.
  std::vector<double> all_cpu_seconds(const std::string& name) const {
    auto it = all_cpu_seconds_.find(name);
    return it == all_cpu_seconds_.end() ? std::vector<double>{} : it->second;
  }

 private:
  static void keep_min(std::map<std::string, double>& m, const std::string& name, double t) {
    // emplace leaves an existing entry alone, so the first time is stored as it is and later ones
    // replace it only if they are smaller.
    auto [it, fresh] = m.emplace(name, t);
    if (!fresh && t < it->second) it->second = t;
  }
  static double find(const std::map<std::string, double>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> seconds_;
  std::map<std::string, std::vector<double>> all_cpu_seconds_;
  std::map<std::string, double> cpu_seconds_;
};

double thread_cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The steps of closing a chunk above the encoder, each timed alone on real chunk streams of the
// signal, as the writer runs them: hash and seal; write under the temporary name, flush, move
// into place and flush the folder; the chunk row with its queue row. Per 8-second chunk.
struct WriterSteps {
  // Sums over all measured chunks in seconds; main divides them by the number of chunks.
  double seal_cpu = 0, seal_wall = 0;
  double file_cpu = 0, file_wall = 0;
  double rows_cpu = 0, rows_wall = 0;
  int chunks = 0;
};

// Encodes the chunk streams first, outside the clocks, then takes the three closing steps one at a
// time on them. Processor and wall time are kept apart because the file step mostly waits.
WriterSteps measure_writer_steps() {
  const Signal& s = signal();
  std::vector<std::vector<std::uint8_t>> streams;
  {
    auto stream = create_opus_stream(1);
    // Only full chunks are taken, so that each sample stands for exactly 8 s of audio; a shorter
    // rest is left out.
    for (std::size_t at = 0; at + kChunkSamples <= s.mono16k.size(); at += kChunkSamples) {
      (void)push_samples(*stream, std::span(s.mono16k).subspan(at, kChunkSamples));
      (void)end_opus_stream(*stream);
      streams.push_back(stream->take_bytes());
      stream = create_opus_stream(static_cast<std::uint32_t>(streams.size()) + 1);
    }
  }
  BenchStore bench;
  const AudioKey key = bench_key();
  const Uuid session = Uuid::new_v4();
  WriterSteps out;
  if (!insert_session(*bench.db, NewSession{.id = session,
                                            .server_meeting_id = std::nullopt,
                                            .title = "bench",
                                            .source = "manual",
                                            .entity_id = std::nullopt,
                                            .started_monotonic_ns = 0,
                                            .started_wall_time = now_rfc3339()})) {
    // No chunk has been counted yet, so main prints no table for the steps.
    return out;
  }
  // Runs on through all rounds: the same streams are stored again, and each copy needs its own
  // file path and its own place in the session.
  std::uint32_t sequence = 0;
  // With five streams, four rounds make 20 chunks to average over.
  for (int round = 0; round < 4; ++round) {
    for (const auto& plain : streams) {
      double c = thread_cpu_now(), w = wall_now();
      // The hash is taken over the plain bytes, before sealing, and the row below also records the
      // plain size, not the sealed one.
      std::string sha256 = sha256_hex(plain);
      auto sealed = encrypt_blob(key, plain);
      out.seal_cpu += thread_cpu_now() - c;
      out.seal_wall += wall_now() - w;
      if (!sealed) return out;

      const auto path = chunk_file_path(bench.dir, session, AudioChannel::kMicrophone, sequence);
      (void)create_private_dirs(path.parent_path(), "create chunk folder");
      // Both clocks restart here, so creating the folder does not count as part of the file step.
      c = thread_cpu_now(), w = wall_now();
      if (!write_file_durably(path, *sealed)) return out;
      out.file_cpu += thread_cpu_now() - c;
      out.file_wall += wall_now() - w;

      // Chunks follow each other without gaps: number 3 starts at 24,000,000,000 ns. The row is
      // filled in before the clocks restart, so only the database call is timed.
      NewChunk row{.id = Uuid::new_v4(),
                   .session_id = session,
                   .start_monotonic_ns = static_cast<std::int64_t>(sequence) * 8'000'000'000,
                   .sample_count = static_cast<std::int64_t>(kChunkSamples),
                   .size_bytes = static_cast<std::int64_t>(plain.size()),
                   .path = path.string(),
                   .sha256 = sha256,
                   .sequence = sequence,
                   .duration_ms = 8000,
                   .channel = "microphone"};
      c = thread_cpu_now(), w = wall_now();
      if (!insert_chunk_and_enqueue(*bench.db, row)) return out;
      out.rows_cpu += thread_cpu_now() - c;
      out.rows_wall += wall_now() - w;
      ++sequence;
      ++out.chunks;
    }
  }
  return out;
}

// Works on a copy, so the caller's order survives the sort. For an even count it takes the mean of
// the two middle values: 1, 2, 3, 4 give 2.5.
double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace
}  // namespace tovelin::audio

int main(int argc, char** argv) {
  // Repetitions of the three benchmarks interleave, so a burst of load elsewhere hits all alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Goes in right after the program name. Only a pointer to the text is stored, so the string has
  // to live as long as the arguments are used.
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  // Initialize removes the options it knows and lowers count; whatever is left besides the program
  // name is unknown and ends the run.
  benchmark::Initialize(&count, args.data());
  argc = count;
  argv = args.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tovelin::audio::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double encoder = reporter.seconds("BM_BareEncoder");
  const double encoder_cpu = reporter.cpu_seconds("BM_BareEncoder");
  // The encoder's times are the divisors below, so without them, as when a filter skips that
  // benchmark, the whole summary is left out.
  if (encoder > 0 && encoder_cpu > 0) {
    const double audio = tovelin::audio::kSignalSeconds;
    std::printf("\nper channel, %.0f s of 48 kHz stereo audio, one core, fastest repetition\n"
                "(wall: elapsed time, flushes to disk included; cpu: this thread's processor time)\n",
                audio);
    std::printf("  %-34s wall %6.1fx real time            cpu %6.1fx real time\n", "bare encoder",
                audio / encoder, audio / encoder_cpu);
    const struct {
      const char* name;
      const char* label;
    } paths[] = {{"BM_ChannelToStreams", "convert, resample, encode, page"},
                 {"BM_ChannelPipeline", "... and seal, write, flush, store"}};
    for (const auto& path : paths) {
      const double wall = reporter.seconds(path.name);
      const double cpu = reporter.cpu_seconds(path.name);
      if (wall <= 0 || cpu <= 0) continue;
      // For 40 s of audio, an encoder time of 0.20 s is 200x real time; a path that takes 0.25 s
      // is 160x and shows +25.0%.
      std::printf("  %-34s wall %6.1fx real time, %+6.1f%%   cpu %6.1fx real time, %+6.1f%%\n",
                  path.label, audio / wall, (wall / encoder - 1.0) * 100.0, audio / cpu,
                  (cpu / encoder_cpu - 1.0) * 100.0);
    }
    std::printf("  (percentages: cost beyond the bare encoder's)\n");
  }

  // The writer's share: each step of closing a chunk, per 8 s of one channel's audio, against
  // the pipeline's processor time for the same audio.
  const double pipeline_cpu = reporter.cpu_seconds("BM_ChannelPipeline");
  const auto steps = tovelin::audio::measure_writer_steps();
  if (steps.chunks > 0 && pipeline_cpu > 0) {
    // pipeline_cpu covers one iteration of 40 s, so one 8-second chunk is a fifth of it: 0.5 s per
    // iteration is 100 ms per chunk.
    const double per_chunk = pipeline_cpu * 8.0 / tovelin::audio::kSignalSeconds;
    const double n = steps.chunks;
    std::printf("\nclosing one 8-second chunk (%d chunks), against the pipeline's %.2f ms of processor "
                "time per chunk:\n", steps.chunks, per_chunk * 1e3);
    const struct {
      const char* label;
      double cpu, wall;
    } rows[] = {{"hash and seal", steps.seal_cpu, steps.seal_wall},
                {"file write, flush, move", steps.file_cpu, steps.file_wall},
                {"chunk and queue rows", steps.rows_cpu, steps.rows_wall}};
    for (const auto& row : rows) {
      std::printf("  %-26s cpu %7.3f ms (%5.2f%%)   wall %7.3f ms\n", row.label, row.cpu / n * 1e3,
                  row.cpu / n / per_chunk * 100.0, row.wall / n * 1e3);
    }
    for (const auto& row : rows) {
      const double share = row.cpu / n / per_chunk;
      // There is one averaged figure per step and no spread, so it fills all three columns, which
      // hold the lowest, median and highest value in the other result lines.
      std::printf("result\tpipeline share: %s (processor time)\t%.4f\t%.4f\t%.4f\t-\n", row.label,
                  share, share, share);
    }
  }
  // Repetitions interleave, so the i-th of each ran under about the same load.
  const auto pipeline_runs = reporter.all_cpu_seconds("BM_ChannelPipeline");
  const auto encoder_runs = reporter.all_cpu_seconds("BM_BareEncoder");
  std::vector<double> ratios;
  // Stops at the shorter list, since a repetition that failed is missing from its list.
  for (std::size_t i = 0; i < std::min(pipeline_runs.size(), encoder_runs.size()); ++i) {
    if (encoder_runs[i] > 0) ratios.push_back(pipeline_runs[i] / encoder_runs[i]);
  }
  // The smallest and largest element are dereferenced below, which needs at least one ratio.
  if (!ratios.empty()) {
    std::printf("result\tpipeline per channel / bare libopus (processor time)\t%.3f\t%.3f\t%.3f\t1.08\n",
                *std::min_element(ratios.begin(), ratios.end()), tovelin::audio::median_of(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  return 0;
}
