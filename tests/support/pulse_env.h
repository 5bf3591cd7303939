// Helpers for tests against the private PulseAudio daemon that scripts/with-test-services
// starts (null sinks "speakers" and "micfeed", the source "mic" fed by micfeed's monitor).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovelin::testing {

// Empty when the daemon answers; else why not (the test should fail with it).
std::string pulse_unavailable_reason();

struct CommandOutput {
  int exit_code = -1;
  std::string output;
};
// Runs a shell command line, collecting its standard output.
CommandOutput run_command(const std::string& command_line);

// Writes a WAV file with a sine tone (sox).
void write_tone(const std::filesystem::path& path, double seconds, int frequency, double volume,
                int rate = 48000, int channels = 2);

// A child process (argv[0] found on PATH) in a process group of its own; the group is killed
// and the child reaped when it goes out of scope.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void kill_and_wait();

 private:
  pid_t pid_ = -1;
};

// Polls `ready` every few milliseconds until it holds; false after `bound`.
bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds bound = std::chrono::seconds(30));

// A PulseAudio daemon of the test's own, for tests that kill, freeze or rearrange the sound
// server: its own socket in a temporary folder and the same devices as the shared one (null
// sinks "speakers" and "micfeed", the source "mic" fed by micfeed's monitor). While it lives,
// PULSE_SERVER of this process points at it (pactl and paplay started by the test use it too);
// the previous value comes back when it goes.
class PrivatePulse {
 public:
  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Empty when the daemon answers; else why it does not.
  const std::string& failure() const { return failure_; }
  // Kills the daemon outright (its clients lose their connection).
  void kill();
  // Starts it again on the same socket with the same devices; false when it does not answer.
  bool restart();
  // Stops and continues the daemon's process: while frozen nothing it is asked is answered.
  void freeze();
  void thaw();
  // Loads a null sink, with further module arguments if given (e.g. "channels=8 rate=96000");
  // its module index (empty on failure).
  std::string load_sink(const std::string& name, const std::string& arguments = "");

 private:
  bool start();

  std::filesystem::path dir_;
  std::optional<std::string> saved_server_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string failure_;
};

// Null sinks of more channels than libpulse has a default layout for: a surround receiver's 7.1
// and a 7-channel output. Each is a sink name and the further arguments of load_sink.
struct SinkLayout {
  const char* sink;
  const char* arguments;
};
inline constexpr SinkLayout kManyChannelOutputs[] = {
    {"surround71",
     "channels=8 rate=48000 "
     "channel_map=front-left,front-right,rear-left,rear-right,front-center,lfe,"
     "side-left,side-right"},
    {"seven", "channels=7 rate=48000"},
};

}  // namespace tovelin::testing
