// When the notification client asks for a reopen, and what the activation handler delivers.
#include "audio/capture_callbacks.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace tovelin::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioFlow;
using platform::AudioRole;
using platform::DeviceState;

// Selects which client callback a row calls. Only kState uses the row's state, and only kDefault
// its flow and role.
enum class Kind { kState, kAdded, kRemoved, kDefault };

// One event against one stream situation. The expected result stands last, behind members with
// defaults, so each row has to spell those out to reach it.
struct NotificationCase {
  const char* name;
  // None and an empty string both mean that the capture follows the default device.
  std::optional<std::string> configured;  // the capture's device id
  std::optional<std::string> current;     // the device the stream runs on
  bool enabled;                           // false while the attempt is process loopback
  Kind kind;
  // The id passed to the callback, which may differ from both ids above.
  std::string id;
  DeviceState state = DeviceState::kActive;
  AudioFlow flow = AudioFlow::kRender;  // the client watches the render flow
  AudioRole role = AudioRole::kConsole;
  bool raises;
};

// A state change raises the flag when it takes the current device out of use, a removal when it
// names the current device, an addition when it names the configured one. A default change counts
// only for a capture without a chosen device, on the watched flow and in the console role. For
// example, configured "usb" while running on "spk": adding "usb" raises, since the stream can move
// to its chosen device. The last four rows use one event of each kind with notifications disabled,
// and none may raise.
const NotificationCase kCases[] = {
    {"current device unplugged", std::nullopt, "spk", true, Kind::kState, "spk",
     DeviceState::kUnplugged, AudioFlow::kRender, AudioRole::kConsole, true},
    {"current device disabled", "spk", "spk", true, Kind::kState, "spk", DeviceState::kDisabled,
     AudioFlow::kRender, AudioRole::kConsole, true},
    {"current device becomes active", std::nullopt, "spk", true, Kind::kState, "spk",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, false},
    {"other device unplugged", std::nullopt, "spk", true, Kind::kState, "hdmi",
     DeviceState::kUnplugged, AudioFlow::kRender, AudioRole::kConsole, false},
    {"state change without a current device", std::nullopt, std::nullopt, true, Kind::kState, "spk",
     DeviceState::kNotPresent, AudioFlow::kRender, AudioRole::kConsole, false},
    {"configured device added while running on it", "usb", "usb", true, Kind::kAdded, "usb",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, true},
    {"configured device added while on the default", "usb", "spk", true, Kind::kAdded, "usb",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, true},
    {"some other device added", "usb", "usb", true, Kind::kAdded, "hdmi", DeviceState::kActive,
     AudioFlow::kRender, AudioRole::kConsole, false},
    {"device added while following the default", std::nullopt, "spk", true, Kind::kAdded, "spk",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, false},
    {"current device removed", "usb", "usb", true, Kind::kRemoved, "usb", DeviceState::kActive,
     AudioFlow::kRender, AudioRole::kConsole, true},
    {"other device removed", std::nullopt, "spk", true, Kind::kRemoved, "usb", DeviceState::kActive,
     AudioFlow::kRender, AudioRole::kConsole, false},
    {"console default of the flow changed", std::nullopt, "spk", true, Kind::kDefault, "hdmi",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, true},
    {"empty configured id follows the default", "", "spk", true, Kind::kDefault, "hdmi",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, true},
    {"communications default changed", std::nullopt, "spk", true, Kind::kDefault, "hdmi",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kCommunications, false},
    {"multimedia default changed", std::nullopt, "spk", true, Kind::kDefault, "hdmi",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kMultimedia, false},
    {"default of the other flow changed", std::nullopt, "spk", true, Kind::kDefault, "mic",
     DeviceState::kActive, AudioFlow::kCapture, AudioRole::kConsole, false},
    {"default changed with a chosen device", "usb", "usb", true, Kind::kDefault, "hdmi",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, false},
    {"process loopback: removal ignored", std::nullopt, "spk", false, Kind::kRemoved, "spk",
     DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, false},
    {"process loopback: default change ignored", std::nullopt, std::nullopt, false, Kind::kDefault,
     "hdmi", DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, false},
    {"process loopback: configured device added ignored", "usb", std::nullopt, false, Kind::kAdded,
     "usb", DeviceState::kActive, AudioFlow::kRender, AudioRole::kConsole, false},
    {"process loopback: unplug ignored", std::nullopt, "spk", false, Kind::kState, "spk",
     DeviceState::kUnplugged, AudioFlow::kRender, AudioRole::kConsole, false},
};

