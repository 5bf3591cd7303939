// The capture thread against the scripted backend and a clock that moves only when told.
#include "audio/capture_thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "support/block_collector.h"
#include "support/capture_log.h"
#include "support/fake_audio_backend.h"
#include "support/fake_clock.h"

namespace tovelin::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioFailure;
using platform::AudioFlow;
using platform::MixFormat;
using testing::FakeAudioBackend;

constexpr MixFormat kMono16k{platform::kFormatTagFloat, 1, 16000, 32, 0};
constexpr MixFormat kStereo48k{platform::kFormatTagFloat, 2, 48000, 32, 0};

std::size_t boundaries(const std::vector<CaptureBlock>& blocks) {
  return static_cast<std::size_t>(
      std::ranges::count_if(blocks, [](const auto& b) { return b.boundary; }));
}

// The timeline has no holes and no overlaps.
void expect_contiguous(const std::vector<CaptureBlock>& blocks) {
  std::uint64_t next = 0;
  for (const auto& b : blocks) {
    ASSERT_EQ(b.start_sample, next);
    next += b.samples.size();
  }
}

// Where the timeline of these blocks ends.
std::uint64_t timeline_end(const std::vector<CaptureBlock>& blocks) {
  return blocks.empty() ? 0 : blocks.back().start_sample + blocks.back().samples.size();
}

class CaptureThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_->add_endpoint(AudioFlow::kCapture, "mic", "Microphone", kMono16k);
    backend_->add_endpoint(AudioFlow::kRender, "spk", "Speakers", kStereo48k);
    backend_->add_endpoint(AudioFlow::kRender, "hdmi", "HDMI", kStereo48k);
    backend_->set_default(AudioFlow::kCapture, "mic");
    backend_->set_default(AudioFlow::kRender, "spk");
  }

  void TearDown() override {
    clock_->set_free_running(true);
    handle_.reset();
    if (collector_) {
      EXPECT_TRUE(collector_->wait_closed());
    }
    collector_.reset();
  }

  static CaptureConfig microphone() {
    CaptureConfig c;
    c.channel = AudioChannel::kMicrophone;
    return c;
  }
  static CaptureConfig system(std::optional<std::uint32_t> pid = std::nullopt) {
    CaptureConfig c;
    c.channel = AudioChannel::kSystem;
    c.loopback = true;
    c.process_id = pid;
    return c;
  }

  Result<CaptureHandle> start_raw(CaptureConfig config) {
    auto channel = make_block_channel(100000);
    collector_ = std::make_unique<testing::BlockCollector>(std::move(channel.receiver));
    return start_capture(std::move(config), std::move(channel.sender), {backend_, clock_});
  }

  // Starts, expects success, and waits until the first pass is over. The clock counts the
  // sleeps of every capture a test has started, so the one to wait for is the next one.
  CaptureHandle& start(CaptureConfig config) {
    const auto sleeps = clock_->sleeps();
    auto h = start_raw(std::move(config));
    EXPECT_TRUE(h) << (h ? "" : error_detail(h.error()));
    if (h)
      handle_.emplace(std::move(*h));
    EXPECT_TRUE(clock_->wait_for_sleeps(sleeps + 1));
    return *handle_;
  }

  // Stops the thread and waits until it has let go of the channel; the clock stays stepped.
  // The stop comes first: a thread let run free before it sees the stop would race on through
  // passes of fake time, padding the timeline far past where the test left it.
  void stop_thread() {
    handle_->stop->store(true);
    clock_->set_free_running(true);
    handle_.reset();
    ASSERT_TRUE(collector_->wait_closed());
    clock_->set_free_running(false);
  }

  CaptureStatus& status() { return *handle_->status; }

  std::shared_ptr<FakeAudioBackend> backend_ = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::unique_ptr<testing::BlockCollector> collector_;
  std::optional<CaptureHandle> handle_;
  testing::CaptureLog log_;
};

TEST_F(CaptureThreadTest, FillsSilenceOnlyBeyondFiftyMillisecondsOfLag) {
  struct Case {
    std::chrono::nanoseconds before_open;  // how long before the open the timeline began
    std::size_t fill;                      // zeros sent at the pass 10 ms after the open
  };
  // The pass 10 ms after the open is 800 samples (50 ms) behind, or 801.
  for (const Case c : {Case{40ms, 0}, Case{40ms + 62500ns, 801}}) {
    auto config = microphone();
    config.origin = clock_->now() - c.before_open;
    start(config);
    EXPECT_TRUE(collector_->blocks().empty());  // 640 or 641 behind at the open: tolerated
    ASSERT_TRUE(clock_->advance_and_settle(10ms));
    auto blocks = collector_->blocks();
    if (c.fill == 0) {
      EXPECT_TRUE(blocks.empty());
    } else {
      ASSERT_TRUE(collector_->wait_for([](const auto& b) { return !b.empty(); }));
      blocks = collector_->blocks();
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].start_sample, 0u);
      EXPECT_EQ(blocks[0].samples.size(), c.fill);
      EXPECT_EQ(blocks[0].peak, 0.0f);
      EXPECT_FALSE(blocks[0].boundary);
      EXPECT_EQ(status().level.load(), 0u);
    }
    stop_thread();
  }
}

TEST_F(CaptureThreadTest, AudioThatComesLateIsNotPushedBackByZerosButAStreamThatFallsSilentIs) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // [0, 160)
  // The stream is held up for 150 ms (2400 samples behind), then delivers all it holds.
  ASSERT_TRUE(clock_->run_for(150ms));
  EXPECT_EQ(collector_->blocks().size(), 1u) << "late audio taken for missing audio";
  for (int i = 0; i < 15; ++i)
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.25f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() == 16; }));
  auto blocks = collector_->blocks();
  for (const auto& b : blocks)
    EXPECT_NE(b.peak, 0.0f);
  EXPECT_EQ(timeline_end(blocks), 16u * 160u);

  // Then it delivers nothing: once the device could hold no more, the lag is filled.
  ASSERT_TRUE(clock_->run_for(190ms));
  EXPECT_EQ(collector_->blocks().size(), 16u);
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() == 17; }));
  blocks = collector_->blocks();
  EXPECT_EQ(blocks.back().peak, 0.0f);
  EXPECT_EQ(timeline_end(blocks), timeline_samples(clock_->now() - *config.origin));
  expect_contiguous(blocks);
}

