// Recordings driven through the dispatcher against the private PulseAudio daemon of the test
// services: real captures of the "mic" source and the "speakers" sink's monitor, the real chunk
// writer and store. What is checked is what the next steps (upload, playback) rely on: every
// chunk decrypts, matches its hash and decodes to what was played, on one timeline.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio/chunk_writer.h"
#include "audio/ogg_oracle.h"
#include "commands/recording_driver.h"
#include "core/session_store.h"
#include "support/capture_log.h"
#include "support/pulse_env.h"
#include "support/write_lock_elsewhere.h"

namespace tovelin::commands {
namespace {

using namespace std::chrono_literals;
using testing::recording_threads_gone;
using testing::ChildProcess;
using testing::run_command;

constexpr auto kGenerous = 60s;
constexpr double kRate48 = 48000.0;

template <class P>
bool wait_until(P predicate, std::chrono::milliseconds bound = kGenerous) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One channel's decoded audio at 48 kHz, every chunk placed at its own timeline offset.
struct ChannelAudio {
  std::vector<float> samples;
  std::int64_t stored_samples = 0;  // sum of the rows' sample_count (16 kHz)
  int chunks = 0;
};

class RecordingOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reason = testing::pulse_unavailable_reason();
    ASSERT_TRUE(reason.empty()) << reason;
    driver_ = std::make_unique<testing::RecordingDriver>();
  }

  Json snapshot() { return driver_->call("recording_snapshot").value; }

  // Checks every chunk of the session and assembles the two channels.
  std::map<std::string, ChannelAudio> verify_and_decode(const std::string& session_id) {
    std::map<std::string, ChannelAudio> out;
    auto rows = list_session_chunks(driver_->db(), Uuid::parse_or_nil(session_id));
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const ChunkRow& row : *rows) {
      SCOPED_TRACE(row.path);
      const auto sealed = read_file(row.path);
      EXPECT_EQ(sealed.size(), static_cast<std::size_t>(row.size_bytes) + 28);
      auto plain = decrypt_blob(driver_->key(), sealed);
      EXPECT_TRUE(plain.has_value());
      if (!plain) continue;
      EXPECT_EQ(audio::sha256_hex(*plain), row.sha256);
      EXPECT_EQ(plain->size(), static_cast<std::size_t>(row.size_bytes));
      auto decoded = testing::decode_opus(*plain);
      EXPECT_TRUE(decoded.opened);
      EXPECT_FALSE(decoded.read_error);
      EXPECT_EQ(decoded.pcm_total, row.sample_count * 3);
      ChannelAudio& channel = out[row.channel];
      channel.stored_samples += row.sample_count;
      ++channel.chunks;
      const auto offset = static_cast<std::size_t>(row.start_monotonic_ns * 48 / 1'000'000);
      if (channel.samples.size() < offset + decoded.samples.size()) {
        channel.samples.resize(offset + decoded.samples.size());
      }
      std::copy(decoded.samples.begin(), decoded.samples.end(), channel.samples.begin() + offset);
    }
    return out;
  }

  std::unique_ptr<testing::RecordingDriver> driver_;
  testing::TempDir sounds_;
};

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / samples.size());
}

// The share of a window's power that lies at one frequency (1 for a pure tone of it, whatever
// its phase), over [begin, end) of 48 kHz audio.
double tone_share(std::span<const float> audio, double hz) {
  double re = 0, im = 0, power = 0;
  const double w = 2 * 3.14159265358979323846 * hz / kRate48;
  for (std::size_t n = 0; n < audio.size(); ++n) {
    re += audio[n] * std::cos(w * double(n));
    im -= audio[n] * std::sin(w * double(n));
    power += double(audio[n]) * audio[n];
  }
  if (power <= 1e-9) return 0.0;
  const double amplitude = 2.0 * std::sqrt(re * re + im * im) / double(audio.size());
  return (amplitude * amplitude / 2.0) / (power / double(audio.size()));
}

// The largest tone share in any 100 ms window.
double best_tone(const std::vector<float>& audio, double hz) {
  double best = 0;
  for (std::size_t at = 0; at + 4800 <= audio.size(); at += 2400) {
    best = std::max(best, tone_share(std::span(audio).subspan(at, 4800), hz));
  }
  return best;
}

// `count` short loud bursts (1000 Hz, 0.25 s, 2.5 s apart) as a WAV file in `dir`.
std::filesystem::path write_bursts(const std::filesystem::path& dir, int count) {
  const auto one = dir / "one.wav";
  const auto bursts = dir / "bursts.wav";
  run_command("sox -n -r 48000 -c 2 -b 16 '" + one.string() +
              "' synth 0.25 sine 1000 vol 0.6 pad 1.5 0.75");
  run_command("sox '" + one.string() + "' '" + bursts.string() + "' repeat " +
              std::to_string(count - 1));
  return bursts;
}

// A sink "both" that plays into the sinks named (comma-separated) at once; unloaded when it goes.
// Its rates are never adjusted: on a loaded machine the module's adjustments stretch what one
// sink plays against the other (a bare recorder of the two sinks sees it too).
struct CombinedSink {
  explicit CombinedSink(const std::string& slaves) {
    auto loaded = run_command("pactl load-module module-combine-sink sink_name=both adjust_time=0 slaves=" + slaves);
    if (loaded.exit_code == 0) module = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  }
  ~CombinedSink() {
    if (!module.empty()) run_command("pactl unload-module " + module);
  }
  std::string module;
};

