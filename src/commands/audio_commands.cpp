// The audio settings' commands: the device list and the channel test.
#include "audio/devices.h"
#include "commands/command_table.h"

namespace tovelin::commands {
namespace {

void cmd_list_audio_devices(const Invocation& call) {
  with_args(
      call,
      [&](bool capture) {
        auto devices = audio::list_audio_devices(capture);
        if (!devices) {
          call.respond_json(fail(std::move(devices.error())));
          return;
        }
        call.respond_json(audio::audio_devices_to_json(*devices));
      },
      call.args().boolean("capture"));
}

// Runs on an async worker; the measurement itself blocks for seconds and goes to the blocking
// pool, which sends the reply when it is done.
void cmd_test_audio_channel(const Invocation& call) {
  with_args(
      call,
      [&](std::string channel_text, std::optional<std::string> device_id,
          std::optional<std::uint64_t> seconds) {
        auto channel = audio::parse_channel(channel_text);
        if (!channel) {
          call.respond_json(fail(std::move(channel.error())));
          return;
        }
        call.spawn_blocking([call, channel = *channel, device_id = std::move(device_id), seconds] {
          auto peak = audio::test_capture_job(channel, device_id, seconds);
          if (!peak) {
            call.respond_json(fail(std::move(peak.error())));
            return;
          }
          call.respond_json(audio::peak_to_json(*peak));
        });
      },
      call.args().text("channel"), call.args().optional_text("deviceId"),
      call.args().optional_u64("seconds"));
}

}  // namespace

void register_audio_commands(CommandRows& rows) {
  rows.push_back({"list_audio_devices", false, false, &cmd_list_audio_devices});
  rows.push_back({"test_audio_channel", true, false, &cmd_test_audio_channel});
}

}  // namespace tovelin::commands
