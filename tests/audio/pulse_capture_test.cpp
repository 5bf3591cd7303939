// The capture thread on the real PulseAudio daemon: levels, process loopback, lost devices and
// default changes. Every wait is for audio or an event to arrive, with a generous bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio/capture_thread.h"
#include "support/block_collector.h"
#include "support/capture_log.h"
#include "support/pulse_env.h"
#include "support/temp_dir.h"

namespace tovelin::audio {
namespace {

using namespace std::chrono_literals;
using testing::run_command;

// Polls every 5 ms. `ready` is evaluated before the deadline is looked at, so it runs at least
// once, and a condition that comes true during the last sleep still counts. For state that only
// the status flags or the log show; waits on blocks go through the collector.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// `from` is a block index, not a sample position. With `from` at or past the end the result is 0,
// so a test can note the block count, wait for a peak from there on, and stay unsatisfied until
// new blocks come.
float peak_of(const std::vector<CaptureBlock>& blocks, std::size_t from = 0) {
  float peak = 0;
  for (std::size_t i = from; i < blocks.size(); ++i)
    peak = std::max(peak, blocks[i].peak);
  return peak;
}

std::size_t samples_in(const std::vector<CaptureBlock>& blocks) {
  std::size_t total = 0;
  for (const auto& b : blocks)
    total += b.samples.size();
  return total;
}

// The tests share one daemon, so what a test loads or makes the default has to be undone in
// `TearDown`. `start` runs once the test's sinks exist, and the player's place before or after it
// is part of each scenario.
class PulseCapture : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but not `TearDown`, which is why that checks
  // `collector_` before using it.
  void SetUp() override {
    auto reason = testing::pulse_unavailable_reason();
    ASSERT_TRUE(reason.empty()) << reason;
    tone_ = dir_.path() / "tone.wav";
    quiet_ = dir_.path() / "quiet.wav";
    // The two amplitudes lie far enough apart for a peak to tell which tone was recorded: above
    // 0.4 only the 0.5 tone fits, while 0.1 is passed by either.
    testing::write_tone(tone_, 60, 440, 0.5);
    testing::write_tone(quiet_, 60, 660, 0.2);
  }

  void TearDown() override {
    // The handle goes first: the capture holds the sending end of the channel, and the collector
    // sees it closed only after the capture has ended.
    handle_.reset();
    if (collector_) {
      EXPECT_TRUE(collector_->wait_closed());
    }
    for (const auto& module : modules_)
      run_command("pactl unload-module " + module);
    // A test may have made its own sink the default; the next one expects the speakers.
    run_command("pactl set-default-sink speakers");
  }

  void start(CaptureConfig config) {
    auto channel = make_block_channel(512);
    collector_ = std::make_unique<testing::BlockCollector>(std::move(channel.receiver));
    auto h = start_capture(std::move(config), std::move(channel.sender));
    ASSERT_TRUE(h) << error_detail(h.error());
    handle_.emplace(std::move(*h));
  }

  // pactl prints the new module's index and a newline. The newline is stripped, "23\n" becoming
  // "23", so the index can be put into an unload command.
  std::string load_sink(const std::string& name) {
    auto out = run_command("pactl load-module module-null-sink sink_name=" + name +
                           " sink_properties=device.description=" + name);
    EXPECT_EQ(out.exit_code, 0);
    while (!out.output.empty() && out.output.back() == '\n')
      out.output.pop_back();
    modules_.push_back(out.output);
    return out.output;
  }

  static CaptureConfig system(std::optional<std::string> device = std::nullopt) {
    CaptureConfig c;
    c.channel = AudioChannel::kSystem;
    c.loopback = true;
    c.device_id = std::move(device);
    return c;
  }

  testing::TempDir dir_;
  std::filesystem::path tone_;
  std::filesystem::path quiet_;
  // Declared before the collector and the handle, so it is destroyed after them and is there for
  // events logged while the capture ends.
  testing::CaptureLog log_;
  std::unique_ptr<testing::BlockCollector> collector_;
  std::optional<CaptureHandle> handle_;
  std::vector<std::string> modules_;
};

TEST_F(PulseCapture, ATonePlayedIntoTheSpeakersArrivesFromTheMonitorAtItsLevel) {
  start(system());
  testing::ChildProcess player({"paplay", "--device=speakers", tone_.string()});
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return peak_of(b) > 0.3f; }))
      << "no tone arrived";
  // Let a few more blocks come so the peak is the tone's, not its fade-in.
  const auto count = collector_->blocks().size();
  ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return b.size() > count + 20; }));
  auto blocks = collector_->blocks();
  EXPECT_NEAR(peak_of(blocks), 0.5f, 0.05f);
  // The level is an integer: a peak of 0.5 is expected to read near 500.
  const auto level = handle_->status->level.load();
  EXPECT_GE(level, 400u);
  EXPECT_LE(level, 550u);
  EXPECT_TRUE(handle_->status->active.load());
  // Each block must start where the previous one ended: after blocks of 160 and 160 samples the
  // next starts at 320. A lost or repeated block breaks the sum.
  std::uint64_t next = 0;
  for (const auto& b : blocks) {  // one continuous timeline
    ASSERT_EQ(b.start_sample, next);
    next += b.samples.size();
  }
  auto started = log_.events_named("capture_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("loopback"), "true");
}