// Onsets: the first sample above half the burst's level after a quiet stretch (of more than
// `quiet_seconds`), in seconds.
std::vector<double> onsets(const std::vector<float>& audio, double from = 0,
                           double quiet_seconds = 0.5) {
  std::vector<double> at;
  std::size_t quiet = 0;
  const auto quiet_samples = static_cast<std::size_t>(quiet_seconds * kRate48);
  for (auto i = static_cast<std::size_t>(from * kRate48); i < audio.size(); ++i) {
    if (std::fabs(audio[i]) > 0.3f) {
      if (quiet > quiet_samples) at.push_back(double(i) / kRate48);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return at;
}

// Bursts played into both channels at once, from `from` on: each found in both lies at the
// same place of the timeline (within `within` seconds), and the places of all of them differ
// between the channels by the same amount (within `spread` seconds: nothing moved one channel
// against the other in between). How many were found in both.
int matched_bursts(std::map<std::string, ChannelAudio>& channels, double from = 0,
                   double within = 0.020, double spread = 0.020) {
  const auto mic = onsets(channels["microphone"].samples, from);
  const auto system = onsets(channels["system"].samples, from);
  std::vector<double> offsets;
  for (double m : mic) {
    for (double s : system) {
      if (std::fabs(m - s) < 0.5) {
        offsets.push_back(m - s);
        EXPECT_LE(std::fabs(m - s), within) << "burst at " << m << " s against " << s << " s";
      }
    }
  }
  EXPECT_GE(offsets.size(), 1u) << "microphone onsets " << mic.size() << ", system " << system.size();
  if (!offsets.empty()) {
    const auto [low, high] = std::ranges::minmax(offsets);
    std::cout << "[ measured ] " << offsets.size() << " bursts on both channels, microphone minus "
              << "system from " << low * 1000 << " ms to " << high * 1000 << " ms\n";
    EXPECT_LE(high - low, spread) << "the channels' offset went from " << low << " s to " << high << " s";
  }
  return static_cast<int>(offsets.size());
}

TEST_F(RecordingOnPulse, ARecordingStoresBothChannelsAsTheyWerePlayed) {
  const auto tone = sounds_.path() / "tone.wav";
  testing::write_tone(tone, 30, 440, 0.5);
  const auto speech = sounds_.path() / "speech.wav";
  ASSERT_EQ(run_command("espeak-ng -w '" + speech.string() +
                        "' 'the meeting starts now, and everybody can hear the speaker clearly. "
                        "the second point on the list is the budget for next year'")
                .exit_code,
            0);
  ChildProcess speakers({"paplay", "--device=speakers", tone.string()});
  ChildProcess microphone({"paplay", "--device=micfeed", speech.string()});

  commands::Reply started = driver_->start({{"source", "manual"}, {"title", "Pulse"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  // The first chunk of each channel closes after 8 s of timeline.
  ASSERT_TRUE(wait_until([&] { return snapshot()["chunks_written"].get<int>() >= 2; }))
      << snapshot().dump();
  Json live = snapshot();
  EXPECT_GT(live["system_level"].get<double>(), 0.1) << live.dump();
  EXPECT_EQ(live["system_audio_fell_back"], false);
  commands::Reply stopped = driver_->call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_GE(stopped.value["chunk_count"].get<int>(), 4) << "a full and a last chunk per channel";
  EXPECT_TRUE(recording_threads_gone());

  auto channels = verify_and_decode(id);
  ASSERT_EQ(channels.size(), 2u);
  const ChannelAudio& system = channels["system"];
  const ChannelAudio& mic = channels["microphone"];
  EXPECT_GE(system.chunks, 2);
  EXPECT_GE(mic.chunks, 2);
  // The tone plays on the speakers only, the speech into the microphone only.
  EXPECT_GT(best_tone(system.samples, 440), 0.9);
  EXPECT_LT(best_tone(mic.samples, 440), 0.3);
  double loudest_speech = 0;
  for (std::size_t at = 0; at + 4800 <= mic.samples.size(); at += 4800) {
    loudest_speech = std::max(loudest_speech, rms(std::span(mic.samples).subspan(at, 4800)));
  }
  EXPECT_GT(loudest_speech, 0.02);
  // Both timelines end at the stop: their lengths agree within one encoder frame.
  EXPECT_NEAR(double(system.stored_samples), double(mic.stored_samples), 320);
}

// One stream played into both sinks at once, with four short bursts (onsets at 1.5, 4, 6.5 and
// 9 s), lies at one place on both channels, and both end at the same sample; also when the whole
// program is not scheduled for half a second between two bursts (a stall of the machine), what
// each channel's audio system lost or still had on its way.
TEST_F(RecordingOnPulse, TheTwoChannelsShareOneTimeline) {
  CombinedSink both("speakers,micfeed");
  ASSERT_FALSE(both.module.empty());
  const auto bursts = write_bursts(sounds_.path(), 4);
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "the program stalls" : "played through");
    testing::CaptureLog log;
    commands::Reply started = driver_->start({{"source", "manual"}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    const std::string id = started.value.get<std::string>();
    ASSERT_TRUE(wait_until([&] { return log.count("capture_started") >= 2; }));
    if (stall) {
      // Between the first burst and the second, while the player goes on.
      const std::string self = std::to_string(::getpid());
      ASSERT_EQ(run_command("(sleep 2.6; kill -STOP " + self + "; sleep 0.5; kill -CONT " + self +
                            ") >/dev/null 2>&1 &")
                    .exit_code,
                0);
    }
    // Plays to the end.
    ASSERT_EQ(run_command("paplay --device=both '" + bursts.string() + "'").exit_code, 0);
    ASSERT_TRUE(driver_->call("stop_recording").ok);

    auto channels = verify_and_decode(id);
    ASSERT_EQ(channels.size(), 2u);
    // A channel's first audio is placed by the age the server gives it; on a loaded machine that
    // place can trail by some tens of milliseconds. What must not happen is that one channel
    // moves against the other during the recording (a lost or late stretch taken for silence).
    EXPECT_GE(matched_bursts(channels, 0, 0.100), stall ? 3 : 2);
    EXPECT_NEAR(double(channels["system"].stored_samples),
                double(channels["microphone"].stored_samples), 320);
  }
}

TEST_F(RecordingOnPulse, APauseLeavesNoAudioOfThePausedSpan) {
  const auto low = sounds_.path() / "low.wav";
  const auto high = sounds_.path() / "high.wav";
  testing::write_tone(low, 60, 440, 0.5);
  testing::write_tone(high, 60, 1000, 0.5);
  auto before = std::make_unique<ChildProcess>(std::vector<std::string>{"paplay", "--device=speakers", low.string()});

  commands::Reply started = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  ASSERT_TRUE(wait_until([&] { return snapshot()["system_level"].get<double>() > 0.1; }));
  ASSERT_TRUE(driver_->call("pause_recording").ok);
  before.reset();
  {
    // Only while paused does the other tone play.
    ChildProcess during({"paplay", "--device=speakers", high.string()});
    ASSERT_TRUE(wait_until([] {
      return run_command("pactl list short sink-inputs | grep -c .").output.starts_with("1");
    }));
    const auto paused_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - paused_from > 2s; }));
    EXPECT_EQ(snapshot()["system_level"], 0.0) << "a paused capture shows no level";
  }
  ChildProcess after({"paplay", "--device=speakers", low.string()});
  ASSERT_TRUE(driver_->call("resume_recording").ok);
  ASSERT_TRUE(wait_until([&] { return snapshot()["system_level"].get<double>() > 0.1; }));
  const std::uint64_t resumed_at = snapshot()["elapsed_seconds"].get<std::uint64_t>();
  ASSERT_TRUE(wait_until(
      [&] { return snapshot()["elapsed_seconds"].get<std::uint64_t>() >= resumed_at + 2; }));
  commands::Reply stopped = driver_->call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();

  auto channels = verify_and_decode(id);
  const ChannelAudio& system = channels["system"];
  EXPECT_GT(best_tone(system.samples, 440), 0.9);
  EXPECT_LT(best_tone(system.samples, 1000), 0.3) << "audio of the paused span was stored";
  // The timeline holds the active time only (the pause of at least 2 s is cut out).
  const double active = stopped.value["duration_seconds"].get<double>();
  EXPECT_LT(double(system.stored_samples) / 16000.0, active + 1.0);
}

TEST_F(RecordingOnPulse, RefusalsAndRollBacksThroughTheDispatcher) {
  auto code = [](const commands::Reply& r) { return r.value["code"].get<std::string>(); };
  EXPECT_EQ(code(driver_->call("stop_recording")), "not_recording");
  EXPECT_EQ(code(driver_->call("discard_recording")), "not_recording");
  driver_->set_free_bytes(2147483647u);
  commands::Reply full = driver_->start({{"source", "manual"}});
  EXPECT_EQ(full.value, Json({{"code", "disk_full"}, {"hint", "2147483647"}}));
  driver_->set_free_bytes(std::nullopt);

  // A microphone that cannot be opened: nothing of the attempt stays.
  const char* server = std::getenv("PULSE_SERVER");
  const std::string saved = server != nullptr ? server : "";
  setenv("PULSE_SERVER", ("unix:" + (sounds_.path() / "nobody-here").string()).c_str(), 1);
  commands::Reply refused = driver_->start({{"source", "manual"}});
  setenv("PULSE_SERVER", saved.c_str(), 1);
  EXPECT_EQ(code(refused), "audio_unavailable");
  EXPECT_TRUE(recording_threads_gone());
  auto sessions = driver_->db().with([](Conn& c) {
    return c.query_one("SELECT COUNT(*) FROM local_recording_sessions", {},
                       [](const Row& r) { return r.integer(0); });
  });
  EXPECT_EQ(**sessions, 0);
  const auto recordings = driver_->data_dir() / "recordings";
  if (std::filesystem::exists(recordings)) {
    EXPECT_TRUE(std::filesystem::is_empty(recordings));
  }

  commands::Reply started = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(code(driver_->start({{"source", "manual"}})), "already_recording");
  ASSERT_TRUE(driver_->recorder().state().transition(audio::RecorderState::kFinalizing).has_value());
  EXPECT_EQ(driver_->call("pause_recording").value,
            Json({{"code", "invalid_state"}, {"hint", "finalizing -> paused"}}));
  // Back to a state the commands accept: finalized, then idle, then a real discard.
  driver_->recorder().state().set_idle();
  ASSERT_TRUE(driver_->recorder().state().transition(audio::RecorderState::kPreparing).has_value());
  ASSERT_TRUE(driver_->recorder().state().transition(audio::RecorderState::kRecording).has_value());
  commands::Reply discarded = driver_->call("discard_recording");
  ASSERT_TRUE(discarded.ok) << discarded.value.dump();
  EXPECT_EQ(discarded.value["chunk_count"], 0);
  EXPECT_TRUE(recording_threads_gone());
  auto left = driver_->db().with([](Conn& c) {
    return c.query_one(
        "SELECT (SELECT COUNT(*) FROM local_recording_sessions) + "
        "(SELECT COUNT(*) FROM local_audio_chunks) + (SELECT COUNT(*) FROM upload_queue)",
        {}, [](const Row& r) { return r.integer(0); });
  });
  EXPECT_EQ(**left, 0);
  EXPECT_FALSE(std::filesystem::exists(recordings / started.value.get<std::string>()));
}


// The first loud sample of a channel at or after `from` seconds; its place in seconds.
std::optional<double> first_loud_after(const std::vector<float>& audio, double from) {
  for (auto i = static_cast<std::size_t>(std::max(from, 0.0) * kRate48); i < audio.size(); ++i) {
    if (std::fabs(audio[i]) > 0.3f) return double(i) / kRate48;
  }
  return std::nullopt;
}

void print_measure(const std::string& what, std::optional<double> seconds) {
  std::cout << "[ measured ] " << what << ": "
            << (seconds ? std::to_string(static_cast<int>(*seconds * 1000)) + " ms" : "never") << "\n";
}

// The module that made a device, found by one of its arguments ("source_name=mic").
std::string module_with(const std::string& argument) {
  auto out = run_command("pactl list short modules | awk '/" + argument + "[ \\t]/ {print $1}'");
  return out.output.substr(0, out.output.find('\n'));
}

// A chunk's rows per channel follow each other on the timeline without a gap or an overlap.
void expect_contiguous(Db& db, const std::string& session_id) {
  auto rows = list_session_chunks(db, Uuid::parse_or_nil(session_id));
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, std::int64_t> next_ns;
  for (const ChunkRow& row : *rows) {
    auto [at, first] = next_ns.try_emplace(row.channel, 0);
    EXPECT_NEAR(double(row.start_monotonic_ns), double(at->second), 1e6)
        << row.channel << " chunk " << row.sequence;
    at->second = row.start_monotonic_ns + row.sample_count * 62'500;
  }
}

// Tests that unload devices and kill the sound server: a daemon of their own (its devices as the
// shared one's), which PULSE_SERVER names from before the driver starts until the test ends.
class RecordingOnItsOwnDaemon : public RecordingOnPulse {
 protected:
  // Records from a pipe source as the microphone, fed every `every` (see its test).
  void feed_pipe_microphone(std::chrono::milliseconds every, double place, double kept);

  testing::PrivatePulse pulse_;
};

// Players with a meeting application's latency; a player of the default latency keeps a null
// sink rendering 2 s ahead, so a new recording stream of its monitor waits up to 2 s for data.
std::unique_ptr<ChildProcess> play(const std::string& sink, const std::filesystem::path& file) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{
      "paplay", "--latency-msec=30", "--device=" + sink, file.string()});
}

