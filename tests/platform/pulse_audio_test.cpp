// The audio layer on a real PulseAudio daemon: what it lists, what it records and which device
// changes it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/audio.h"
#include "support/pulse_env.h"
#include "support/temp_dir.h"

namespace tovelin::platform {
namespace {

using namespace std::chrono_literals;
using testing::run_command;

// Gives each test an enumerator of its own on the shared daemon. A failed assertion in SetUp keeps
// the test body from running, so the tests use enumerator_ without checking it.
class PulseAudioLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reason = testing::pulse_unavailable_reason();
    ASSERT_TRUE(reason.empty()) << reason;
    auto e = system_audio_backend()->create_enumerator();
    ASSERT_TRUE(e) << e.error().describe();
    enumerator_ = std::move(*e);
  }

  struct Listed {
    std::string id;
    std::string name;
  };
  // Uses EXPECT and returns an empty list on failure, because a gtest ASSERT cannot be used in a
  // function that returns a value. The callers' size checks then stop the test.
  std::vector<Listed> list(AudioFlow flow) {
    std::vector<Listed> out;
    auto endpoints = enumerator_->active_endpoints(flow);
    EXPECT_TRUE(endpoints);
    if (!endpoints)
      return out;
    for (auto& e : *endpoints)
      out.push_back({*e->id(), *e->friendly_name()});
    return out;
  }

  std::unique_ptr<AudioEnumerator> enumerator_;
};

TEST_F(PulseAudioLayer, ListsSinksForRenderAndRealSourcesForCapture) {
  auto render = list(AudioFlow::kRender);
  // The size is asserted before indexing, and the order of the endpoints is part of what is
  // checked.
  ASSERT_EQ(render.size(), 2u);
  EXPECT_EQ(render[0].id, "speakers");
  EXPECT_EQ(render[0].name, "Speakers");
  EXPECT_EQ(render[1].id, "micfeed");
  EXPECT_EQ(render[1].name, "MicFeed");
  auto capture = list(AudioFlow::kCapture);  // monitors are not inputs
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(capture[0].id, "mic");
  EXPECT_EQ(capture[0].name, "Microphone");

  EXPECT_EQ(*(*enumerator_->default_endpoint(AudioFlow::kRender, AudioRole::kConsole))->id(),
            "speakers");
  EXPECT_EQ(*(*enumerator_->default_endpoint(AudioFlow::kCapture, AudioRole::kConsole))->id(),
            "mic");
  EXPECT_FALSE(enumerator_->device("no-such-device"));
  // PulseAudio does know this source, but the layer must not offer a monitor as a device; a sink
  // is recorded by opening the sink itself.
  EXPECT_FALSE(enumerator_->device("speakers.monitor"));
}

