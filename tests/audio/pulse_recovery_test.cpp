// The capture thread while the sound server changes under it: streams moved between outputs, the
// server killed and started again, a device leaving and coming back, a server that stops
// answering, and how soon audio flows after an open. Each test runs a PulseAudio daemon of its
// own, so nothing here disturbs the shared one. Every wait is for audio or an event, with a
// generous bound; the gaps measured are printed.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "audio/capture_thread.h"
#include "support/block_collector.h"
#include "support/capture_log.h"
#include "support/pulse_env.h"
#include "support/temp_dir.h"

namespace tovelin::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_command;

constexpr float kLoud = 0.3f;  // the tones play at 0.5

// Seconds on the 16 kHz timeline.
double timeline_seconds(std::uint64_t samples) {
  return static_cast<double>(samples) / 16000.0;
}

// Where the first loud block at or after timeline position `from` starts; none yet.
std::optional<std::uint64_t> first_loud(const std::vector<CaptureBlock>& blocks,
                                        std::uint64_t from = 0) {
  for (const auto& b : blocks) {
    if (b.boundary || b.start_sample + b.samples.size() <= from)
      continue;
    for (std::size_t i = 0; i < b.samples.size(); ++i) {
      if (b.start_sample + i >= from && std::fabs(b.samples[i]) > kLoud)
        return b.start_sample + i;
    }
  }
  return std::nullopt;
}

void print_measure(const std::string& what, double seconds) {
  std::cout << "[ measured ] " << what << ": " << static_cast<int>(seconds * 1000) << " ms\n";
}

class PrivatePulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.failure().empty()) << pulse_.failure();
    tone_ = dir_.path() / "tone.wav";
    testing::write_tone(tone_, 120, 440, 0.5);
  }

  void TearDown() override {
    handle_.reset();
    if (collector_) {
      EXPECT_TRUE(collector_->wait_closed());
    }
  }

  void start(CaptureConfig config) {
    origin_ = std::chrono::steady_clock::now();
    config.origin = origin_;
    auto channel = make_block_channel(512);
    collector_ = std::make_unique<testing::BlockCollector>(std::move(channel.receiver));
    auto h = start_capture(std::move(config), std::move(channel.sender));
    ASSERT_TRUE(h) << error_detail(h.error());
    handle_.emplace(std::move(*h));
  }

  // The timeline position of this moment.
  std::uint64_t now_on_timeline() const {
    return timeline_samples(std::chrono::steady_clock::now() - origin_);
  }

  // Waits for loud audio from timeline position `from` on; its delay after `from` in seconds.
  std::optional<double> loud_after(std::uint64_t from, std::chrono::milliseconds bound = 30s) {
    std::optional<std::uint64_t> at;
    collector_->wait_for(
        [&](const auto& blocks) {
          at = first_loud(blocks, from);
          return at.has_value();
        },
        bound);
    if (!at)
      return std::nullopt;
    return timeline_seconds(*at - from);
  }

  // After an event at timeline position `from` that may interrupt the audio: waits until loud
  // audio arrives for a place a good second past the event (audio from before it, still in
  // flight, cannot count), and gives the length of the quiet stretch between the event and the
  // audio's return, in seconds (0 when it never stopped).
  std::optional<double> outage_after(std::uint64_t from, std::chrono::milliseconds bound = 30s) {
    const std::uint64_t past = from + 20000;
    if (!loud_after(past, bound))
      return std::nullopt;
    std::optional<std::uint64_t> quiet_from;
    for (const auto& b : collector_->blocks()) {
      if (b.boundary || b.start_sample + b.samples.size() <= from)
        continue;
      if (b.peak < 0.1f && !quiet_from)
        quiet_from = std::max(b.start_sample, from);
      if (b.peak > kLoud && quiet_from)
        return timeline_seconds(b.start_sample - *quiet_from);
    }
    return 0.0;
  }

  static CaptureConfig system(std::optional<std::string> device = std::nullopt) {
    CaptureConfig c;
    c.channel = AudioChannel::kSystem;
    c.loopback = true;
    c.device_id = std::move(device);
    return c;
  }

  testing::PrivatePulse pulse_;
  testing::TempDir dir_;
  std::filesystem::path tone_;
  testing::CaptureLog log_;
  std::chrono::steady_clock::time_point origin_;
  std::unique_ptr<testing::BlockCollector> collector_;
  std::optional<CaptureHandle> handle_;
};

// The index of the only sink-input on the daemon (the test's player).
std::string only_sink_input() {
  std::string index;
  testing::eventually([&] {
    auto out = run_command("pactl list short sink-inputs");
    std::istringstream in(out.output);
    in >> index;
    return !index.empty();
  });
  return index;
}

TEST_F(PrivatePulseCapture, ProcessLoopbackFollowsTheStreamWhenItMovesToAnotherOutput) {
  const std::string headset = pulse_.load_sink("headset");
  ASSERT_FALSE(headset.empty());
  testing::ChildProcess app({"sh", "-c", "paplay --device=speakers '" + tone_.string() + "'"});
  const std::string input = only_sink_input();
  ASSERT_FALSE(input.empty());
  auto config = system();
  config.process_id = static_cast<std::uint32_t>(app.pid());
  start(config);
  ASSERT_TRUE(loud_after(0)) << "the application's audio never arrived";

  // A headset is plugged in: the application's stream moves to it.
  std::uint64_t moved = now_on_timeline();
  ASSERT_EQ(run_command("pactl move-sink-input " + input + " headset").exit_code, 0);
  auto gap = outage_after(moved);
  ASSERT_TRUE(gap) << "the audio did not come back after the move";
  print_measure("process loopback, stream moved to another sink", *gap);

  // The headset is unplugged: the server moves the stream back to the speakers.
  moved = now_on_timeline();
  ASSERT_EQ(run_command("pactl unload-module " + headset).exit_code, 0);
  gap = outage_after(moved);
  ASSERT_TRUE(gap) << "the audio did not come back after the sink went";
  print_measure("process loopback, sink unloaded under the stream", *gap);

  EXPECT_FALSE(handle_->status->fell_back.load());
  EXPECT_EQ(log_.count("process_loopback_lost_using_endpoint"), 0u);
  EXPECT_EQ(log_.count("capture_started"), 1u);
}