// A minute of a low tone into the speakers and of a high one into the microphone, from `dir`.
struct TwoTones {
  std::unique_ptr<ChildProcess> output;
  std::unique_ptr<ChildProcess> input;
};
TwoTones play_two_tones(const std::filesystem::path& dir) {
  const auto low = dir / "low.wav";
  const auto high = dir / "high.wav";
  testing::write_tone(low, 60, 440, 0.5);
  testing::write_tone(high, 60, 1000, 0.5);
  return {play("speakers", low), play("micfeed", high)};
}

// Whether each sink named renders no more than 100 ms ahead (as `pactl list sinks` says).
bool sinks_run_at_low_latency(const std::vector<std::string>& names) {
  const std::string listing = run_command("LC_ALL=C pactl list sinks").output;
  for (const auto& name : names) {
    const auto at = listing.find("Name: " + name + "\n");
    if (at == std::string::npos) return false;
    const auto latency = listing.find("Latency: ", at);
    if (latency == std::string::npos) return false;
    const long usec = std::strtol(listing.c_str() + latency + 9, nullptr, 10);
    if (usec <= 0 || usec > 100'000) return false;
  }
  return true;
}

TEST_F(RecordingOnItsOwnDaemon, DevicesAndTheServerFailingUnderARecordingLoseOnlyTheirOutage) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  std::string headset = pulse_.load_sink("headset");
  ASSERT_FALSE(headset.empty());
  const auto low = sounds_.path() / "low.wav";
  const auto high = sounds_.path() / "high.wav";
  testing::write_tone(low, 120, 440, 0.5);
  testing::write_tone(high, 120, 1000, 0.5);
  auto output = play("headset", low);
  auto input = play("micfeed", high);
  testing::CaptureLog log;

  commands::Reply started = driver_->start(
      {{"source", "manual"}, {"output_device_id", "headset"}, {"microphone_device_id", "mic"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  // Taken after the start: places on the timeline computed from it lie at most the start's own
  // time early, so the recovery times below are, if anything, too long.
  const auto origin = std::chrono::steady_clock::now();
  auto at = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count(); };
  auto levels = [&] {
    Json live = snapshot();
    return live["microphone_level"].get<double>() > 0.1 && live["system_level"].get<double>() > 0.1;
  };
  ASSERT_TRUE(wait_until(levels)) << snapshot().dump();
  ASSERT_TRUE(wait_until([&] { return at() > 2.0; }));

  // The microphone is unplugged, and plugged in again after a second.
  const std::string remap = module_with("source_name=mic");
  ASSERT_FALSE(remap.empty());
  ASSERT_EQ(run_command("pactl unload-module " + remap).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return log.count("capture_failed_reopening") >= 2; }));
  const double mic_back = at();
  ASSERT_EQ(run_command("pactl load-module module-remap-source master=micfeed.monitor "
                        "source_name=mic source_properties=device.description=Microphone")
                .exit_code,
            0);
  ASSERT_TRUE(wait_until(levels));
  ASSERT_TRUE(wait_until([&] { return at() > mic_back + 2.0; }));

  // The headset goes (its player moves to the speakers, the capture to the default) and comes
  // back, where the application plays again.
  const auto reopens = [&] { return log.count("capture_reopening") + log.count("capture_failed_reopening"); };
  const auto before_unplug = reopens();
  ASSERT_EQ(run_command("pactl unload-module " + headset).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return reopens() > before_unplug; }));
  output.reset();
  ASSERT_TRUE(wait_until([&] { return snapshot()["system_level"].get<double>() < 0.01; }));
  headset = pulse_.load_sink("headset");
  const double output_back = at();
  ASSERT_FALSE(headset.empty());
  output = play("headset", low);
  // A new null sink first renders 2 s ahead: its monitor has audio for the capture from then on.
  ASSERT_TRUE(wait_until([] { return sinks_run_at_low_latency({"headset"}); }));
  const double output_flowing = at();
  ASSERT_TRUE(wait_until(levels));
  ASSERT_TRUE(wait_until([&] { return at() > output_back + 2.0; }));

  // The sound server dies and is started again; the applications play again once it answers.
  const auto failures = log.count("capture_failed_reopening");
  pulse_.kill();
  output.reset();
  input.reset();
  ASSERT_TRUE(wait_until([&] { return log.count("capture_failed_reopening") >= failures + 2; }));
  ASSERT_TRUE(pulse_.restart());
  headset = pulse_.load_sink("headset");
  ASSERT_FALSE(headset.empty());
  const double server_back = at();
  output = play("headset", low);
  input = play("micfeed", high);
  ASSERT_TRUE(wait_until([] { return sinks_run_at_low_latency({"headset", "micfeed"}); }));
  const double server_flowing = at();
  ASSERT_TRUE(wait_until(levels)) << "capture never came back after the restart";
  ASSERT_TRUE(wait_until([&] { return at() > server_back + 2.0; }));

  // Bursts into both channels at once: after all of it the channels still share one timeline.
  output.reset();
  input.reset();
  CombinedSink both("headset,micfeed");
  ASSERT_FALSE(both.module.empty());
  const double bursts_from = at();
  ASSERT_EQ(run_command("paplay --latency-msec=30 --device=both '" +
                        write_bursts(sounds_.path(), 3).string() + "'").exit_code, 0);
  commands::Reply stopped = driver_->call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();

  auto channels = verify_and_decode(id);
  ASSERT_EQ(channels.size(), 2u);
  const auto& mic = channels["microphone"].samples;
  const auto& system = channels["system"].samples;
  auto since = [](std::optional<double> loud, double from) -> std::optional<double> {
    if (!loud) return std::nullopt;
    return *loud - from;
  };
  const auto mic_gap = since(first_loud_after(mic, mic_back), mic_back);
  print_measure("microphone back after its return", mic_gap);
  print_measure("output back after its return (its player started at once)",
                since(first_loud_after(system, output_back), output_back));
  const auto output_gap = since(first_loud_after(system, output_flowing), output_flowing);
  print_measure("output back after its sink renders at the player's latency", output_gap);
  print_measure("microphone back after the server answers again",
                since(first_loud_after(mic, server_back), server_back));
  print_measure("output back after the server answers again",
                since(first_loud_after(system, server_back), server_back));
  const auto server_mic = since(first_loud_after(mic, server_flowing), server_flowing);
  const auto server_system = since(first_loud_after(system, server_flowing), server_flowing);
  print_measure("microphone back after the new server's sinks render at the players' latency",
                server_mic);
  print_measure("output back after the new server's sinks render at the players' latency",
                server_system);
  ASSERT_TRUE(mic_gap && output_gap && server_mic && server_system);
  // Back within a second of the device's audio is the aim; the bounds are generous for a
  // loaded machine.
  EXPECT_LT(*mic_gap, 2.0);
  EXPECT_LT(*output_gap, 2.0);
  EXPECT_LT(*server_mic, 3.0);
  EXPECT_LT(*server_system, 3.0);
  // A stream opened again places its first audio by the age the server gives it; on a loaded
  // machine that answer comes late and the place trails by some tens of milliseconds. What must
  // not happen is a channel shifted by a lost or doubled stretch.
  EXPECT_GE(matched_bursts(channels, bursts_from, 0.100, 0.100), 2);
  EXPECT_NEAR(double(channels["system"].stored_samples),
              double(channels["microphone"].stored_samples), 16000 * 0.1);
  expect_contiguous(driver_->db(), id);
}

