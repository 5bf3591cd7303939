// Recordings driven through the dispatcher against the private PulseAudio daemon of the test
// services: real captures of the "mic" source and the "speakers" sink's monitor, the real chunk
// writer and store. What is checked is what the next steps (upload, playback) rely on: every
// chunk decrypts, matches its hash and decodes to what was played, on one timeline.
#include <gtest/gtest.h>

#include <cmath>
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

namespace tovelin::commands {
namespace {

using namespace std::chrono_literals;
using testing::recording_threads;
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
  EXPECT_TRUE(recording_threads().empty());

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
  // Both timelines cover the recording; neither lags the other by more than a block or two.
  EXPECT_NEAR(double(system.stored_samples), double(mic.stored_samples), 16000 * 0.1);
}

TEST_F(RecordingOnPulse, TheTwoChannelsShareOneTimeline) {
  // One stream played into both sinks at once, with four short bursts.
  auto loaded = run_command(
      "pactl load-module module-combine-sink sink_name=both slaves=speakers,micfeed");
  ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
  const std::string module = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
  struct Unload {
    std::string module;
    ~Unload() { run_command("pactl unload-module " + module); }
  } unload{module};
  const auto one = sounds_.path() / "one.wav";
  const auto bursts = sounds_.path() / "bursts.wav";
  ASSERT_EQ(run_command("sox -n -r 48000 -c 2 -b 16 '" + one.string() +
                        "' synth 0.25 sine 1000 vol 0.6 pad 1.5 0.75")
                .exit_code,
            0);
  ASSERT_EQ(run_command("sox '" + one.string() + "' '" + bursts.string() + "' repeat 3").exit_code,
            0);

  testing::CaptureLog log;
  commands::Reply started = driver_->start({{"source", "manual"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  ASSERT_TRUE(wait_until([&] { return log.count("capture_started") >= 2; }));
  // Plays to the end.
  ASSERT_EQ(run_command("paplay --device=both '" + bursts.string() + "'").exit_code, 0);
  ASSERT_TRUE(driver_->call("stop_recording").ok);

  auto channels = verify_and_decode(id);
  ASSERT_EQ(channels.size(), 2u);
  // Onsets: the first sample above half the burst's level after a quiet stretch.
  auto onsets = [](const std::vector<float>& audio) {
    std::vector<double> at;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      if (std::fabs(audio[i]) > 0.3f) {
        if (quiet > 24000) at.push_back(i / kRate48);
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    return at;
  };
  const auto mic = onsets(channels["microphone"].samples);
  const auto system = onsets(channels["system"].samples);
  int matched = 0;
  for (double m : mic) {
    for (double s : system) {
      if (std::fabs(m - s) < 0.5) {
        ++matched;
        EXPECT_LE(std::fabs(m - s), 0.020) << "burst at " << m << " s against " << s << " s";
      }
    }
  }
  EXPECT_GE(matched, 2) << "microphone onsets " << mic.size() << ", system " << system.size();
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
  EXPECT_TRUE(recording_threads().empty());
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
  EXPECT_TRUE(recording_threads().empty());
  auto left = driver_->db().with([](Conn& c) {
    return c.query_one(
        "SELECT (SELECT COUNT(*) FROM local_recording_sessions) + "
        "(SELECT COUNT(*) FROM local_audio_chunks) + (SELECT COUNT(*) FROM upload_queue)",
        {}, [](const Row& r) { return r.integer(0); });
  });
  EXPECT_EQ(**left, 0);
  EXPECT_FALSE(std::filesystem::exists(recordings / started.value.get<std::string>()));
}

}  // namespace
}  // namespace tovelin::commands
