// The audio commands against the private PulseAudio daemon.
#include <gtest/gtest.h>

#include <iostream>

#include "commands/audio_command_call.h"
#include "support/pulse_env.h"
#include "support/temp_dir.h"

namespace tovelin::commands {
namespace {

// Needs the shared daemon. A fatal failure in SetUp keeps the test body from running, so a missing
// daemon shows as a failure with its reason, not as a skip.
class AudioCommandsOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reason = testing::pulse_unavailable_reason();
    ASSERT_TRUE(reason.empty()) << reason;
  }
  Dispatcher dispatcher_;
};

// Comparing the dumped text fixes the order of devices and of keys as well as the values.
TEST_F(AudioCommandsOnPulse, ListsTheNullSinksByDescriptionWithTheDefault) {
  auto outputs = call_command(dispatcher_, "list_audio_devices", Json{{"capture", false}});
  ASSERT_TRUE(outputs.has_value());
  ASSERT_TRUE(outputs->ok) << outputs->value.dump();
  EXPECT_EQ(dump_json(outputs->value), R"([{"id":"speakers","name":"Speakers","is_default":true},)"
                                       R"({"id":"micfeed","name":"MicFeed","is_default":false}])");
  auto inputs = call_command(dispatcher_, "list_audio_devices", Json{{"capture", true}});
  ASSERT_TRUE(inputs.has_value());
  // The microphone is the single input: a sink's monitor source must not be listed as one.
  EXPECT_EQ(dump_json(inputs->value), R"([{"id":"mic","name":"Microphone","is_default":true}])");
}

TEST_F(AudioCommandsOnPulse, TheChannelTestHearsTheMicrophoneAndSilenceIsZeroNotNull) {
  // Nothing plays yet, so the level must be a number close to zero; null would read as no
  // measurement at all.
  auto silent = call_command(dispatcher_, "test_audio_channel",
                             Json{{"channel", "microphone"}, {"seconds", 1}});
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(silent->ok) << silent->value.dump();
  ASSERT_TRUE(silent->value.is_number());
  EXPECT_LT(silent->value.get<double>(), 0.01);

  testing::TempDir dir;
  auto tone = dir.path() / "tone.wav";
  testing::write_tone(tone, 60, 440, 0.5);
  // Started before the call so there is something to hear. It plays into the micfeed sink, and the
  // tone arrives at the default microphone.
  testing::ChildProcess player({"paplay", "--device=micfeed", tone.string()});
  // Three seconds (the default) from the default device, given as the empty id.
  auto heard = call_command(dispatcher_, "test_audio_channel",
                            Json{{"channel", "microphone"}, {"deviceId", ""}});
  ASSERT_TRUE(heard.has_value());
  ASSERT_TRUE(heard->ok) << heard->value.dump();
  // The peak follows the amplitude of 0.5 the tone was written with, give or take 0.05.
  EXPECT_NEAR(heard->value.get<double>(), 0.5, 0.05);
}

TEST_F(AudioCommandsOnPulse, AChosenOutputThatDoesNotExistFallsBackToTheDefault) {
  auto reply =
      call_command(dispatcher_, "test_audio_channel",
                   Json{{"channel", "system"}, {"deviceId", "no-such-sink"}, {"seconds", 1}});
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->ok) << reply->value.dump();
  // Only the type is checked, since nothing is played and the point is that an unknown id does not
  // fail the command.
  EXPECT_TRUE(reply->value.is_number());
}

// Outputs of 7 and 8 channels (a surround receiver, a headset's virtual surround), on a daemon of
// the test's own since it adds them: the channel test hears what plays there.
TEST(AudioCommandsOnManyChannels, TheChannelTestHearsAnOutputOfEveryChannelCount) {
  testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.failure().empty()) << pulse.failure();
  testing::TempDir dir;
  auto tone = dir.path() / "tone.wav";
  testing::write_tone(tone, 60, 440, 0.5);
  Dispatcher dispatcher;
  // Sinks are added to the same daemon one by one, and the player and the channel test both name
  // the sink, so neither depends on which output is the default.
  for (const auto& output : testing::kManyChannelOutputs) {
    SCOPED_TRACE(output.sink);
    ASSERT_FALSE(pulse.load_sink(output.sink, output.arguments).empty());
    testing::ChildProcess player({"paplay", std::string("--device=") + output.sink, tone.string()});
    auto heard =
        call_command(dispatcher, "test_audio_channel",
                     Json{{"channel", "system"}, {"deviceId", output.sink}, {"seconds", 2}});
    ASSERT_TRUE(heard.has_value());
    ASSERT_TRUE(heard->ok) << heard->value.dump();
    ASSERT_TRUE(heard->value.is_number()) << heard->value.dump();
    std::cout << "[ measured ] " << output.sink << ": peak " << heard->value.get<double>() << "\n";
    // The range is wide because the tone is mapped onto many channels, but it still rules out
    // silence and a sum: two channels at 0.5 added together would give 1.0.
    EXPECT_GT(heard->value.get<double>(), 0.3);
    EXPECT_LE(heard->value.get<double>(), 0.6);
  }
}

}  // namespace
}  // namespace tovelin::commands