TEST_F(PrivatePulseCapture, CaptureComesBackAfterTheServerRestarts) {
  start(system());
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() > 10; }));

  pulse_.kill();
  ASSERT_TRUE(eventually([&] { return log_.count("capture_failed_reopening") >= 1; }));
  ASSERT_TRUE(pulse_.restart());
  const std::uint64_t back = now_on_timeline();
  testing::ChildProcess player({"paplay", "--device=speakers", tone_.string()});
  auto gap = loud_after(back);
  ASSERT_TRUE(gap) << "capture never came back after the restart";
  print_measure("server restart, from the new server answering to its audio", *gap);
  EXPECT_EQ(log_.count("capture_started"), 2u);

  // The new connection watches the devices: a default change still moves the capture.
  ASSERT_FALSE(pulse_.load_sink("dock").empty());
  testing::ChildProcess docked({"paplay", "--device=dock", tone_.string()});
  const std::uint64_t switched = now_on_timeline();
  ASSERT_EQ(run_command("pactl set-default-sink dock").exit_code, 0);
  ASSERT_TRUE(eventually([&] { return log_.count("capture_reopening") >= 1; }))
      << "the device watch was not registered on the new connection";
  ASSERT_TRUE(eventually([&] { return log_.count("capture_started") >= 3; }));
  player.kill_and_wait();
  gap = outage_after(switched);
  ASSERT_TRUE(gap);
  print_measure("default switch, from the switch to the new default's audio", *gap);
}

// The capture thread named `name`, as its task folder in /proc; empty when there is none.
std::string task_of(const std::string& name) {
  std::string found;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return found;
  while (dirent* entry = readdir(dir)) {
    std::string tid = entry->d_name;
    if (tid == "." || tid == "..")
      continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name)
      found = "/proc/self/task/" + tid;
  }
  closedir(dir);
  return found;
}

// Whether the thread sits in poll (waiting on the server), seen a few times in a row.
bool waits_on_the_server(const std::string& task) {
  for (int i = 0; i < 5; ++i) {
    std::ifstream in(task + "/syscall");
    long number = -1;
    in >> number;
    if (number != 7 && number != 271)  // poll, ppoll
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(PrivatePulseCapture, StopReturnsPromptlyWhileTheServerDoesNotAnswer) {
  const std::string module = pulse_.load_sink("usbheadset");
  ASSERT_FALSE(module.empty());
  start(system("usbheadset"));
  ASSERT_TRUE(collector_->wait_for([](const auto& b) { return b.size() > 10; }));
  const std::string task = task_of("tovelin-cap-sys");
  ASSERT_FALSE(task.empty());

  // The device goes and the server stops answering before the capture asks it again.
  ASSERT_EQ(run_command("pactl unload-module " + module).exit_code, 0);
  // The server answers the unload before it has written the stream's end to the capture's
  // connection; a further request is answered only after that write, so the capture hears of the
  // loss whenever the server is stopped.
  ASSERT_EQ(run_command("pactl info").exit_code, 0);
  pulse_.freeze();
  ASSERT_TRUE(eventually([&] { return log_.count("capture_failed_reopening") >= 1; }));
  ASSERT_TRUE(eventually([&] { return waits_on_the_server(task); }))
      << "the capture never asked the server again";

  const auto before = std::chrono::steady_clock::now();
  stop_capture(*handle_);
  const auto took = std::chrono::steady_clock::now() - before;
  print_measure("stop while the server hangs", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 1s);
  pulse_.thaw();
}

TEST_F(PrivatePulseCapture, ADeviceThatComesBackIsReopenedOnce) {
  auto modules = run_command("pactl list short modules | awk '/source_name=mic/ {print $1}'");
  std::string remap = modules.output.substr(0, modules.output.find('\n'));
  ASSERT_FALSE(remap.empty());
  testing::ChildProcess player({"paplay", "--device=micfeed", tone_.string()});
  CaptureConfig config;
  config.channel = AudioChannel::kMicrophone;
  config.device_id = "mic";
  start(config);
  auto first = loud_after(0);
  ASSERT_TRUE(first);
  print_measure("first data at open (microphone, its feed playing), on the timeline", *first);

  // The microphone goes; with no other input every reopen fails until it is back.
  ASSERT_EQ(run_command("pactl unload-module " + remap).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return log_.count("capture_failed_reopening") >= 2; }));
  const std::uint64_t back = now_on_timeline();
  ASSERT_EQ(run_command("pactl load-module module-remap-source master=micfeed.monitor "
                        "source_name=mic source_properties=device.description=Microphone")
                .exit_code,
            0);
  auto gap = loud_after(back);
  ASSERT_TRUE(gap) << "the microphone's audio did not come back";
  print_measure("device return, from the device's return to its audio", *gap);
  // Its return is not taken for a reason to reopen the stream just opened on it.
  EXPECT_EQ(log_.count("capture_started"), 2u);
  EXPECT_EQ(log_.count("capture_reopening"), 0u);
}

}  // namespace
}  // namespace tovelin::audio