TEST_F(CaptureThreadTest, AfterAStallOnlyWhatWasLostIsFilledInFrontOfTheAudioStillComing) {
  struct Case {
    const char* name;
    int held;                                        // 10 ms packets the device kept
    std::optional<std::chrono::nanoseconds> unread;  // as the stream reports it after the stall
    std::size_t zeros;                               // filled after the audio the device held
    int backlog = 0;  // 10 ms packets more, 10 in each pass after the stall's
    bool quiet = false;  // then the stream delivers nothing for 200 ms
  };
  const Case cases[] = {
      {"all of the lag on its way", 10, 300ms, 0},
      // Less than the device can hold is missing, and nothing more comes: it was lost.
      {"a short stretch lost", 25, 0ns, 2400},
      // A stream that cannot tell is late while it delivers; once it has delivered nothing for
      // 200 ms, the lag is filled: up to the pass that finds it so (610 ms: 9760 samples).
      {"the stream cannot tell", 10, std::nullopt, 0},
      {"the stream cannot tell, then falls silent", 10, std::nullopt, 9760 - 1760, 0, true},
      {"the stream cannot tell, a lag it could hold", 25, std::nullopt, 0},
      // A stall of 400 ms whose backlog comes over the passes after it: all of it is kept, in
      // place.
      {"the stream cannot tell, its backlog over several passes", 10, std::nullopt, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->set_unread_audio(std::nullopt);
    auto config = microphone();
    config.origin = clock_->now();
    start(config);
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
    ASSERT_TRUE(clock_->advance_and_settle(10ms));  // [0, 160)
    // The thread is not scheduled for 400 ms; then the device holds part of what came
    // meanwhile, and the stream tells how much more it has that it has not handed out.
    for (int i = 0; i < c.held; ++i)
      backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.25f), 1));
    backend_->set_unread_audio(c.unread);
    ASSERT_TRUE(clock_->advance_and_settle(400ms));  // 410 ms: 6560 samples
    std::size_t audio_blocks = 1 + static_cast<std::size_t>(c.held);
    ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return b.size() >= audio_blocks; }));
    for (int sent = 0; sent < c.backlog; sent += 10) {
      for (int i = 0; i < 10; ++i)
        backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.125f), 1));
      audio_blocks += 10;
      ASSERT_TRUE(clock_->advance_and_settle(10ms));
      ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return b.size() >= audio_blocks; }));
    }
    if (c.quiet) {
      ASSERT_TRUE(clock_->run_for(210ms));
      ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return b.size() > audio_blocks; }));
    }
    stop_thread();
    auto blocks = collector_->blocks();
    ASSERT_EQ(blocks.size(), audio_blocks + (c.zeros > 0 ? 1 : 0));
    EXPECT_EQ(timeline_end(std::vector(blocks.begin(), blocks.begin() + audio_blocks)),
              160u * audio_blocks);
    for (std::size_t i = 0; i < audio_blocks; ++i)
      EXPECT_NE(blocks[i].peak, 0.0f) << i;
    if (c.zeros > 0) {
      EXPECT_EQ(blocks.back().samples, std::vector<float>(c.zeros, 0.0f));
    }
    // What is left of the lag is the audio on its way, which follows in its place.
    if (c.unread) {
      EXPECT_EQ(timeline_end(blocks) + timeline_samples(*c.unread), 6560u);
    }
    expect_contiguous(blocks);
  }
}

// A stream that lost a stretch while the thread was held up still holds audio from before the
// loss: that audio goes on at the end of the timeline first, and only then is the rest of the lag
// filled, in front of what the stream holds by then.
TEST_F(CaptureThreadTest, AudioTheStreamHeldFromBeforeALossGoesInFrontOfTheFill) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // [0, 160)
  // The thread is not scheduled for 400 ms: the device kept 100 ms of it, 150 ms more are on
  // their way, the rest was lost.
  for (int i = 0; i < 10; ++i)
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.25f), 1));
  backend_->set_unread_audio(150ms);
  ASSERT_TRUE(clock_->advance_and_settle(400ms));  // 410 ms: 6560 samples
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() >= 11; }));
  EXPECT_EQ(collector_->blocks().size(), 11u) << "zeros in front of the audio still held";
  // The 150 ms arrive; then the stream holds 10 ms.
  for (int i = 0; i < 15; ++i)
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.125f), 1));
  backend_->set_unread_audio(10ms);
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // 420 ms: 6720 samples
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() >= 27; }));
  stop_thread();
  auto blocks = collector_->blocks();
  ASSERT_EQ(blocks.size(), 27u);
  for (std::size_t i = 1; i < 26; ++i)
    EXPECT_EQ(blocks[i].peak, i < 11 ? 0.25f : 0.125f) << i;
  EXPECT_EQ(blocks[26].start_sample, 26u * 160u);
  // The lag less the 10 ms still coming.
  EXPECT_EQ(blocks[26].samples, std::vector<float>(6720 - 160 - 26 * 160, 0.0f));
  expect_contiguous(blocks);
}

// A stream that delivered nothing for longer than it may be late (the stretch is filled with
// zeros) and then delivers all of it at once: the timeline stays at wall time, what would lie
// past it is dropped, and the audio after it follows at the end.
TEST_F(CaptureThreadTest, AudioForAStretchAlreadyFilledDoesNotTakeTheTimelinePastWallTime) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // [0, 160)
  ASSERT_TRUE(clock_->run_for(400ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return timeline_end(b) >= 6560 - 800; }));
  for (int i = 0; i < 40; ++i)
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.25f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // 420 ms: 6720 samples
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return timeline_end(b) >= 6720; }));
  EXPECT_EQ(timeline_end(collector_->blocks()), 6720u);
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.125f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.back().peak == 0.125f; }));
  stop_thread();
  auto blocks = collector_->blocks();
  EXPECT_EQ(blocks.back().start_sample, 6720u);
  EXPECT_EQ(timeline_end(blocks), 6880u);
  expect_contiguous(blocks);
}