using testing::WriteLockElsewhere;

std::string session_state(Db& db, const std::string& id) {
  auto state = db.with([&](Conn& c) {
    return c.query_one("SELECT state FROM local_recording_sessions WHERE id = ?1", {id},
                       [](const Row& row) { return row.text(0); });
  });
  return state && *state ? **state : std::string("<none>");
}

// Each channel's rows: sequences 0, 1, 2, ... with nothing left out.
void expect_sequences_from_zero(Db& db, const std::string& session_id) {
  auto rows = list_session_chunks(db, Uuid::parse_or_nil(session_id));
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, std::uint32_t> next;
  for (const ChunkRow& row : *rows) EXPECT_EQ(row.sequence, next[row.channel]++) << row.channel;
}

// The seconds of audio both channels must hold: the active time the snapshot showed last before
// the stop, less a second for what the start takes.
double stored_seconds(const ChannelAudio& channel) { return double(channel.stored_samples) / 16000.0; }

// Another program holds the database's write lock past the busy timeout while a recording runs:
// the recording goes on, every snapshot answers at once, the chunks closed meanwhile are stored
// once the lock goes, and no audio is lost.
// An output of 8 or 7 channels as the system side (a surround receiver, a headset's virtual
// surround): the recording stores what played there as its system channel, as long as the
// microphone's.
TEST_F(RecordingOnItsOwnDaemon, AnOutputOfEveryChannelCountIsRecordedAsTheSystemChannel) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  const auto tone = sounds_.path() / "tone.wav";
  testing::write_tone(tone, 60, 440, 0.5);
  for (const auto& output : testing::kManyChannelOutputs) {
    SCOPED_TRACE(output.sink);
    ASSERT_FALSE(pulse_.load_sink(output.sink, output.arguments).empty());
    auto player = play(output.sink, tone);
    testing::CaptureLog log;
    commands::Reply started =
        driver_->start({{"source", "manual"}, {"output_device_id", output.sink}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    const std::string id = started.value.get<std::string>();
    ASSERT_TRUE(wait_until([&] { return snapshot()["system_level"].get<double>() > 0.1; }))
        << snapshot().dump();
    ASSERT_TRUE(wait_until([&] { return snapshot()["elapsed_seconds"].get<int>() >= 3; }));
    EXPECT_EQ(snapshot()["system_audio_fell_back"], false);
    EXPECT_EQ(log.count("system_audio_unavailable_recording_microphone_only"), 0);
    commands::Reply stopped = driver_->call("stop_recording");
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();

    auto channels = verify_and_decode(id);
    ASSERT_EQ(channels.size(), 2u);
    const ChannelAudio& system = channels["system"];
    const ChannelAudio& mic = channels["microphone"];
    std::cout << "[ measured ] " << output.sink << ": system channel " << system.stored_samples
              << " samples, microphone " << mic.stored_samples << ", tone share "
              << best_tone(system.samples, 440) << "\n";
    EXPECT_GT(best_tone(system.samples, 440), 0.9);
    EXPECT_GE(system.stored_samples, 3 * 16000);
    EXPECT_NEAR(double(system.stored_samples), double(mic.stored_samples), 320);
  }
}

TEST_F(RecordingOnItsOwnDaemon, AWriteLockHeldElsewhereLosesNoAudioAndLeavesTheSnapshotQuick) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  auto tones = play_two_tones(sounds_.path());
  commands::Reply started = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  ASSERT_TRUE(wait_until([&] { return snapshot()["elapsed_seconds"].get<int>() >= 2; }));

  // From 2 s to past 15 s: the first chunks close at 8 s and find the lock, which outlasts the
  // busy timeout after that.
  std::optional<WriteLockElsewhere> lock(std::in_place, driver_->data_dir() / "tovelin.sqlite");
  ASSERT_TRUE(lock->failure().empty()) << lock->failure();
  double slowest = 0;
  int snapshots = 0;
  for (;;) {
    const auto asked = std::chrono::steady_clock::now();
    const Json live = snapshot();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    slowest = std::max(slowest, took);
    ++snapshots;
    ASSERT_EQ(live["state"], "recording") << live.dump();
    if (live["elapsed_seconds"].get<int>() >= 15) {
      EXPECT_EQ(live["chunks_written"], 0) << "a row was stored under the lock";
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "[ measured ] slowest of " << snapshots << " snapshots under the lock: "
            << static_cast<int>(slowest * 1000) << " ms\n";
  // About 100 ms at most; the bound leaves room for a loaded machine.
  EXPECT_LT(slowest, 1.0);

  const auto released = std::chrono::steady_clock::now();
  lock->release();
  ASSERT_TRUE(wait_until([&] { return snapshot()["chunks_written"].get<int>() >= 2; }))
      << snapshot().dump();
  print_measure("rows stored after the lock went",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count());
  ASSERT_TRUE(wait_until([&] { return snapshot()["elapsed_seconds"].get<int>() >= 18; }));
  const Json last = snapshot();
  EXPECT_EQ(last["state"], "recording");
  const double active = last["elapsed_seconds"].get<double>();
  commands::Reply stopped = driver_->call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(session_state(driver_->db(), id), "finalized");

  auto channels = verify_and_decode(id);
  ASSERT_EQ(channels.size(), 2u);
  for (const auto& [name, channel] : channels) {
    SCOPED_TRACE(name);
    EXPECT_GE(channel.chunks, 3);
    EXPECT_GE(stored_seconds(channel), active - 1.0);
    // The span closed under the lock holds what was played.
    ASSERT_GE(channel.samples.size(), std::size_t{16 * 48000});
    EXPECT_GT(rms(std::span(channel.samples).subspan(3 * 48000, 12 * 48000)), 0.1);
  }
  expect_contiguous(driver_->db(), id);
  expect_sequences_from_zero(driver_->db(), id);
}

// A stop while the lock is still held waits a bounded time for the rows, then fails with
// database_failure: the recorder is free again, the session stays `recording`, and the recovery
// at the next start stores every chunk from its file.
TEST_F(RecordingOnItsOwnDaemon, AStopUnderAWriteLockHeldElsewhereLeavesTheRecordingForRecovery) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  const auto low = sounds_.path() / "low.wav";
  testing::write_tone(low, 60, 440, 0.5);
  auto output = play("speakers", low);
  auto input = play("micfeed", low);
  commands::Reply started = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  ASSERT_TRUE(wait_until([&] { return snapshot()["elapsed_seconds"].get<int>() >= 2; }));
  std::optional<WriteLockElsewhere> lock(std::in_place, driver_->data_dir() / "tovelin.sqlite");
  ASSERT_TRUE(lock->failure().empty()) << lock->failure();
  ASSERT_TRUE(wait_until([&] { return snapshot()["elapsed_seconds"].get<int>() >= 10; }));
  const Json last = snapshot();
  ASSERT_EQ(last["state"], "recording") << last.dump();
  const double active = last["elapsed_seconds"].get<double>();

  const auto asked = std::chrono::steady_clock::now();
  commands::Reply stopped = driver_->call("stop_recording");
  print_measure("stop under the lock",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.value["code"], "database_failure") << stopped.value.dump();
  EXPECT_EQ(snapshot()["state"], "idle");
  EXPECT_FALSE(audio::is_recording_active(driver_->recorder()));
  EXPECT_TRUE(recording_threads_gone());
  EXPECT_EQ(session_state(driver_->db(), id), "recording");
  lock->release();

  // The recorder takes a new recording.
  commands::Reply again = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  ASSERT_TRUE(driver_->call("stop_recording").ok);

  // The next start's recovery offers the session with every chunk the files hold.
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(driver_->data_dir() / "recordings" / id)) {
    if (entry.path().extension() == ".opus") ++files;
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  EXPECT_GE(files, 4u) << "a full and a last chunk per channel";
  commands::Reply offered = driver_->call("find_recoverable_sessions");
  ASSERT_TRUE(offered.ok) << offered.value.dump();
  ASSERT_EQ(offered.value.size(), 1u) << offered.value.dump();
  const Json& session = offered.value[0];
  EXPECT_EQ(session["session"]["id"], id);
  EXPECT_EQ(session["valid_chunks"].get<std::size_t>(), files);
  EXPECT_EQ(session["corrupt_chunks"], 0);
  auto channels = verify_and_decode(id);
  ASSERT_EQ(channels.size(), 2u);
  for (const auto& [name, channel] : channels) {
    SCOPED_TRACE(name);
    EXPECT_GE(stored_seconds(channel), active - 1.0);
  }
  expect_contiguous(driver_->db(), id);
  expect_sequences_from_zero(driver_->db(), id);
}

// `count` short bursts (1000 Hz, 50 ms) 0.5 s apart, after 0.5 s of silence, as a WAV file in
// `dir`.
std::filesystem::path write_burst_train(const std::filesystem::path& dir, int count) {
  const auto one = dir / "tick.wav";
  const auto train = dir / "train.wav";
  run_command("sox -n -r 48000 -c 2 -b 16 '" + one.string() +
              "' synth 0.05 sine 1000 vol 0.6 pad 0 0.45");
  run_command("sox '" + one.string() + "' '" + train.string() + "' repeat " +
              std::to_string(count - 1) + " pad 0.5 0");
  return train;
}

// One channel's bursts of a train played at a fixed period: each onset by its number of periods
// since the channel's first onset.
std::map<long, double> bursts_by_period(const std::vector<double>& at, double period) {
  std::map<long, double> out;
  for (double t : at) out.emplace(std::lround((t - at.front()) / period), t);
  return out;
}

// The recording's start instant, as both channels' timelines take it.
std::optional<MonoTime> recording_started(audio::Recorder& recorder) {
  return recorder.with_active([](std::optional<audio::ActiveRecording>& active) {
    return active ? std::optional<MonoTime>(active->started) : std::nullopt;
  });
}

double seconds_between(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// The recording process is not scheduled for 1 s, then 2 s, while one player plays a burst
// every 0.5 s into both channels: the sound server keeps what the streams could not take in the
// meantime, and every burst, those heard during the stall as well, lies on each channel where
// it was heard (a whole number of periods from the channel's first one), at the offset between
// the channels that the bursts before the stall had.
TEST_F(RecordingOnItsOwnDaemon, AStallOfTheRecordingProcessLeavesEveryBurstInItsPlace) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  CombinedSink both("speakers,micfeed");
  ASSERT_FALSE(both.module.empty());
  constexpr int kBursts = 16;
  constexpr double kPeriod = 0.5;
  const auto train = write_burst_train(sounds_.path(), kBursts);
  for (const double stall : {1.0, 2.0}) {
    SCOPED_TRACE("a stall of " + std::to_string(stall) + " s");
    testing::CaptureLog log;
    commands::Reply started = driver_->start({{"source", "manual"}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    const std::string id = started.value.get<std::string>();
    ASSERT_TRUE(wait_until([&] { return log.count("capture_started") >= 2; }));
    // After the fifth burst, while the player goes on.
    const std::string self = std::to_string(::getpid());
    ASSERT_EQ(run_command("(sleep 2.2; kill -STOP " + self + "; sleep " + std::to_string(stall) +
                          "; kill -CONT " + self + ") >/dev/null 2>&1 &")
                  .exit_code,
              0);
    ASSERT_EQ(run_command("paplay --latency-msec=100 --device=both '" + train.string() + "'")
                  .exit_code,
              0);
    ASSERT_TRUE(driver_->call("stop_recording").ok);

    auto channels = verify_and_decode(id);
    ASSERT_EQ(channels.size(), 2u);
    std::map<std::string, std::map<long, double>> placed;
    for (const char* name : {"microphone", "system"}) {
      SCOPED_TRACE(name);
      const auto at = onsets(channels[name].samples, 0, 0.3);
      ASSERT_FALSE(at.empty());
      placed[name] = bursts_by_period(at, kPeriod);
      double worst = 0;
      for (const auto& [index, t] : placed[name]) {
        const double off = t - at.front() - double(index) * kPeriod;
        worst = std::max(worst, std::fabs(off));
        EXPECT_LE(std::fabs(off), 0.005) << "burst " << index << " at " << t << " s";
      }
      std::cout << "[ measured ] " << name << ", stall " << stall << " s: " << at.size()
                << " bursts of " << kBursts << ", farthest from its place "
                << worst * 1000 << " ms\n";
      EXPECT_EQ(at.size(), std::size_t{kBursts}) << "bursts lost or doubled";
      EXPECT_EQ(placed[name].size(), at.size()) << "two bursts in one place";
    }
    // The offset between the channels, burst by burst, against the first burst's.
    const auto& mic = placed["microphone"];
    const auto& system = placed["system"];
    std::optional<double> first_offset;
    double widest = 0;
    for (const auto& [index, s] : system) {
      // The channels' first onsets may belong to different bursts; match by time.
      for (const auto& [other, m] : mic) {
        if (std::fabs(s - m) > kPeriod / 2) continue;
        if (!first_offset) first_offset = s - m;
        widest = std::max(widest, std::fabs(s - m - *first_offset));
        EXPECT_LE(std::fabs(s - m - *first_offset), 0.005)
            << "system burst " << index << " at " << s << " s, microphone at " << m << " s";
      }
    }
    ASSERT_TRUE(first_offset);
    std::cout << "[ measured ] stall " << stall << " s: system minus microphone "
              << *first_offset * 1000 << " ms at first, changed by at most " << widest * 1000
              << " ms\n";
  }
}

// A command given while the recording process is stopped (a click queued while the program hung)
// is handled the moment it runs again: a FIFO the test reads blocks until the stall's script
// writes to it while the process is stopped. The script stops the process `stop_in` seconds from
// now for `stall` seconds and writes half-way through.
struct QueuedCommand {
  explicit QueuedCommand(const std::filesystem::path& dir) : fifo(dir / "queued.fifo") {
    std::filesystem::remove(fifo);
    if (::mkfifo(fifo.c_str(), 0600) == 0) fd = ::open(fifo.c_str(), O_RDWR);
  }
  ~QueuedCommand() {
    if (fd >= 0) ::close(fd);
  }
  bool stall(double stop_in, double stall) const {
    const std::string self = std::to_string(::getpid());
    return run_command("(sleep " + std::to_string(stop_in) + "; kill -STOP " + self + "; sleep " +
                       std::to_string(stall / 2) + "; echo x > '" + fifo.string() + "'; sleep " +
                       std::to_string(stall / 2) + "; kill -CONT " + self +
                       ") >/dev/null 2>&1 &")
               .exit_code == 0;
  }
  // Returns once the script has written (that is, once the process runs again).
  bool wait() const {
    char c = 0;
    return fd >= 0 && ::read(fd, &c, 1) == 1;
  }
  std::filesystem::path fifo;
  int fd = -1;
};

// A burst every 0.5 s plays into both channels while the recording process is stopped for 2 s,
// and a command queued meanwhile is handled as it runs again: a resume (the pause began before
// the stall) or the stop. Audio counts by when it was captured: no burst heard in the pause is
// stored on either channel, and the offset between the channels after the resume is the one
// before the pause; every burst heard before the stop is stored on both channels, in its place.
TEST_F(RecordingOnItsOwnDaemon, ACommandQueuedDuringAStallTakesEffectAtItsInstant) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  CombinedSink both("speakers,micfeed");
  ASSERT_FALSE(both.module.empty());
  constexpr int kBursts = 20;
  constexpr double kPeriod = 0.5;
  const auto train = write_burst_train(sounds_.path(), kBursts);
  struct Case {
    const char* name;
    bool pause;          // paused 3.35 s after the player starts, before the stall
    const char* queued;  // the command queued during the stall
  };
  for (const Case c : {Case{"resume queued in a pause", true, "resume_recording"},
                       Case{"stop queued", false, "stop_recording"}}) {
    SCOPED_TRACE(c.name);
    QueuedCommand queued(sounds_.path());
    ASSERT_GE(queued.fd, 0) << std::strerror(errno);
    testing::CaptureLog log;
    commands::Reply started = driver_->start({{"source", "manual"}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    const std::string id = started.value.get<std::string>();
    const auto origin = recording_started(driver_->recorder());
    ASSERT_TRUE(origin);
    auto since_start = [&] { return seconds_between(*origin, steady_clock()->now()); };
    ASSERT_TRUE(wait_until([&] { return log.count("capture_started") >= 2; }));
    const double player_at = since_start();
    std::thread player([&] {
      run_command("paplay --latency-msec=100 --device=both '" + train.string() + "'");
    });
    std::optional<double> paused_at;
    if (c.pause) {
      EXPECT_TRUE(wait_until([&] { return since_start() >= player_at + 3.35; }));
      EXPECT_TRUE(driver_->call("pause_recording").ok);
      // The pause's instant as the recorder took it.
      paused_at = driver_->recorder().with_active([&](std::optional<audio::ActiveRecording>& a) {
        return a && a->paused_at ? seconds_between(*origin, *a->paused_at) : since_start();
      });
    }
    // The stall begins 4.6 s after the player, inside the pause.
    EXPECT_TRUE(queued.stall(player_at + 4.6 - since_start(), 2.0));
    EXPECT_TRUE(queued.wait());
    const double queued_at = since_start();
    EXPECT_TRUE(driver_->call(c.queued).ok);
    // The pause as the recorder counted it.
    const auto paused_total = driver_->recorder().with_active(
        [](std::optional<audio::ActiveRecording>& active) {
          return active ? active->paused_total : std::chrono::nanoseconds{0};
        });
    player.join();
    if (c.pause) {
      ASSERT_TRUE(driver_->call("stop_recording").ok);
    }

    auto channels = verify_and_decode(id);
    ASSERT_EQ(channels.size(), 2u);
    // Where each burst was heard, in seconds since the start: the stored place, with the pause
    // put back in after it.
    const double pause_place = paused_at.value_or(1e9);
    const double pause_length = std::chrono::duration<double>(paused_total).count();
    auto heard = [&](double place) { return place < pause_place ? place : place + pause_length; };
    std::map<std::string, std::map<long, double>> found;
    for (const char* name : {"microphone", "system"}) {
      SCOPED_TRACE(name);
      const auto at = onsets(channels[name].samples, 0, 0.3);
      ASSERT_FALSE(at.empty());
      const double first = at.front();  // the first burst, heard before the pause
      double worst = 0;
      for (double place : at) {
        const double t = heard(place);
        const long k = std::lround((t - first) / kPeriod);
        const double off = t - first - double(k) * kPeriod;
        // The pause's length as measured here is the recorder's, within a few milliseconds of
        // the instants the captures cut at.
        const double bound = place < pause_place ? 0.005 : 0.025;
        worst = std::max(worst, std::fabs(off));
        EXPECT_LE(std::fabs(off), bound) << "burst " << k << " stored at " << place << " s";
        EXPECT_TRUE(found[name].emplace(k, place).second) << "two bursts in place " << k;
      }
      // Every burst heard outside the pause and before the stop, and no other; a burst within
      // 60 ms of a boundary may go either way, and so may one in the first 150 ms after the
      // resume (what the microphone's source delays, it delays by a varying amount).
      const double end = c.pause ? 1e9 : queued_at;
      for (long k = 0; k < kBursts; ++k) {
        const double t = first + double(k) * kPeriod;
        const double resumed = pause_place + pause_length;
        const bool near = std::fabs(t - pause_place) < 0.06 ||
                          (t > resumed - 0.06 && t < resumed + 0.15) ||
                          std::fabs(t - end) < 0.06;
        if (near) continue;
        const bool expected = t < end && (t < pause_place || t > pause_place + pause_length);
        EXPECT_EQ(found[name].contains(k), expected)
            << "burst " << k << " heard at " << t << " s"
            << (expected ? " is missing" : " is stored although the recording was not taking it");
      }
      std::cout << "[ measured ] " << c.name << ", " << name << ": " << at.size()
                << " bursts stored, farthest from its place " << worst * 1000 << " ms\n";
    }
    // The offset between the channels, burst by burst, against the first one's.
    std::optional<double> first_offset;
    double widest = 0;
    for (const auto& [k, s] : found["system"]) {
      const auto m = found["microphone"].find(k);
      if (m == found["microphone"].end()) continue;
      if (!first_offset) first_offset = s - m->second;
      widest = std::max(widest, std::fabs(s - m->second - *first_offset));
      EXPECT_LE(std::fabs(s - m->second - *first_offset), 0.005) << "burst " << k;
    }
    ASSERT_TRUE(first_offset);
    std::cout << "[ measured ] " << c.name << ": system minus microphone " << *first_offset * 1000
              << " ms at first, changed by at most " << widest * 1000 << " ms\n";
    expect_contiguous(driver_->db(), id);
  }
}

// The sound server is stopped for 3 s in the middle of a recording. Meanwhile the timeline is
// filled with silence; what the server then brings late for that stretch does not push either
// channel past the recording's length.
TEST_F(RecordingOnItsOwnDaemon, AFrozenSoundServerLeavesBothChannelsAsLongAsTheRecording) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  auto tones = play_two_tones(sounds_.path());
  testing::CaptureLog log;
  commands::Reply started = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  const auto origin = recording_started(driver_->recorder());
  ASSERT_TRUE(origin);
  ASSERT_TRUE(wait_until([&] { return log.count("capture_started") >= 2; }));
  auto since_start = [&] { return seconds_between(*origin, steady_clock()->now()); };
  ASSERT_TRUE(wait_until([&] { return since_start() >= 3.0; }));
  pulse_.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - frozen >= 3s; }));
  pulse_.thaw();
  ASSERT_TRUE(wait_until([&] { return since_start() >= 10.0; }));
  const double stop_from = since_start();
  commands::Reply stopped = driver_->call("stop_recording");
  const double stop_to = since_start();
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();

  auto channels = verify_and_decode(id);
  ASSERT_EQ(channels.size(), 2u);
  for (const auto& [name, channel] : channels) {
    SCOPED_TRACE(name);
    const double stored = stored_seconds(channel);
    std::cout << "[ measured ] " << name << " after a 3 s server freeze: " << stored
              << " s stored, the stop between " << stop_from << " s and " << stop_to << " s\n";
    EXPECT_GE(stored, stop_from - 0.05);
    EXPECT_LE(stored, stop_to + 0.05);
  }
  EXPECT_NEAR(stored_seconds(channels["microphone"]), stored_seconds(channels["system"]), 0.05);
  expect_contiguous(driver_->db(), id);
}

