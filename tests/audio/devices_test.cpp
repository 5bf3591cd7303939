// The device list and the channel test against the scripted backend.
#include "audio/devices.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_audio_backend.h"
#include "support/fake_clock.h"

namespace tovelin::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioFailure;
using platform::AudioFlow;
using testing::FakeAudioBackend;

// One row of the table. A row's script sets up a fresh backend, capture picks the direction to
// list, and the outcome is compared as one whole string, so order, names and default flags are all
// checked together. With fails set, json holds the error detail instead of a list.
struct ListCase {
  const char* name;
  std::function<void(FakeAudioBackend&)> script;
  bool capture;
  std::string json;  // the expected answer, or the expected error detail
  bool fails = false;
};

TEST(ListAudioDevices, ListsTheFlowsEndpointsWithNamesAndTheDefault) {
  // The microphone sits between the two outputs, so a list that ignored the flow would show it.
  // The default is the second output, so a default taken by position would show too. The empty
  // name on hdmi must come out as the placeholder name.
  auto two_outputs = [](FakeAudioBackend& b) {
    b.add_endpoint(AudioFlow::kRender, "spk", "Speakers");
    b.add_endpoint(AudioFlow::kCapture, "mic", "Microphone");
    b.add_endpoint(AudioFlow::kRender, "hdmi", "");
    b.set_default(AudioFlow::kRender, "hdmi");
    b.set_default(AudioFlow::kCapture, "mic");
  };
  const ListCase cases[] = {
      {"outputs", two_outputs, false,
       R"([{"id":"spk","name":"Speakers","is_default":false},{"id":"hdmi","name":"התקן אודיו","is_default":true}])"},
      {"inputs", two_outputs, true, R"([{"id":"mic","name":"Microphone","is_default":true}])"},
      {"no default",
       [&](auto& b) {
         two_outputs(b);
         b.set_default(AudioFlow::kRender, std::nullopt);
       },
       false,
       R"([{"id":"spk","name":"Speakers","is_default":false},{"id":"hdmi","name":"התקן אודיו","is_default":false}])"},
      {"default's id unreadable",
       [&](auto& b) {
         two_outputs(b);
         // With a default set, the failure lands on reading the default's id. Both outputs are
         // still listed, and neither can be marked as the default.
         b.fail_at("id", {"", -1, false});
       },
       false,
       R"([{"id":"spk","name":"Speakers","is_default":false},{"id":"hdmi","name":"התקן אודיו","is_default":false}])"},
      {"an endpoint's id unreadable",
       [&](auto& b) {
         two_outputs(b);
         // Clearing the default first moves the same id failure on to the first listed endpoint.
         // An endpoint without an id is left out, so spk goes and hdmi stays.
         b.set_default(AudioFlow::kRender, std::nullopt);
         b.fail_at("id", {"", -1, false});
       },
       false, R"([{"id":"hdmi","name":"התקן אודיו","is_default":false}])"},
      {"a name unreadable",
       [&](auto& b) {
         two_outputs(b);
         // Unlike an unreadable id, an unreadable name keeps the endpoint: spk stays in the list
         // under the placeholder name. The placeholder on hdmi proves nothing here, since its name
         // is empty anyway.
         b.fail_at("friendly_name", {"", -1, false});
       },
       false,
       R"([{"id":"spk","name":"התקן אודיו","is_default":false},{"id":"hdmi","name":"התקן אודיו","is_default":true}])"},
      {"no endpoint", [](auto&) {}, true, "[]"},
      {"enumeration fails",
       [&](auto& b) {
         two_outputs(b);
         // A failure of the enumeration itself fails the whole call and does not give an empty
         // list. The empty list is reserved for a flow that has no endpoint, as in the row above.
         b.fail_at("active_endpoints", {"", -2147024882, false});
       },
       false, "EnumAudioEndpoints: -2147024882", true},
      {"no enumerator",
       [](auto& b) {
         b.fail_at("create_enumerator", {"pa_context_connect", 6, false});
       },
       false, "device enumerator: pa_context_connect 6", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own backend, because endpoints, defaults and scripted failures would
    // otherwise carry over into the next row.
    auto backend = std::make_shared<FakeAudioBackend>();
    c.script(*backend);
    auto devices = list_audio_devices(c.capture, *backend);
    if (c.fails) {
      ASSERT_FALSE(devices);
      EXPECT_EQ(devices.error().kind(), ErrorKind::kAudioUnavailable);
      EXPECT_EQ(error_detail(devices.error()), c.json);
    } else {
      ASSERT_TRUE(devices);
      EXPECT_EQ(dump_json(audio_devices_to_json(*devices)), c.json);
    }
  }
}

TEST(ParseChannel, AcceptsExactlyTheTwoChannelNames) {
  EXPECT_EQ(*parse_channel("microphone"), AudioChannel::kMicrophone);
  EXPECT_EQ(*parse_channel("system"), AudioChannel::kSystem);
  // Near misses: other capitals, a short form, a trailing space and nothing at all. The match is
  // exact, with no trimming or case folding.
  for (std::string_view bad : {"System", "Microphone", "", "mic", "system "}) {
    auto r = parse_channel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), AppError::internal("bad channel"));
  }
}