TEST_F(CaptureThreadTest, AStreamsFirstAudioLandsWhereItArrivedOnTheTimeline) {
  auto config = microphone();
  config.origin = clock_->now() - 30ms;  // 480 samples behind at the open: tolerated
  start(config);
  EXPECT_TRUE(collector_->blocks().empty());
  // 40 ms after the origin two packets arrive: they end now, so 320 zeros go in front of them.
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.25f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() >= 3; }));
  auto blocks = collector_->blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].samples, std::vector<float>(320, 0.0f));
  EXPECT_EQ(blocks[1].peak, 0.5f);
  EXPECT_EQ(blocks[2].peak, 0.25f);
  EXPECT_EQ(status().level.load(), 250u);  // the last packet's level, not the fill's

  // Later audio is not moved: 30 ms without packets stay within the tolerated lag.
  ASSERT_TRUE(clock_->advance_and_settle(30ms));
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.1f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() >= 4; }));
  blocks = collector_->blocks();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[3].start_sample, 640u);
  expect_contiguous(blocks);

  // A reopened stream's first audio is placed anew, however little the timeline lags.
  backend_->notify_removed("mic");
  ASSERT_TRUE(clock_->run_for(400ms));
  ASSERT_TRUE(backend_->wait_for_opens(2));
  ASSERT_TRUE(clock_->run_for(20ms));
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.2f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.back().peak == 0.2f; }));
  blocks = collector_->blocks();
  EXPECT_EQ(blocks.back().start_sample + 160, timeline_samples(clock_->now() - *config.origin));
  EXPECT_EQ(blocks[blocks.size() - 2].peak, 0.0f);
  EXPECT_EQ(boundaries(blocks), 1u);
  expect_contiguous(blocks);
}

TEST_F(CaptureThreadTest, AFirstPacketWithACaptureTimeStartsThereUpToThirtyMillisecondsBack) {
  struct Case {
    std::chrono::nanoseconds ago;
    std::size_t fill;  // zeros in front of the packet, 50 ms (800 samples) after the origin
  };
  // 20 ms ago: starts at 30 ms. 200 ms ago: would start before the origin; placed 30 ms behind
  // the clock instead (800 - 480 - 160).
  for (const Case c : {Case{20ms, 480}, Case{200ms, 160}}) {
    auto config = microphone();
    config.origin = clock_->now() - 40ms;  // 640 behind at the open: tolerated
    start(config);
    auto packet = FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1);
    packet.captured_ago = c.ago;
    backend_->push_packet(packet);
    ASSERT_TRUE(clock_->advance_and_settle(10ms));
    ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() >= 2; }));
    auto blocks = collector_->blocks();
    ASSERT_EQ(blocks.size(), 2u) << c.ago.count();
    EXPECT_EQ(blocks[0].samples.size(), c.fill) << c.ago.count();
    EXPECT_EQ(blocks[1].peak, 0.5f);
    expect_contiguous(blocks);
    stop_thread();
  }
}

TEST_F(CaptureThreadTest, TheTimelineStartsAtTheConfiguredOriginInBlocksOfAtMostOneChunk) {
  auto config = system();
  config.origin = clock_->now() - 20s;  // the recording began 20 s before this channel opened
  start(config);
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() >= 3; }));
  auto blocks = collector_->blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].samples.size(), 128000u);
  EXPECT_EQ(blocks[1].samples.size(), 128000u);
  EXPECT_EQ(blocks[2].samples.size(), 64000u);
  expect_contiguous(blocks);
}

TEST_F(CaptureThreadTest, WithoutAnOriginTheTimelineStartsAtTheOpen) {
  start(microphone());
  ASSERT_TRUE(clock_->advance_and_settle(40ms));
  EXPECT_TRUE(collector_->blocks().empty());
  ASSERT_TRUE(clock_->advance_and_settle(20ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return !b.empty(); }));
  EXPECT_EQ(collector_->blocks()[0].samples.size(), 960u);
}

TEST_F(CaptureThreadTest, PacketsBecomeBlocksWithPeakAndLevel) {
  struct Case {
    float sample;
    std::uint32_t level;
  };
  const Case cases[] = {{0.5f, 500}, {-0.25f, 250}, {1.5f, 1000}, {0.0f, 0}};
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  std::size_t expected_blocks = 0;
  for (const auto& c : cases) {
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, c.sample), 1));
    ASSERT_TRUE(clock_->advance_and_settle(10ms));
    ++expected_blocks;
    ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return b.size() >= expected_blocks; }));
    auto block = collector_->blocks().back();
    EXPECT_EQ(block.samples.size(), 160u);
    EXPECT_EQ(block.peak, std::fabs(c.sample));
    EXPECT_EQ(block.channel, AudioChannel::kMicrophone);
    EXPECT_EQ(status().level.load(), c.level) << c.sample;
  }
  expect_contiguous(collector_->blocks());
  EXPECT_TRUE(status().active.load());
}

TEST_F(CaptureThreadTest, PacketsAreCarriedInStorageTheReceiverHandsBack) {
  auto channel = make_block_channel(64);
  auto config = microphone();
  config.origin = clock_->now();
  auto h = start_capture(config, std::move(channel.sender), {backend_, clock_});
  ASSERT_TRUE(h);
  handle_.emplace(std::move(*h));
  ASSERT_TRUE(clock_->wait_for_sleeps(1));
  // Long and short packets by turns: a new vector for a short one would hold just its samples.
  for (int k = 0; k < 40; ++k) {
    const std::size_t size = k % 2 == 0 ? 480 : 160;
    const std::vector<float> played(size, 0.01f * static_cast<float>(k + 1));
    backend_->push_packet(FakeAudioBackend::float_packet(played, 1));
    // As much time as the packet holds: a device delivers no more than it captures.
    ASSERT_TRUE(clock_->advance_and_settle(size == 480 ? 30ms : 10ms));
    CaptureBlock got;
    ASSERT_EQ(channel.receiver.recv_timeout(20s, got), RecvStatus::kBlock) << k;
    EXPECT_EQ(got.samples, played) << k;
    if (k > 0) {
      EXPECT_GE(got.samples.capacity(), 480u) << k;
    }
    channel.receiver.recycle(std::move(got.samples));
  }
  clock_->set_free_running(true);
  handle_.reset();
}

TEST_F(CaptureThreadTest, StereoFortyEightKilohertzPacketsArriveAsMonoSixteenKilohertz) {
  start(system());
  std::vector<float> frames;
  for (int i = 0; i < 480; ++i) {
    frames.push_back(0.2f);
    frames.push_back(0.4f);
  }
  backend_->push_packet(FakeAudioBackend::float_packet(frames, 2));
  backend_->push_packet(FakeAudioBackend::silent_packet(480));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() >= 2; }));
  auto blocks = collector_->blocks();
  ASSERT_EQ(blocks[0].samples.size(), 160u);
  EXPECT_NEAR(blocks[0].samples[0], 0.3f, 1e-6);
  EXPECT_EQ(blocks[1].samples, std::vector<float>(160, 0.0f));  // the silent flag wins
}