// A microphone whose source reads its audio from a pipe, which a feeder fills at real-time pace,
// 20 ms at a time (or 100, 250 or 500 ms, longer than the lag the timeline tolerates), with
// silence and, from 3 s to 5 s after the start, a tone; once, from 1.5 s to 2.5 s, the feeder is
// held up and then writes the second it owes at once. The source hands its audio on in blocks of
// whatever the pipe held and says nothing of what is still to come. The channel is as long as
// the recording, and the tone lies where it was fed (within a block), all of it.
TEST_F(RecordingOnItsOwnDaemon, AMicrophoneThatDeliversInBlocksKeepsItsAudioInPlace) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  struct Feed {
    std::chrono::milliseconds every;
    double place;  // how far the tone may lie from where it was fed, in seconds
    double kept;   // the share of the tone's 10 ms stretches that must be loud
  };
  for (const Feed feed : {Feed{20ms, 0.025, 0.90}, Feed{100ms, 0.110, 0.90},
                          Feed{250ms, 0.260, 0.95}, Feed{500ms, 0.510, 0.95}}) {
    SCOPED_TRACE("fed every " + std::to_string(feed.every.count()) + " ms");
    feed_pipe_microphone(feed.every, feed.place, feed.kept);
    if (HasFatalFailure()) return;
  }
}