TEST(EndpointNotificationClient, RaisesTheFlagExactlyWhenTheStreamMustMove) {
  for (const auto& c : kCases) {
    // New shared state for each row, so a flag raised by one cannot pass for the result of the
    // next.
    auto shared = std::make_shared<NotificationShared>();
    shared->notifications_enabled.store(c.enabled);
    shared->set_current_device_id(c.current);
    // The client watches the render flow in every row; the row's own flow goes only into the
    // callback, which is how a change of the capture flow gets tested.
    EndpointNotificationClient client(c.configured, shared, AudioFlow::kRender);
    switch (c.kind) {
      case Kind::kState:
        client.on_device_state_changed(c.id, c.state);
        break;
      case Kind::kAdded:
        client.on_device_added(c.id);
        break;
      case Kind::kRemoved:
        client.on_device_removed(c.id);
        break;
      case Kind::kDefault:
        client.on_default_device_changed(c.flow, c.role, c.id);
        break;
    }
    // A failed expectation does not stop the loop, so the remaining rows still run, and the name
    // tells which one failed.
    EXPECT_EQ(shared->notify_changed.load(), c.raises) << c.name;
  }
}

// A stream that counts how many of its kind are alive.
class CountedStream final : public platform::AudioStream {
 public:
  // Counting up here and down in the destructor makes the release of a stream visible to the test,
  // whoever owned it last.
  explicit CountedStream(int& alive) : alive_(alive) { ++alive_; }
  ~CountedStream() override { --alive_; }
  // This and the other calls just succeed with empty values: the handler tests follow only who
  // owns the stream, not its audio.
  platform::AudioResult<platform::MixFormat> mix_format() override { return platform::MixFormat{}; }
  platform::AudioResult<void> initialize(const platform::MixFormat&, bool,
                                         std::chrono::nanoseconds) override {
    return {};
  }
  platform::AudioResult<void> start() override { return {}; }
  void stop() override {}
  platform::AudioResult<std::uint32_t> next_packet_size() override { return 0u; }
  platform::AudioResult<platform::AudioPacket> get_buffer() override {
    return platform::AudioPacket{};
  }
  platform::AudioResult<void> release_buffer(std::uint32_t) override { return {}; }

 private:
  // Refers to the test's own counter, which must outlive the stream. The tests declare it before
  // the handler, so a stream still held there is destroyed first.
  int& alive_;
};

// Delivers a stream, a second stream and a failure. Only the first may be kept; neither a later
// stream nor a later failure replaces it.
TEST(ActivationCompletionHandler, TheFirstResultWinsAndLaterOnesAreReleased) {
  auto clock = std::make_shared<testing::FakeClock>();
  int alive = 0;
  ActivationCompletionHandler handler(clock);
  handler.activate_completed(std::make_unique<CountedStream>(alive));
  handler.activate_completed(std::make_unique<CountedStream>(alive));
  handler.activate_completed(std::unexpected(platform::AudioFailure{"", -1, false}));
  // Checked before the wait: the second stream must be released on delivery, not when somebody
  // collects the result.
  EXPECT_EQ(alive, 1);
  // The result is already there, so this returns although the fake clock stands still.
  auto result = handler.wait(clock->now() + 8s);
  ASSERT_TRUE(result.has_value());
  // Two layers: the outer value says that a result came before the deadline, the inner one that it
  // is a stream and not a failure.
  ASSERT_TRUE(result->has_value());
  // The result is now the sole owner, so dropping it must bring the count to 0; 1 would mean that
  // a stream is still held elsewhere.
  result->value().reset();
  EXPECT_EQ(alive, 0);
}

// A failed activation counts as a result, distinct from a timeout: the outer value is present and
// the inner one carries the error with its code unchanged.
TEST(ActivationCompletionHandler, AFailureIsDeliveredAsTheResult) {
  auto clock = std::make_shared<testing::FakeClock>();
  ActivationCompletionHandler handler(clock);
  handler.activate_completed(std::unexpected(platform::AudioFailure{"", -2147024891, true}));
  auto result = handler.wait(clock->now() + 8s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, -2147024891);
}

TEST(ActivationCompletionHandler, AResultAfterTheWaitTimedOutIsReleased) {
  auto clock = std::make_shared<testing::FakeClock>();
  int alive = 0;
  auto handler = std::make_shared<ActivationCompletionHandler>(clock);
  // Fixed before the thread starts, so it does not matter whether the wait or the clock's advance
  // comes first. A deadline worked out inside the thread after the advance would lie 8 s further
  // on and never be reached.
  const MonoTime deadline = clock->now() + 8s;
  std::thread waiter([&] { EXPECT_FALSE(handler->wait(deadline).has_value()); });
  // Moves the clock exactly to the deadline, which must already count as timed out.
  clock->advance(8s);
  // Joining first makes sure that the wait has given up before the stream is delivered.
  waiter.join();
  handler->activate_completed(std::make_unique<CountedStream>(alive));
  // The handler is still alive here, so the count of 0 comes from its refusing the late stream and
  // not from its own destruction.
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace tovelin::audio