// A pass that sends a block shows no silence, however quiet the block: a microphone that
// delivers is working, even while its user only listens. On the system channel a pass of exact
// zeros is what an output with nothing playing delivers, and counts as silence.
TEST_F(CaptureThreadTest, SilenceCountsThePassesWithoutABlock) {
  struct Case {
    const char* name;
    CaptureConfig config;
    FakeAudioBackend::Packet steady;
    std::uint32_t after_45_seconds;
  } cases[] = {
      {"a quiet microphone", microphone(),
       FakeAudioBackend::float_packet(std::vector<float>(160, 0.003f), 1), 0},
      {"a microphone delivering zeros", microphone(),
       FakeAudioBackend::float_packet(std::vector<float>(160, 0.0f), 1), 0},
      {"a microphone delivering silent packets", microphone(), FakeAudioBackend::silent_packet(160),
       0},
      {"a quiet output", system(),
       FakeAudioBackend::float_packet(std::vector<float>(960, 0.003f), 2), 0},
      {"an output with nothing playing", system(),
       FakeAudioBackend::float_packet(std::vector<float>(960, 0.0f), 2), 45},
      {"an output delivering silent packets", system(), FakeAudioBackend::silent_packet(480), 45},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.config.origin = clock_->now();
    backend_->set_steady_packet(c.steady);
    start(c.config);
    ASSERT_TRUE(clock_->run_for(45s));
    EXPECT_EQ(status().silent_seconds.load(), c.after_45_seconds);
    EXPECT_GT(collector_->blocks().size(), 4000u);  // it delivered all along
    backend_->set_steady_packet(std::nullopt);
    stop_thread();
    collector_.reset();
  }
}

// What the passes without a block counted is cleared only by a block above 0.004; a quieter
// one shows no silence for its own pass but leaves the count to go on.
TEST_F(CaptureThreadTest, OnlyABlockAboveTheSilencePeakClearsTheCount) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  ASSERT_TRUE(clock_->run_for(1500ms));
  EXPECT_EQ(status().silent_seconds.load(), 1u);
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.004f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  EXPECT_EQ(status().silent_seconds.load(), 0u);
  ASSERT_TRUE(clock_->run_for(500ms));
  EXPECT_EQ(status().silent_seconds.load(), 2u);
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.0041f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  EXPECT_EQ(status().silent_seconds.load(), 0u);
  ASSERT_TRUE(clock_->run_for(1500ms));
  EXPECT_EQ(status().silent_seconds.load(), 1u);
}

TEST_F(CaptureThreadTest, ADeviceThatDeliversNothingCountsUpAndStillAdvancesTheTimeline) {
  auto config = system();
  config.origin = clock_->now();
  start(config);
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(clock_->advance_and_settle(10ms));
  EXPECT_EQ(status().silent_seconds.load(), 2u);
  auto blocks = collector_->blocks();
  std::uint64_t total = 0;
  for (const auto& b : blocks)
    total += b.samples.size();
  EXPECT_GE(total, 40000u - 800u);
  EXPECT_LE(total, 40000u);
  expect_contiguous(blocks);
}

TEST_F(CaptureThreadTest, NothingIsSentWhilePausedAndThePauseIsCutFromTheTimeline) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  ASSERT_TRUE(clock_->advance_and_settle(100ms));  // 1600 samples of fill
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() == 1; }));
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.9f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // sent: level 900
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() == 2; }));
  EXPECT_EQ(status().level.load(), 900u);

  handle_->paused->store(true);
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.7f), 1));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(clock_->advance_and_settle(100ms));
  EXPECT_EQ(collector_->blocks().size(), 2u);
  EXPECT_EQ(status().level.load(), 0u);
  EXPECT_EQ(status().silent_seconds.load(), 0u);

  handle_->paused->store(false);
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(clock_->advance_and_settle(100ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() == 3; }));
  auto blocks = collector_->blocks();
  // Unpaused time: 120 ms up to the pass that saw the pause, 100 ms after the pass that saw the
  // resume.
  EXPECT_EQ(blocks[2].start_sample + blocks[2].samples.size(), 220u * 16u);
  for (const auto& b : blocks)
    EXPECT_NE(b.peak, 0.7f);  // the paused packet was dropped
  expect_contiguous(blocks);
}

