// Helpers for tests against the private PulseAudio daemon that scripts/with-test-services
// starts (null sinks "speakers" and "micfeed", the source "mic" fed by micfeed's monitor).
#pragma once

#include <sys/types.h>

#include <filesystem>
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

}  // namespace tovelin::testing