TEST_F(PulseCapture, ProcessLoopbackRecordsOnlyTheChosenProcessTree) {
  // The chosen application is a shell whose child plays the quiet tone, a little after the
  // capture has begun; the other application plays the loud tone all along.
  testing::ChildProcess other({"paplay", "--device=speakers", tone_.string()});
  testing::ChildProcess chosen(
      {"sh", "-c", "sleep 1; paplay --device=speakers '" + quiet_.string() + "'"});
  auto config = system();
  config.process_id = static_cast<std::uint32_t>(chosen.pid());
  start(config);
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return peak_of(b) > 0.1f; }))
      << "the chosen process's audio never arrived";
  // A hundred more blocks give the loud tone time to show up if it leaked in; a peak of 0.5 would
  // fall outside the 0.16 to 0.24 allowed below.
  const auto count = collector_->blocks().size();
  ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return b.size() > count + 100; }));
  EXPECT_NEAR(peak_of(collector_->blocks()), 0.2f, 0.04f);  // the loud tone is not in it
  EXPECT_FALSE(handle_->status->fell_back.load());
  auto started = log_.events_named("capture_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("process_id"), std::to_string(chosen.pid()));
  EXPECT_EQ(started[0].field("rate"), "48000");

  // The tree ends: the capture goes over to the output endpoint, where the loud tone plays.
  chosen.kill_and_wait();
  ASSERT_TRUE(eventually([&] { return handle_->status->fell_back.load(); }));
  const auto after = collector_->blocks().size();
  // The chosen application's 0.2 cannot reach 0.4, so only the other player, still running,
  // satisfies this.
  ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return peak_of(b, after) > 0.4f; }));
  EXPECT_EQ(log_.count("process_loopback_lost_using_endpoint"), 1u);
}

TEST_F(PulseCapture, UnloadingTheChosenDeviceBringsCaptureBackOnTheDefault) {
  const std::string module = load_sink("usbheadset");
  start(system("usbheadset"));
  // Blocks must be flowing first, so that the unload hits a running stream and not the opening of
  // one.
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() > 10; }));
  ASSERT_EQ(run_command("pactl unload-module " + module).exit_code, 0);
  // The module is already gone; `TearDown` must not unload it a second time.
  modules_.clear();
  ASSERT_TRUE(eventually([&] { return log_.count("capture_started") >= 2; }))
      << "capture did not come back";
  EXPECT_EQ(log_.count("selected_device_missing_using_default"), 1u);
  // The loss may show up first as a failed stream or as a device notification. Either is accepted,
  // but the sum of 1 means it was handled once.
  EXPECT_EQ(log_.count("capture_failed_reopening") + log_.count("capture_reopening"), 1u);
  EXPECT_TRUE(handle_->status->device_changed.load());
  ASSERT_TRUE(collector_->wait_for([](const auto& b) {
    // The single boundary block marks the join between the two runs.
    return std::ranges::count_if(b, [](const auto& x) { return x.boundary; }) == 1;
  }));
  // And it records the default sink now.
  testing::ChildProcess player({"paplay", "--device=speakers", tone_.string()});
  const auto after = collector_->blocks().size();
  ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return peak_of(b, after) > 0.3f; }));
}

TEST_F(PulseCapture, ADefaultSinkChangeEndsAnEndpointRunByNotification) {
  load_sink("dock");
  start(system());
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() > 10; }));
  ASSERT_EQ(run_command("pactl set-default-sink dock").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return log_.count("capture_started") >= 2; }));
  auto reopening = log_.events_named("capture_reopening");
  ASSERT_EQ(reopening.size(), 1u);
  EXPECT_EQ(reopening[0].field("reason"), "device_notification");
  EXPECT_EQ(reopening[0].field("channel"), "system");
  // The old default sink still exists, so its stream does not fail; the notification alone has to
  // end the run.
  EXPECT_EQ(log_.count("capture_failed_reopening"), 0u);
  EXPECT_TRUE(handle_->status->device_changed.load());
  // The new run records the new default.
  testing::ChildProcess player({"paplay", "--device=dock", tone_.string()});
  const auto after = collector_->blocks().size();
  ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return peak_of(b, after) > 0.3f; }));
}

TEST_F(PulseCapture, TheMicrophoneRecordsItsFeed) {
  CaptureConfig config;
  config.channel = AudioChannel::kMicrophone;
  start(config);
  testing::ChildProcess player({"paplay", "--device=micfeed", tone_.string()});
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return peak_of(b) > 0.3f; }));
  ASSERT_TRUE(eventually([&] { return handle_->status->silent_seconds.load() == 0; }));
  // Once the feed falls quiet the source still delivers (zeros): a microphone that delivers
  // shows no silence.
  player.kill_and_wait();
  const auto from = samples_in(collector_->blocks());
  std::uint32_t most_silent = 0;
  // The highest value is kept on each poll, so a brief rise is caught too. The wait ends after
  // 48000 further samples, three seconds at 16 kHz.
  ASSERT_TRUE(eventually([&] {
    most_silent = std::max(most_silent, handle_->status->silent_seconds.load());
    return samples_in(collector_->blocks()) >= from + 3 * 16000;
  }));
  EXPECT_EQ(most_silent, 0u);
}

// An output with nothing playing: its monitor delivers exact zeros, which count as silence
// until something plays.
TEST_F(PulseCapture, AnOutputWithNothingPlayingCountsAsSilence) {
  // A sink of its own, with no other test audio playing into it, keeps the monitor at zeros.
  load_sink("quiet_room");
  start(system("quiet_room"));
  ASSERT_TRUE(eventually([&] { return handle_->status->silent_seconds.load() >= 2; }));
  testing::ChildProcess player({"paplay", "--device=quiet_room", quiet_.string()});
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return peak_of(b) > 0.1f; }));
  // Polled, since the status may be updated a moment after the block arrives. The count must
  // return to 0, not merely stop growing.
  ASSERT_TRUE(eventually([&] { return handle_->status->silent_seconds.load() == 0; }));
}

}  // namespace
}  // namespace tovelin::audio