// Audio counts by when it was captured (the stream's unread audio tells when what the thread
// takes was captured), not by when the thread reads it: a pause and a resume cut at the
// recorder's instants, and a stop's end takes what was captured before it. Each case: a first
// packet [0, 160) at 10 ms, then what the case does; then the blocks after the first packet.
TEST_F(CaptureThreadTest, AudioIsPlacedByWhenItWasCaptured) {
  using Packets = std::vector<std::pair<int, float>>;  // packets of 160 samples, and their level
  struct Case {
    const char* name;
    std::function<void(MonoTime origin)> act;
    Packets expected;  // the blocks after the first packet, in order, with their sizes
    std::uint64_t end;  // where the timeline ends
  };
  auto packets = [](FakeAudioBackend& backend, int count, float level) {
    for (int i = 0; i < count; ++i)
      backend.push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, level), 1));
  };
  // Paused at 10 ms while the stream delivers a packet in each paused pass; after 100 ms a last
  // packet comes, and the recorder's resume at `resume`.
  auto resume_after_a_delivering_pause = [&](MonoTime origin, std::chrono::milliseconds resume) {
    backend_->set_unread_audio(0ns);
    backend_->set_steady_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.7f), 1));
    set_capture_paused(*handle_, true, origin + 10ms);
    ASSERT_TRUE(clock_->run_for(100ms));
    backend_->set_steady_packet(std::nullopt);
    packets(*backend_, 1, 0.25f);
    set_capture_paused(*handle_, false, origin + resume);
    ASSERT_TRUE(clock_->advance_and_settle(10ms));
  };
  const Case cases[] = {
      {"a resume handled after a stall in the pause drops what the pause captured",
       [&](MonoTime origin) {
         set_capture_paused(*handle_, true, origin + 10ms);
         backend_->set_unread_audio(0ns);
         packets(*backend_, 1, 0.7f);
         ASSERT_TRUE(clock_->advance_and_settle(10ms));
         // Held up for 300 ms: the stream holds what came in the pause; the resume was queued.
         packets(*backend_, 30, 0.7f);
         set_capture_paused(*handle_, false, origin + 320ms);
         ASSERT_TRUE(clock_->advance_and_settle(300ms));
         packets(*backend_, 1, 0.25f);
         ASSERT_TRUE(clock_->advance_and_settle(10ms));
       },
       {{160, 0.25f}},
       320},
      {"a pause handled after a stall keeps what was captured before it",
       [&](MonoTime origin) {
         packets(*backend_, 30, 0.25f);
         backend_->set_unread_audio(0ns);
         set_capture_paused(*handle_, true, origin + 310ms);
         ASSERT_TRUE(clock_->advance_and_settle(300ms));
         packets(*backend_, 1, 0.7f);
         ASSERT_TRUE(clock_->advance_and_settle(10ms));
       },
       Packets(30, {160, 0.25f}),
       4960},
      {"a resume 5 ms before the look cuts inside the packet",
       [&](MonoTime origin) {
         // The look at 120 ms finds the packet of the last 10 ms, the resume 5 ms into it.
         resume_after_a_delivering_pause(origin, 115ms);
       },
       {{80, 0.25f}},
       240},
      {"a resume whose instant an earlier paused look passed puts zeros for what it dropped",
       [&](MonoTime origin) {
         // The look at 110 ms still found the pause, and dropped [100, 110) ms; the recorder's
         // resume was at 105 ms.
         resume_after_a_delivering_pause(origin, 105ms);
       },
       {{80, 0.0f}, {160, 0.25f}},
       400},
      {"a stop handled after a stall takes what the stream still brings from before the end",
       [&](MonoTime origin) {
         packets(*backend_, 20, 0.25f);
         backend_->set_unread_audio(200ms);
         ASSERT_TRUE(clock_->advance_and_settle(400ms));  // 410 ms: 200 ms still unread
         backend_->set_steady_packet(
             FakeAudioBackend::float_packet(std::vector<float>(160, 0.125f), 1));
         end_capture_at(*handle_, origin + 410ms);
       },
       [] {
         Packets p(20, {160, 0.25f});
         p.insert(p.end(), 20, {160, 0.125f});
         return p;
       }(),
       6560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->set_unread_audio(std::nullopt);
    backend_->set_steady_packet(std::nullopt);
    auto config = microphone();
    config.origin = clock_->now();
    start(config);
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
    ASSERT_TRUE(clock_->advance_and_settle(10ms));  // [0, 160)
    c.act(*config.origin);
    if (HasFatalFailure()) return;
    const MonoTime end = clock_->now();
    if (!handle_->end->get()) end_capture_at(*handle_, end);
    stop_thread();
    backend_->set_steady_packet(std::nullopt);
    auto blocks = collector_->blocks();
    ASSERT_GE(blocks.size(), 1 + c.expected.size());
    EXPECT_EQ(blocks[0].peak, 0.5f);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(blocks[1 + i].samples.size(), std::size_t(c.expected[i].first)) << i;
      EXPECT_EQ(blocks[1 + i].peak, c.expected[i].second) << i;
    }
    // Anything after is zeros up to the end.
    for (std::size_t i = 1 + c.expected.size(); i < blocks.size(); ++i)
      EXPECT_EQ(blocks[i].peak, 0.0f) << i;
    EXPECT_EQ(timeline_end(std::vector(blocks.begin(), blocks.begin() + 1 + c.expected.size())),
              c.end);
    expect_contiguous(blocks);
  }
}

// After a resume the thread waits for the audio the pause left in the stream without filling
// the lag; a stream that delivers nothing at all leaves nothing to wait for.
TEST_F(CaptureThreadTest, AResumedStreamThatDeliversNothingIsFilledAsAnyOther) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // [0, 160)
  set_capture_paused(*handle_, true, *config.origin + 10ms);
  ASSERT_TRUE(clock_->run_for(100ms));
  backend_->set_unread_audio(300ms);  // says much is on its way, and nothing ever comes
  set_capture_paused(*handle_, false, clock_->now());
  ASSERT_TRUE(clock_->run_for(400ms));
  ASSERT_TRUE(collector_->wait_for([&](const auto& b) {
    return timeline_end(b) + 800 >= timeline_samples(clock_->now() - *config.origin - 100ms);
  }));
  stop_thread();
  expect_contiguous(collector_->blocks());
}

TEST_F(CaptureThreadTest, OneBoundaryBlockPerOutageHoweverManyReopensFail) {
  clock_->set_free_running(true);
  start(system());
  backend_->set_steady_packet(FakeAudioBackend::float_packet(std::vector<float>(960, 0.1f), 2));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() >= 5; }));

  backend_->fail_at("activate", AudioFailure{"", -5, false}, 3);
  backend_->break_stream();
  ASSERT_TRUE(backend_->wait_for_opens(2));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return boundaries(b) == 1; }));
  EXPECT_EQ(log_.count("capture_failed_reopening"), 4u);  // the run, then three attempts
  EXPECT_TRUE(status().device_changed.load());
  EXPECT_FALSE(status().fell_back.load());

  const auto before = collector_->blocks().size();
  ASSERT_TRUE(collector_->wait_for([&](const auto& b) { return b.size() >= before + 5; }));
  backend_->break_stream();
  ASSERT_TRUE(backend_->wait_for_opens(3));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return boundaries(b) == 2; }));
  handle_.reset();
  ASSERT_TRUE(collector_->wait_closed());
  auto blocks = collector_->blocks();
  EXPECT_EQ(boundaries(blocks), 2u);
  expect_contiguous(blocks);
  for (const auto& b : blocks) {
    if (b.boundary) {
      EXPECT_TRUE(b.samples.empty());
    }
  }
  auto failed = log_.events_named("capture_failed_reopening");
  EXPECT_EQ(failed[0].field("code"), "audio_unavailable");
  // The stream fails at whichever packet call comes next.
  EXPECT_TRUE(failed[0].field("detail").ends_with(": -2004287484\"")) << failed[0].field("detail");
  EXPECT_EQ(failed[1].field("detail"), "\"Activate: -5\"");
  EXPECT_EQ(log_.count("capture_finished"), 1u);
}