// PulseAudio's own sine source as the microphone hands on its tone in blocks of about 2 s: the
// tone is on the channel, not zeros for the waits between its blocks.
TEST_F(RecordingOnItsOwnDaemon, ASineSourceAsTheMicrophoneFillsItsChannelWithItsTone) {
  ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
  auto loaded = run_command(
      "pactl load-module module-sine-source source_name=sinemic rate=48000 frequency=440");
  ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
  const std::string module = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  commands::Reply started =
      driver_->start({{"source", "manual"}, {"microphone_device_id", "sinemic"}});
  const auto origin = recording_started(driver_->recorder());
  if (started.ok && origin) {
    (void)wait_until([&] { return seconds_between(*origin, steady_clock()->now()) >= 20.0; });
  }
  commands::Reply stopped = driver_->call("stop_recording");
  run_command("pactl unload-module " + module);
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(origin);
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  auto channels = verify_and_decode(started.value.get<std::string>());
  const auto& mic = channels["microphone"].samples;
  std::size_t toned = 0, windows = 0;
  for (std::size_t at = 0; at + 4800 <= mic.size(); at += 4800, ++windows) {
    if (tone_share(std::span(mic).subspan(at, 4800), 440) > 0.5) ++toned;
  }
  std::cout << "[ measured ] sine microphone: the tone in " << toned << " of " << windows
            << " 100 ms stretches, " << stored_seconds(channels["microphone"]) << " s stored\n";
  EXPECT_GE(toned * 100, windows * 95);
}