TEST_F(PulseAudioLayer, RecordsWhatASinkPlaysThroughItsMonitor) {
  testing::TempDir dir;
  auto tone = dir.path() / "tone.wav";
  testing::write_tone(tone, 30, 440, 0.5);
  auto device = enumerator_->device("speakers");
  ASSERT_TRUE(device);
  auto stream = (*device)->activate();
  ASSERT_TRUE(stream);
  auto format = (*stream)->mix_format();
  ASSERT_TRUE(format);
  // The loop below copies packets straight into floats, so it relies on this format.
  EXPECT_EQ(format->format_tag, kFormatTagFloat);
  EXPECT_EQ(format->bits_per_sample, 32);
  // True records an output through its monitor; the layouts test below passes false for an input.
  ASSERT_TRUE((*stream)->initialize(*format, true, 200ms));
  ASSERT_TRUE((*stream)->start());
  // Started after the stream, so recording is already running when the tone begins.
  testing::ChildProcess player({"paplay", "--device=speakers", tone.string()});

  float peak = 0;
  // A silent stream ends the loop after 20 seconds, and the peak check then fails instead of the
  // test hanging.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Reads until the tone is at full level (its first packet may catch it rising).
  while (peak <= 0.4f && std::chrono::steady_clock::now() < deadline) {
    auto size = (*stream)->next_packet_size();
    ASSERT_TRUE(size) << size.error().describe();
    if (*size == 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    auto packet = (*stream)->get_buffer();
    ASSERT_TRUE(packet);
    // A frame holds one sample per channel: 480 frames of 2 channels are 960 floats, or 3840
    // bytes.
    std::vector<float> samples(packet->frames * format->channels);
    // Copied out before release_buffer, after which the packet's data may no longer be used.
    std::memcpy(samples.data(), packet->data, samples.size() * sizeof(float));
    for (float s : samples)
      peak = std::max(peak, std::fabs(s));
    ASSERT_TRUE((*stream)->release_buffer(packet->frames));
  }
  // The bounds lie either side of the 0.5 given to write_tone. Silence stays below them, and a
  // signal mixed in twice would peak near 1.0 and fail the upper one.
  EXPECT_GT(peak, 0.4f);
  EXPECT_LT(peak, 0.6f);
}

// Turns each notification into a line of text, in order of arrival, so that a test can compare the
// whole history at once. The lock lets notifications come from another thread than the one
// reading.
class RecordingClient final : public AudioNotificationClient {
 public:
  void on_device_state_changed(std::string_view id, DeviceState) override {
    add("state " + std::string(id));
  }
  void on_device_added(std::string_view id) override { add("added " + std::string(id)); }
  void on_device_removed(std::string_view id) override { add("removed " + std::string(id)); }
  // The role is left out of the text, so a change reported once per role would show up as repeated
  // lines.
  void on_default_device_changed(AudioFlow flow, AudioRole, std::string_view id) override {
    add(std::string(flow == AudioFlow::kRender ? "default render " : "default capture ") +
        std::string(id));
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(PulseAudioLayer, ReportsRealDeviceChangesOnlyWhilePolled) {
  auto client = std::make_shared<RecordingClient>();
  ASSERT_TRUE(enumerator_->register_notifications(client));
  // This stream is here to be polled. It records a sink that the test leaves alone, so the changes
  // below do not end it.
  auto device = enumerator_->device("micfeed");
  ASSERT_TRUE(device);
  auto stream = std::move(*(*device)->activate());
  ASSERT_TRUE(stream->initialize(*stream->mix_format(), true, 200ms));
  ASSERT_TRUE(stream->start());
  // Polls until count notifications are in or 20 seconds have passed. Running out of time is no
  // failure in itself, and a failed ASSERT leaves just the lambda; the comparisons after the calls
  // catch both.
  auto poll_until = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (client->seen().size() < count && std::chrono::steady_clock::now() < deadline) {
      auto size = stream->next_packet_size();
      ASSERT_TRUE(size);
      // Packets are taken and given back unread, so that the buffer does not fill up while
      // waiting.
      if (*size > 0) {
        ASSERT_TRUE(stream->get_buffer());
        ASSERT_TRUE(stream->release_buffer(*size));
      }
      std::this_thread::sleep_for(10ms);
    }
  };

  // pactl prints the index of the new module, which the unload further down needs.
  auto loaded = run_command("pactl load-module module-null-sink sink_name=extra");
  ASSERT_EQ(loaded.exit_code, 0);
  poll_until(1);
  ASSERT_EQ(client->seen().size(), 1u);
  // A volume change arrives as a change event too, and must not count.
  ASSERT_EQ(run_command("pactl set-sink-volume extra 50%").exit_code, 0);
  // If the volume change counted, it would take the second place in the history and the final
  // comparison would fail.
  ASSERT_EQ(run_command("pactl set-default-sink extra").exit_code, 0);
  poll_until(2);
  // The default moves back before the sink goes away. Otherwise the server would pick a new
  // default during the removal and the history would depend on its choice.
  ASSERT_EQ(run_command("pactl set-default-sink speakers").exit_code, 0);
  poll_until(3);
  ASSERT_EQ(run_command("pactl unload-module " + loaded.output).exit_code, 0);
  poll_until(4);
  EXPECT_EQ(client->seen(), (std::vector<std::string>{"added extra", "default render extra",
                                                      "default render speakers", "removed extra"}));
  enumerator_->unregister_notifications();
}

TEST_F(PulseAudioLayer, ProcessLoopbackOfAMissingProcessFails) {
  // The failure must come from the call itself, so any completion counts as an error.
  class Never final : public ActivationCompletion {
   public:
    void activate_completed(AudioResult<std::unique_ptr<AudioStream>>) override { ADD_FAILURE(); }
  };
  // Process ids above the kernel's pid_max never exist.
  EXPECT_FALSE(enumerator_->activate_process_loopback(0x7FFFFFF0u, std::make_shared<Never>()));
}

// Outputs and an input of every layout, on a daemon of the test's own (it adds devices). Each
// device opens (an output through its monitor), and its stream holds the whole buffer asked for:
// left unread for longer than that, it still has all of it to give (a record stream gets at most
// 4 MiB from the server).
TEST(PulseAudioLayouts, EveryDeviceRecordsAndItsStreamHoldsTheWholeBuffer) {
  // Declared first and so destroyed last: the streams and the enumerator are gone before their
  // daemon is.
  testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.failure().empty()) << pulse.failure();
  // input decides both which module is loaded and whether the stream is later opened as a monitor.
  struct Layout {
    const char* device;
    const char* arguments;
    bool input = false;  // a source (a microphone array) rather than an output
  };
  // Ten seconds of any of these exceed 4 MiB at four bytes a sample. Eight channels at 48000 Hz
  // need 1,536,000 bytes a second, so 4 MiB would last about 2.7 seconds; hires, the smallest,
  // would fill it in about 5.5.
  const Layout layouts[] = {
      {"surround51", "channels=6 rate=48000"},
      {"surround71",
       "channels=8 rate=48000 "
       "channel_map=front-left,front-right,rear-left,rear-right,front-center,lfe,"
       "side-left,side-right"},
      {"seven", "channels=7 rate=48000"},
      {"hires", "channels=2 rate=96000"},
      {"studio", "channels=2 rate=192000"},
      {"array8", "channels=8 rate=48000", true},
  };
  for (const auto& layout : layouts) {
    if (layout.input) {
      ASSERT_EQ(run_command(std::string("pactl load-module module-null-source source_name=") +
                            layout.device + " " + layout.arguments)
                    .exit_code,
                0)
          << layout.device;
    } else {
      // An empty result from load_sink means that the sink was not loaded.
      ASSERT_FALSE(pulse.load_sink(layout.device, layout.arguments).empty()) << layout.device;
    }
  }

  auto enumerator = system_audio_backend()->create_enumerator();
  ASSERT_TRUE(enumerator) << enumerator.error().describe();
  constexpr auto kBuffer = std::chrono::seconds(10);
  // Keeps the format beside the stream, because the sample rate is needed later to turn frames
  // into seconds.
  struct Open {
    const char* device;
    std::unique_ptr<AudioStream> stream;
    MixFormat format;
  };
  std::vector<Open> opened;
  // All streams are started before any waiting, so they fill side by side and the long wait
  // happens once.
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.device);
    auto device = (*enumerator)->device(layout.device);
    ASSERT_TRUE(device);
    auto stream = (*device)->activate();
    ASSERT_TRUE(stream);
    auto format = (*stream)->mix_format();
    ASSERT_TRUE(format);
    auto initialized = (*stream)->initialize(*format, !layout.input, kBuffer);
    ASSERT_TRUE(initialized) << initialized.error().describe();
    auto started = (*stream)->start();
    ASSERT_TRUE(started) << started.error().describe();
    opened.push_back({layout.device, std::move(*stream), *format});
  }

  // Unread, each stream ages until what it holds is older than its buffer (or, held short by the
  // server, never gets there): it has gone on receiving after it was full.
  auto all_full = [&] {
    // Full means at least 10.15 seconds unread. A stream that cannot tell its unread time counts
    // as not full yet, and nothing is read here, since reading would empty what is being measured.
    return std::ranges::all_of(opened, [&](Open& o) {
      auto unread = o.stream->unread_audio();
      return unread && *unread >= kBuffer + std::chrono::milliseconds(150);
    });
  };
  EXPECT_TRUE(testing::eventually(all_full, std::chrono::seconds(40)));

  for (auto& o : opened) {
    SCOPED_TRACE(o.device);
    std::uint64_t frames = 0;
    // Empties the stream until no packet is waiting. This goes faster than new audio arrives, so
    // the count is close to what was held when the loop began.
    for (;;) {
      auto size = o.stream->next_packet_size();
      ASSERT_TRUE(size) << size.error().describe();
      if (*size == 0)
        break;
      auto packet = o.stream->get_buffer();
      ASSERT_TRUE(packet);
      frames += packet->frames;
      ASSERT_TRUE(o.stream->release_buffer(packet->frames));
    }
    // A frame spans all channels, so the channel count plays no part: 480,000 frames at 48000 Hz
    // are 10 seconds, while studio needs 1,920,000 for the same.
    const double held = static_cast<double>(frames) / o.format.samples_per_sec;
    // Printed on success too, so the log shows how much each layout held beyond the required 10
    // seconds.
    std::cout << "[ measured ] " << o.device << ": " << o.format.channels << " channel(s) at "
              << o.format.samples_per_sec << " Hz, " << held << " s held\n";
    EXPECT_GE(held, 10.0);
  }
}

}  // namespace
}  // namespace tovelin::platform