TEST(TestDurationSeconds, ClampsToOneThroughFifteen) {
  // An absent value means 3 seconds, while an explicit 0 is raised to 1. The largest value guards
  // the order of clamping and conversion: turned into a signed number first, it would be -1 and
  // come out as 1 instead of 15.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 3}, {0, 1}, {1, 1}, {7, 7}, {15, 15}, {20, 15}, {UINT64_MAX, 15}};
  for (const auto& [given, expected] : cases)
    EXPECT_EQ(test_duration_seconds(given), expected);
}

TEST(PeakToJson, WritesTheShortestSinglePrecisionFormOrNull) {
  EXPECT_EQ(dump_json(peak_to_json(0.5f)), "0.5");
  // Widened to double, 0.1f is about 0.10000000149, so the shortest form has to be worked out in
  // single precision to give 0.1.
  EXPECT_EQ(dump_json(peak_to_json(0.1f)), "0.1");
  EXPECT_EQ(dump_json(peak_to_json(0.0f)), "0.0");
  EXPECT_EQ(dump_json(peak_to_json(1.5f)), "1.5");
  // JSON has no form for NaN or infinity, so both are written as null.
  EXPECT_EQ(dump_json(peak_to_json(std::nanf(""))), "null");
  EXPECT_EQ(dump_json(peak_to_json(INFINITY)), "null");
}

// Gives each channel a working default device. The tests script the backend that env() passes to
// the job, so packets and failures set up here are what the capture meets.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The microphone is mono at 16 kHz, so 160 samples in a packet are 10 ms and 16 samples are 1
    // ms.
    backend_->add_endpoint(AudioFlow::kCapture, "mic", "Microphone",
                           {platform::kFormatTagFloat, 1, 16000, 32, 0});
    backend_->add_endpoint(AudioFlow::kRender, "spk", "Speakers");
    backend_->set_default(AudioFlow::kCapture, "mic");
    backend_->set_default(AudioFlow::kRender, "spk");
  }
  CaptureEnvironment env() { return {backend_, clock_}; }

  std::shared_ptr<FakeAudioBackend> backend_ = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(true);
};

TEST_F(ChannelTest, GivesTheLoudestPeakOverTheWholeMeasurement) {
  backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.25f), 1));
  // The peak is the largest magnitude, so -0.75 counts as 0.75. The NaN must neither become the
  // peak nor wipe out the value found before it.
  backend_->push_packet(FakeAudioBackend::float_packet({0.1f, -0.75f, std::nanf(""), 0.2f}, 1));
  // Quiet packets follow the two queued ones for the rest of the measurement. They must not lower
  // the peak, which a result taken from the last block alone would do.
  backend_->set_steady_packet(FakeAudioBackend::float_packet(std::vector<float>(160, 0.01f), 1));
  const MonoTime begin = clock_->now();
  auto peak = test_capture_job(AudioChannel::kMicrophone, "", 2, env());
  ASSERT_TRUE(peak);
  EXPECT_EQ(*peak, 0.75f);
  EXPECT_GE(clock_->now() - begin, 2s);
  // An empty device id selects the default microphone.
  EXPECT_EQ(backend_->opens()[0].endpoint_id, "mic");
  EXPECT_EQ(backend_->live_streams(), 0);  // the capture thread is stopped and gone
}