void RecordingOnItsOwnDaemon::feed_pipe_microphone(std::chrono::milliseconds every, double place,
                                                   double kept) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  const auto fifo = sounds_.path() / "microphone.fifo";
  auto loaded = run_command("pactl load-module module-pipe-source source_name=pipemic file='" +
                            fifo.string() + "' format=s16le rate=48000 channels=1");
  ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
  const std::string module = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Room for the second the feeder owes after its hold-up, written at once whatever the block.
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);

  // The feeder: every 20 ms, the samples up to now (none while it is held up); the tone's span
  // is set once the start is known.
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> tone_from_ns{INT64_MAX};
  std::thread feeder([&] {
    const auto begin = std::chrono::steady_clock::now();
    std::int64_t written = 0;  // samples
    std::vector<std::int16_t> buffer;
    while (!done.load()) {
      const auto now = std::chrono::steady_clock::now();
      const std::int64_t since_tone = now.time_since_epoch().count() - tone_from_ns.load();
      if (since_tone >= -1'500'000'000 && since_tone < -500'000'000) {
        std::this_thread::sleep_for(every);
        continue;
      }
      const auto due = std::int64_t(std::chrono::duration<double>(now - begin).count() * kRate48);
      buffer.clear();
      for (std::int64_t n = written; n < due; ++n) {
        const auto at = (begin + std::chrono::nanoseconds(n * 1'000'000'000 / 48'000))
                            .time_since_epoch().count();
        const std::int64_t from = tone_from_ns.load();
        const bool tone = at >= from && at < from + 2'000'000'000;
        buffer.push_back(tone ? std::int16_t(16384 * std::sin(2 * 3.14159265358979 * 440 * n / kRate48)) : 0);
      }
      std::size_t sent = 0;
      while (sent < buffer.size()) {
        const auto r = ::write(fd, buffer.data() + sent, (buffer.size() - sent) * 2);
        if (r <= 0) break;
        sent += std::size_t(r) / 2;
      }
      written += std::int64_t(sent);
      std::this_thread::sleep_for(every);
    }
  });

  commands::Reply started =
      driver_->start({{"source", "manual"}, {"microphone_device_id", "pipemic"}});
  const auto origin = recording_started(driver_->recorder());
  if (origin) tone_from_ns = (*origin + 3s).time_since_epoch().count();
  auto since_start = [&] { return seconds_between(*origin, steady_clock()->now()); };
  if (started.ok && origin) (void)wait_until([&] { return since_start() >= 8.0; });
  const double stop_from = origin ? since_start() : 0;
  commands::Reply stopped = driver_->call("stop_recording");
  const double stop_to = origin ? since_start() : 0;
  done = true;
  feeder.join();
  ::close(fd);
  run_command("pactl unload-module " + module);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(origin);
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();

  auto channels = verify_and_decode(started.value.get<std::string>());
  const ChannelAudio& mic = channels["microphone"];
  const double stored = stored_seconds(mic);
  std::cout << "[ measured ] pipe microphone: " << stored << " s stored, the stop between "
            << stop_from << " s and " << stop_to << " s\n";
  EXPECT_GE(stored, stop_from - 0.05);
  EXPECT_LE(stored, stop_to + 0.05);
  const auto first = first_loud_after(mic.samples, 0);
  std::optional<double> last;
  for (std::size_t i = mic.samples.size(); i-- > 0;) {
    if (std::fabs(mic.samples[i]) > 0.3f) {
      last = double(i) / kRate48;
      break;
    }
  }
  print_measure("pipe microphone's tone begins (fed at 3 s)", first);
  print_measure("pipe microphone's tone ends (fed until 5 s)", last);
  ASSERT_TRUE(first && last);
  // Within about a block of the feed.
  EXPECT_NEAR(*first, 3.0, place);
  EXPECT_NEAR(*last, 5.0, place);
  if (every == 20ms) {
    EXPECT_GT(tone_share(std::span(mic.samples).subspan(std::size_t(3.2 * kRate48), std::size_t(1.6 * kRate48)), 440), 0.9);
  }
  // None of the tone is lost: hardly a 10 ms stretch of it is quiet (a fill of the wait for a
  // block may fall into one now and then).
  std::size_t loud = 0, windows = 0;
  for (std::size_t at = std::size_t(3.2 * kRate48); at + 480 <= std::size_t(4.8 * kRate48); at += 480, ++windows) {
    double energy = 0;
    for (std::size_t k = 0; k < 480; ++k) energy += double(mic.samples[at + k]) * mic.samples[at + k];
    if (std::sqrt(energy / 480) > 0.1) ++loud;
  }
  std::cout << "[ measured ] loud 10 ms stretches of the tone: " << loud << " of " << windows << "\n";
  EXPECT_GE(double(loud), double(windows) * kept);
  expect_contiguous(driver_->db(), started.value.get<std::string>());
}