TEST_F(CaptureThreadTest, AStreamThatFailsInItsFirstAudioPassKeepsThatAudioOnTheTimeline) {
  struct Case {
    const char* name;
    CaptureConfig config;
    // The first gives the pass's one block, [0, 160) of 0.5; the rest follow it in the pass.
    std::vector<FakeAudioBackend::Packet> packets;
    // Runs while the first packet's release is held, and makes a later call of the pass fail.
    std::function<void(FakeAudioBackend&)> fail;
    std::string detail;  // of the failure that ends the run
  };
  const Case cases[] = {
      {"the stream breaks",
       microphone(),
       {FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1)},
       [](FakeAudioBackend& b) { b.break_stream(); },
       "\"GetNextPacketSize: -2004287484\""},
      // One 48 kHz frame is too little for a 16 kHz sample: the packet gives no block.
      {"releasing a packet that gives no sample fails",
       system(),
       {FakeAudioBackend::float_packet(std::vector<float>(960, 0.5f), 2),
        FakeAudioBackend::float_packet({0.5f, 0.5f}, 2)},
       [](FakeAudioBackend& b) {
         const int gets = b.calls("get_buffer");
         b.hold("get_buffer");
         b.release("release_buffer");
         EXPECT_TRUE(b.wait_for_calls("get_buffer", gets + 1));
         b.fail_at("release_buffer", AudioFailure{"", -5, false});
         b.release("get_buffer");
       },
       "\"ReleaseBuffer: -5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opens = backend_->opens().size();
    const auto failures = log_.events_named("capture_failed_reopening").size();
    auto config = c.config;
    config.origin = clock_->now();
    start(config);
    for (const auto& p : c.packets)
      backend_->push_packet(p);
    // The pass holds its first block back until it is placed; it fails before that.
    const int releases = backend_->calls("release_buffer");
    backend_->hold("release_buffer");
    clock_->advance(10ms);
    EXPECT_TRUE(backend_->wait_for_calls("release_buffer", releases + 1));
    c.fail(*backend_);
    backend_->release("release_buffer");
    ASSERT_TRUE(collector_->wait_for([](const auto& b) { return boundaries(b) == 1; }));
    ASSERT_TRUE(clock_->run_for(400ms));
    ASSERT_TRUE(backend_->wait_for_opens(opens + 2));
    ASSERT_TRUE(clock_->run_for(20ms));
    stop_thread();
    auto blocks = collector_->blocks();
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].peak, 0.5f);
    EXPECT_EQ(blocks[0].start_sample, 0u);
    EXPECT_EQ(blocks[0].samples, std::vector<float>(160, 0.5f));
    EXPECT_TRUE(blocks[1].boundary);
    EXPECT_EQ(blocks[1].start_sample, 160u);
    expect_contiguous(blocks);
    const auto failed = log_.events_named("capture_failed_reopening");
    ASSERT_GT(failed.size(), failures);
    EXPECT_EQ(failed[failures].field("detail"), c.detail);
  }
}

TEST_F(CaptureThreadTest, AStopWithAnEndInstantEndsTheTimelineExactlyThere) {
  struct Case {
    const char* name;
    bool packet_after_stop;  // the device holds one more packet when the stop comes
    std::uint64_t end;       // samples from the origin to the end instant
    std::vector<std::size_t> sizes;  // of the blocks after the first two packets'
  };
  const Case cases[] = {
      // 45 ms in, 25 ms without audio: a lag within what the running fill tolerates, filled now.
      {"lag filled", false, 720, {400}},
      // 25 ms in, a 10 ms packet ready from 20 ms on: taken, and cut at the end instant.
      {"last packet cut", true, 400, {80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = microphone();
    config.origin = clock_->now();
    start(config);
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
    ASSERT_TRUE(clock_->advance_and_settle(10ms));
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.25f), 1));
    ASSERT_TRUE(clock_->advance_and_settle(10ms));  // [160, 320) at 20 ms
    ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() == 2; }));
    if (c.packet_after_stop) {
      backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.75f), 1));
    }
    const MonoTime end = *config.origin + std::chrono::nanoseconds(c.end * 62'500);
    clock_->advance(end - clock_->now());  // between two passes
    end_capture_at(*handle_, end);
    stop_thread();
    auto blocks = collector_->blocks();
    ASSERT_EQ(blocks.size(), 2 + c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(blocks[2 + i].samples.size(), c.sizes[i]) << i;
    }
    if (c.packet_after_stop) {
      EXPECT_EQ(blocks.back().peak, 0.75f);
      EXPECT_EQ(blocks.back().samples, std::vector<float>(80, 0.75f));
    } else {
      EXPECT_EQ(blocks.back().samples, std::vector<float>(400, 0.0f));
    }
    EXPECT_EQ(timeline_end(blocks), c.end);
    expect_contiguous(blocks);
  }
}

TEST_F(CaptureThreadTest, AStopDuringAnOutageFillsItUpToTheEndInstantAndAPlainStopDoesNot) {
  for (const bool with_end : {true, false}) {
    SCOPED_TRACE(with_end ? "end instant" : "plain stop");
    auto config = microphone();
    config.origin = clock_->now();
    start(config);
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
    ASSERT_TRUE(clock_->advance_and_settle(10ms));
    backend_->break_stream();
    ASSERT_TRUE(clock_->advance_and_settle(10ms));  // the run ends; the reopen wait begins
    ASSERT_TRUE(collector_->wait_for([](const auto& b) { return boundaries(b) == 1; }));
    ASSERT_TRUE(clock_->run_for(100ms));
    const MonoTime end = clock_->now() + 5ms;
    clock_->advance(5ms);
    if (with_end) end_capture_at(*handle_, end);
    stop_thread();
    auto blocks = collector_->blocks();
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].peak, 0.5f);
    EXPECT_TRUE(blocks[1].boundary);
    if (with_end) {
      // The outage's zeros come after the boundary, so they start a chunk of their own.
      ASSERT_EQ(blocks.size(), 3u);
      EXPECT_EQ(blocks[2].peak, 0.0f);
      EXPECT_EQ(timeline_end(blocks), timeline_samples(end - *config.origin));
    } else {
      EXPECT_EQ(blocks.size(), 2u);  // the channel test's capture ends where it is
    }
    expect_contiguous(blocks);
    EXPECT_EQ(backend_->opens().size(), with_end ? 1u : 2u);
  }
}

TEST_F(CaptureThreadTest, AStopWhilePausedEndsTheTimelineWhereThePauseBegan) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  // A finished pause of 100 ms, then 40 ms of active time, then a pause in progress.
  handle_->paused->store(true);
  ASSERT_TRUE(clock_->run_for(100ms));
  handle_->paused->store(false);
  ASSERT_TRUE(clock_->run_for(40ms));
  handle_->paused->store(true);
  ASSERT_TRUE(clock_->run_for(200ms));
  const MonoTime end = clock_->now() + 5ms;
  clock_->advance(5ms);
  end_capture_at(*handle_, end);
  stop_thread();
  auto blocks = collector_->blocks();
  // Active time as the thread saw it: 20 ms up to the pass that saw the first pause, 40 ms from
  // the pass that saw the resume to the pass that saw the second pause.
  EXPECT_EQ(timeline_end(blocks), 60u * 16u);
  expect_contiguous(blocks);
}