// Silence is a valid result of 0, distinct from an error, so the caller can tell a quiet device
// from one that does not open. The system channel is captured by opening an output in loopback.
TEST_F(ChannelTest, ASilentWorkingDeviceGivesZero) {
  backend_->set_steady_packet(FakeAudioBackend::float_packet(std::vector<float>(960, 0.0f), 2));
  auto peak = test_capture_job(AudioChannel::kSystem, std::nullopt, 0, env());
  ASSERT_TRUE(peak);
  EXPECT_EQ(*peak, 0.0f);
  EXPECT_TRUE(backend_->opens()[0].loopback);
  EXPECT_EQ(dump_json(peak_to_json(*peak)), "0.0");
}

// An open failure must come back as the channel's own error, not as a peak of 0, which would look
// like a silent device.
TEST_F(ChannelTest, TheCapturesOpenErrorIsTheAnswer) {
  backend_->fail_at("activate", {"", testing::kFakeAccessDenied, true});
  auto peak = test_capture_job(AudioChannel::kMicrophone, std::nullopt, std::nullopt, env());
  ASSERT_FALSE(peak);
  EXPECT_EQ(peak.error(), AppError::microphone_denied());
  backend_->set_default(AudioFlow::kRender, std::nullopt);
  peak = test_capture_job(AudioChannel::kSystem, std::nullopt, std::nullopt, env());
  ASSERT_FALSE(peak);
  EXPECT_EQ(peak.error(), AppError::no_output_device());
}

// The capture has a backlog when the measurement ends: the pass that runs after the deadline
// holds far more blocks than the channel takes, so the thread waits to send while the job ends.
// The job must go on receiving until the thread is gone; joined at once, it would wait for ever.
// A hang fails after a generous bound (the stuck threads are left behind, holding only what they
// own).
TEST_F(ChannelTest, AMeasurementThatEndsOnABacklogEndsAndCountsTheBacklog) {
  auto clock = std::make_shared<testing::FakeClock>();  // stepped: the test says when time moves
  // Holds the capture thread inside its first pass, so that the whole backlog and the passed
  // deadline are both in place before it reads a packet.
  backend_->hold("next_packet_size");
  // The promise is shared with the job's thread, because after a hang that thread is detached and
  // may outlive this function's locals.
  auto answer = std::make_shared<std::promise<Result<float>>>();
  std::future<Result<float>> answered = answer->get_future();
  std::thread job([answer, env = CaptureEnvironment{backend_, clock}]() mutable {
    answer->set_value(test_capture_job(AudioChannel::kMicrophone, std::nullopt, 1, env));
  });
  // The first pass waits in its first packet call; the measurement's deadline then passes.
  ASSERT_TRUE(backend_->wait_for_calls("next_packet_size", 1));
  constexpr int kBacklog = 1000;  // 1 ms each, far more than the channel's 256 blocks
  for (int i = 0; i < kBacklog; ++i) {
    // Only block 999 is loud. A job that stopped receiving at its deadline, or dropped what the
    // full channel could not take, would answer 0.01 instead of 0.5.
    const float level = i == kBacklog - 1 ? 0.5f : 0.01f;
    backend_->push_packet(FakeAudioBackend::float_packet(std::vector<float>(16, level), 1));
  }
  // The order matters: the clock passes the 1 second measurement while the capture is still held,
  // and only then may the backlog flow. The clock runs freely from there, so later waits on it can
  // end without more steps.
  clock->advance(3s);
  backend_->release("next_packet_size");
  clock->set_free_running(true);

  if (answered.wait_for(60s) != std::future_status::ready) {
    // Destroying a thread that is still joinable ends the whole program, so it is detached before
    // FAIL returns from the test.
    job.detach();
    FAIL() << "the channel test did not end";
  }
  job.join();
  auto peak = answered.get();
  ASSERT_TRUE(peak);
  EXPECT_EQ(*peak, 0.5f);  // the backlog's last block, received after the deadline
  EXPECT_EQ(backend_->live_streams(), 0);
}

}  // namespace
}  // namespace tovelin::audio