// Audio that plays from before the start is stored from the start on, in both channels.
TEST_F(RecordingOnPulse, AToneThatPlaysFromBeforeTheStartIsStoredFromTheStart) {
  const auto tone = sounds_.path() / "tone.wav";
  testing::write_tone(tone, 30, 440, 0.5);
  auto speakers = play("speakers", tone);
  auto microphone = play("micfeed", tone);
  // Until then the sinks still render what they rendered ahead before the players came.
  ASSERT_TRUE(wait_until([] { return sinks_run_at_low_latency({"speakers", "micfeed"}); }));
  commands::Reply started = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  ASSERT_TRUE(wait_until([&] { return snapshot()["elapsed_seconds"].get<int>() >= 2; }));
  ASSERT_TRUE(driver_->call("stop_recording").ok);

  auto channels = verify_and_decode(id);
  ASSERT_EQ(channels.size(), 2u);
  for (const char* channel : {"microphone", "system"}) {
    const auto first = first_loud_after(channels[channel].samples, 0);
    print_measure(std::string("first audible sample at open, ") + channel, first);
    ASSERT_TRUE(first) << channel;
    EXPECT_LT(*first, 0.3) << channel;
  }
}

// The data folder on a small volume: once its free space falls to the floor the recording ends
// as a stop ends it, with every stored chunk whole and the database sound.
TEST_F(RecordingOnPulse, AFullDiskEndsTheRecordingWithEverythingStoredWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  namespace fs = std::filesystem;
  const fs::path volume = sounds_.path() / "volume";
  fs::create_directories(volume);
  const std::string size = "size=" + std::to_string(audio::kDiskFloorBytes + (8u << 20));
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    if (errno == EPERM || errno == EACCES) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    FAIL() << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{volume};
  {
    const char* tmp = std::getenv("TMPDIR");
    const std::optional<std::string> saved = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    setenv("TMPDIR", volume.c_str(), 1);
    driver_ = std::make_unique<testing::RecordingDriver>();
    if (saved) setenv("TMPDIR", saved->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  ASSERT_EQ(driver_->data_dir().parent_path(), volume);
  // All but a little more than the floor is taken: a few chunks fit.
  {
    struct statvfs fs_info {};
    ASSERT_EQ(::statvfs(volume.c_str(), &fs_info), 0);
    const std::uint64_t free = std::uint64_t(fs_info.f_bavail) * fs_info.f_frsize;
    const int fd = ::open((volume / "filler").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, 0, 0, off_t(free - audio::kDiskFloorBytes - (96u << 10))), 0)
        << std::strerror(errno);
    ::close(fd);
  }
  const auto tone = sounds_.path() / "tone.wav";
  testing::write_tone(tone, 120, 440, 0.5);
  ChildProcess speakers({"paplay", "--device=speakers", tone.string()});
  ChildProcess microphone({"paplay", "--device=micfeed", tone.string()});

  // The start asks for far more room than the floor: that check is let through, and from then
  // on every caller sees the volume's real free space.
  driver_->set_free_bytes(std::uint64_t{100} << 30);
  commands::Reply started = driver_->start({{"source", "manual"}});
  driver_->set_free_bytes(std::nullopt);
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  ASSERT_TRUE(wait_until([&] { return snapshot()["state"] == "idle"; }, 120s))
      << "the recording went on past the floor: " << snapshot().dump();
  const Json live = snapshot();
  EXPECT_EQ(live["stop_error"]["code"], "disk_full") << live.dump();
  EXPECT_EQ(live["system_level"], 0.0);
  EXPECT_TRUE(recording_threads_gone());

  // Nothing half-written is left, and what is stored is whole and queued for upload.
  for (const auto& entry : fs::recursive_directory_iterator(driver_->data_dir() / "recordings")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  auto channels = verify_and_decode(id);
  EXPECT_EQ(channels.size(), 2u);
  EXPECT_GE(channels["system"].chunks + channels["microphone"].chunks, 2);
  auto one = [&](const char* sql) {
    return driver_->db().with([&](Conn& c) {
      return c.query_one(sql, {Uuid::parse_or_nil(id)}, [](const Row& r) { return r.text(0); });
    });
  };
  auto checked = driver_->db().with([](Conn& c) {
    return c.query_one("PRAGMA integrity_check", {}, [](const Row& r) { return r.text(0); });
  });
  ASSERT_TRUE(checked.has_value() && checked->has_value());
  EXPECT_EQ(**checked, "ok");
  auto state = one("SELECT state FROM local_recording_sessions WHERE id = ?1");
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_EQ(**state, "finalized");
  auto unqueued = driver_->db().with([](Conn& c) {
    return c.query_one(
        "SELECT COUNT(*) FROM local_audio_chunks c LEFT JOIN upload_queue q ON q.chunk_id = c.id"
        " WHERE q.id IS NULL",
        {}, [](const Row& r) { return r.integer(0); });
  });
  ASSERT_TRUE(unqueued.has_value());
  EXPECT_EQ(**unqueued, 0);
  driver_.reset();
}

}  // namespace
}  // namespace tovelin::commands