TEST_F(CaptureThreadTest, AResumeDuringAnOutageLeavesThePauseOffTheTimeline) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  handle_->paused->store(true);
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // the pause begins at 10 ms
  backend_->break_stream();
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // the stream fails while paused
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return boundaries(b) == 1; }));
  ASSERT_TRUE(clock_->run_for(100ms));
  handle_->paused->store(false);  // seen at 130 ms, inside the reopen wait
  ASSERT_TRUE(clock_->run_for(400ms));
  ASSERT_TRUE(backend_->wait_for_opens(2));
  const MonoTime end = clock_->now() + 5ms;
  clock_->advance(5ms);
  end_capture_at(*handle_, end);
  stop_thread();
  auto blocks = collector_->blocks();
  EXPECT_EQ(timeline_end(blocks), timeline_samples(end - *config.origin - 120ms));
  expect_contiguous(blocks);
}

TEST_F(CaptureThreadTest, ALostProcessLoopbackRunFallsBackToTheEndpoint) {
  clock_->set_free_running(true);
  start(system(4242));
  auto opens = backend_->opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].process_id, 4242u);
  EXPECT_EQ(opens[0].format, platform::kProcessLoopbackFormat);
  EXPECT_TRUE(opens[0].loopback);

  backend_->break_stream();  // the process tree is gone
  ASSERT_TRUE(backend_->wait_for_opens(2));
  EXPECT_TRUE(status().fell_back.load());
  EXPECT_FALSE(status().device_changed.load());
  EXPECT_EQ(log_.count("process_loopback_lost_using_endpoint"), 1u);

  backend_->break_stream();
  ASSERT_TRUE(backend_->wait_for_opens(3));
  auto kept = handle_->status;
  handle_.reset();
  opens = backend_->opens();
  for (std::size_t i = 1; i < opens.size(); ++i) {
    EXPECT_EQ(opens[i].endpoint_id, "spk");
    EXPECT_FALSE(opens[i].process_id.has_value());
  }
  EXPECT_TRUE(kept->device_changed.load());
  auto started = log_.events_named("capture_started");
  ASSERT_GE(started.size(), 3u);
  EXPECT_EQ(started[0].field("process_id"), "4242");
  EXPECT_EQ(started[1].field("process_id"), "");
  EXPECT_EQ(started[1].field("rate"), "48000");
  EXPECT_EQ(log_.count("process_loopback_lost_using_endpoint"), 1u);
}

TEST_F(CaptureThreadTest, ADefaultChangeReopensAStreamThatFollowsTheDefault) {
  clock_->set_free_running(true);
  start(system());
  ASSERT_TRUE(backend_->has_notification_client());
  backend_->set_default(AudioFlow::kRender, "hdmi");
  backend_->notify_default_changed(AudioFlow::kRender, platform::AudioRole::kConsole, "hdmi");
  ASSERT_TRUE(backend_->wait_for_opens(2));
  EXPECT_EQ(backend_->opens()[1].endpoint_id, "hdmi");
  auto reopening = log_.events_named("capture_reopening");
  ASSERT_EQ(reopening.size(), 1u);
  EXPECT_EQ(reopening[0].field("channel"), "system");
  EXPECT_EQ(reopening[0].field("reason"), "device_notification");
  EXPECT_TRUE(status().device_changed.load());
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return boundaries(b) == 1; }));
}

TEST_F(CaptureThreadTest, ANotificationWhilePausedReopensWithoutFillingUntilResumed) {
  auto config = microphone();
  config.origin = clock_->now();
  start(config);
  handle_->paused->store(true);
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  backend_->notify_removed("mic");  // the current device left; the stream is reopened on it
  ASSERT_TRUE(clock_->run_for(400ms));
  ASSERT_TRUE(backend_->wait_for_opens(2));
  ASSERT_TRUE(clock_->run_for(1s));
  auto blocks = collector_->blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].boundary);
  EXPECT_EQ(blocks[0].start_sample, 0u);
}

TEST_F(CaptureThreadTest, AChosenDeviceIsFollowedAndAMissingOneFallsBackToTheDefault) {
  auto config = system();
  config.device_id = "hdmi";
  start(config);
  EXPECT_EQ(backend_->opens()[0].endpoint_id, "hdmi");
  stop_thread();

  auto missing = system();
  missing.device_id = "gone";
  start(missing);
  EXPECT_EQ(backend_->opens()[1].endpoint_id, "spk");
  EXPECT_EQ(log_.count("selected_device_missing_using_default"), 1u);
  stop_thread();

  auto empty = microphone();
  empty.device_id = "";
  start(empty);
  EXPECT_EQ(backend_->opens()[2].endpoint_id, "mic");
  EXPECT_EQ(log_.count("selected_device_missing_using_default"), 1u);
}

struct OpenFailure {
  const char* name;
  bool system;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> device_id;
  std::function<void(FakeAudioBackend&)> script;
  ErrorKind kind;
  std::string detail;
};

TEST_F(CaptureThreadTest, TheFirstOpenReportsItsErrorToTheCaller) {
  const AudioFailure denied{"", testing::kFakeAccessDenied, true};
  const OpenFailure cases[] = {
      {"microphone refused",
       false,
       {},
       {},
       [&](auto& b) { b.fail_at("activate", denied); },
       ErrorKind::kMicrophoneDenied,
       ""},
      {"microphone refused at start",
       false,
       {},
       {},
       [&](auto& b) { b.fail_at("start", denied); },
       ErrorKind::kMicrophoneDenied,
       ""},
      {"system refused",
       true,
       {},
       {},
       [&](auto& b) { b.fail_at("activate", denied); },
       ErrorKind::kAudioUnavailable,
       "Activate: -2147024891"},
      {"no output device",
       true,
       {},
       {},
       [](auto& b) { b.set_default(AudioFlow::kRender, std::nullopt); },
       ErrorKind::kNoOutputDevice,
       ""},
      {"no microphone",
       false,
       {},
       {},
       [](auto& b) { b.set_default(AudioFlow::kCapture, std::nullopt); },
       ErrorKind::kAudioUnavailable,
       "no microphone: -2147023728"},
      {"chosen device and default both missing",
       false,
       {},
       "gone",
       [](auto& b) { b.set_default(AudioFlow::kCapture, std::nullopt); },
       ErrorKind::kAudioUnavailable,
       "default endpoint: -2147023728"},
      {"enumerator",
       false,
       {},
       {},
       [](auto& b) {
         b.fail_at("create_enumerator", {"", -3, false});
       },
       ErrorKind::kAudioUnavailable,
       "device enumerator: -3"},
      {"endpoint id",
       false,
       {},
       {},
       [](auto& b) {
         b.fail_at("id", {"", -4, false});
       },
       ErrorKind::kAudioUnavailable,
       "GetId: -4"},
      {"mix format",
       false,
       {},
       {},
       [](auto& b) {
         b.fail_at("mix_format", {"", -6, false});
       },
       ErrorKind::kAudioUnavailable,
       "GetMixFormat: -6"},
      {"format tag",
       false,
       {},
       {},
       [](auto& b) {
         b.add_endpoint(AudioFlow::kCapture, "odd", "Odd", {2, 1, 16000, 16, 0});
         b.set_default(AudioFlow::kCapture, "odd");
       },
       ErrorKind::kAudioUnavailable,
       "unsupported format tag 2"},
      {"initialize",
       true,
       {},
       {},
       [](auto& b) {
         b.fail_at("initialize", {"pa_stream_new", 9, false});
       },
       ErrorKind::kAudioUnavailable,
       "Initialize: pa_stream_new 9"},
      {"start",
       true,
       {},
       {},
       [](auto& b) {
         b.fail_at("start", {"", -8, false});
       },
       ErrorKind::kAudioUnavailable,
       "Start: -8"},
      {"activation call",
       true,
       77u,
       {},
       [](auto& b) {
         b.fail_at("activate_process_loopback", {"", -9, false});
       },
       ErrorKind::kAudioUnavailable,
       "process loopback activation: -9"},
      {"activation result",
       true,
       77u,
       {},
       [](auto& b) {
         b.set_activation(FakeAudioBackend::Activation::kFail, {"", -10, false});
       },
       ErrorKind::kAudioUnavailable,
       "process loopback activation: -10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<FakeAudioBackend>();
    SetUp();
    c.script(*backend_);
    auto config = c.system ? system(c.process_id) : microphone();
    config.device_id = c.device_id;
    log_.clear();
    auto h = start_raw(config);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), c.kind);
    EXPECT_EQ(error_detail(h.error()), c.detail);
    ASSERT_TRUE(collector_->wait_closed());
    auto stopped = log_.events_named("capture_stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].field("code"), error_code(h.error()));
    EXPECT_EQ(log_.count("capture_finished"), 0u);
    EXPECT_EQ(backend_->live_streams(), 0);
    EXPECT_EQ(backend_->live_enumerators(), 0);
  }
}

TEST_F(CaptureThreadTest, AnOpenThatTakesLongerThanTenSecondsTimesOut) {
  backend_->hold("activate");
  std::promise<Result<CaptureHandle>> started;
  std::thread starter([&] { started.set_value(start_raw(microphone())); });
  auto outcome = started.get_future();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (backend_->calls("activate") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  clock_->advance(9s);
  EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout);
  clock_->advance(1s);
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  starter.join();
  auto h = outcome.get();
  ASSERT_FALSE(h);
  EXPECT_EQ(error_detail(h.error()), "device open timed out");
  backend_->release("activate");  // the thread now opens, sees the stop and ends by itself
  ASSERT_TRUE(collector_->wait_closed());
  EXPECT_EQ(backend_->live_enumerators(), 0);
}

TEST_F(CaptureThreadTest, AProcessLoopbackActivationThatNeverCompletesTimesOutAfterEightSeconds) {
  backend_->set_activation(FakeAudioBackend::Activation::kNever);
  std::promise<Result<CaptureHandle>> started;
  std::thread starter([&] { started.set_value(start_raw(system(99))); });
  auto outcome = started.get_future();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (backend_->calls("activate_process_loopback") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  clock_->advance(8s);
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  starter.join();
  auto h = outcome.get();
  ASSERT_FALSE(h);
  EXPECT_EQ(error_detail(h.error()), "process loopback activation timed out");
  ASSERT_TRUE(collector_->wait_closed());
  backend_->complete_pending_activation();  // too late: released at once
  EXPECT_EQ(backend_->live_streams(), 0);
}

TEST_F(CaptureThreadTest, ASecondActivationResultIsReleased) {
  backend_->set_activation(FakeAudioBackend::Activation::kTwice);
  start(system(5));
  EXPECT_EQ(backend_->live_streams(), 1);
}

TEST_F(CaptureThreadTest, StoppingDuringTheReopenWaitEndsWithinOneStep) {
  start(microphone());
  backend_->break_stream();
  ASSERT_TRUE(clock_->advance_and_settle(10ms));  // the run ends; the wait begins
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return boundaries(b) == 1; }));
  handle_->stop->store(true);
  auto stopped = std::async(std::launch::async, [&] { handle_.reset(); });
  clock_->advance(10ms);  // one step, not the 330 ms left of the wait
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(backend_->opens().size(), 1u);
  EXPECT_FALSE(handle_.has_value());
}

TEST_F(CaptureThreadTest, ANotificationDuringTheReopenWaitCausesNoSecondReopen) {
  clock_->set_free_running(false);
  start(microphone());
  backend_->break_stream();
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  backend_->notify_removed("mic");  // the stream's device, while the thread waits
  ASSERT_TRUE(clock_->run_for(400ms));
  ASSERT_TRUE(backend_->wait_for_opens(2));
  ASSERT_TRUE(clock_->run_for(500ms));
  EXPECT_EQ(backend_->opens().size(), 2u);
  EXPECT_EQ(log_.count("capture_reopening"), 0u);
  EXPECT_EQ(log_.count("capture_failed_reopening"), 1u);
}

TEST_F(CaptureThreadTest, ActiveIsFalseBetweenRunsAndLevelZero) {
  start(microphone());
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  EXPECT_EQ(status().level.load(), 500u);
  backend_->break_stream();
  ASSERT_TRUE(clock_->advance_and_settle(10ms));
  EXPECT_FALSE(status().active.load());
  EXPECT_EQ(status().level.load(), 0u);
  ASSERT_TRUE(clock_->run_for(400ms));
  ASSERT_TRUE(backend_->wait_for_opens(2));
  EXPECT_TRUE(status().active.load());
}

TEST_F(CaptureThreadTest, AGoneReceiverEndsTheThreadQuietly) {
  auto channel = make_block_channel(4);
  auto h = start_capture(microphone(), std::move(channel.sender), {backend_, clock_});
  ASSERT_TRUE(h);
  { auto gone = std::move(channel.receiver); }
  clock_->set_free_running(true);
  backend_->set_steady_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.5f), 1));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log_.count("capture_finished") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(log_.count("capture_finished"), 1u);
  EXPECT_EQ(log_.count("capture_stopped"), 0u);
}

}  // namespace
}  // namespace tovelin::audio
