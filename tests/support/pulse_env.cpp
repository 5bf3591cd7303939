#include "support/pulse_env.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace tovelin::testing {

std::string pulse_unavailable_reason() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || *server == '\0') {
    return "PULSE_SERVER is not set: run these tests through scripts/with-test-services";
  }
  if (run_command("pactl info >/dev/null 2>&1").exit_code != 0) {
    return std::string("no PulseAudio daemon answers at ") + server;
  }
  return {};
}

CommandOutput run_command(const std::string& command_line) {
  CommandOutput out;
  FILE* pipe = popen(command_line.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.output.append(buffer, n);
  int status = pclose(pipe);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

void write_tone(const std::filesystem::path& path, double seconds, int frequency, double volume,
                int rate, int channels) {
  std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                    " -b 16 '" + path.string() + "' synth " + std::to_string(seconds) + " sine " +
                    std::to_string(frequency) + " vol " + std::to_string(volume);
  run_command(cmd);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A process group of its own, so that killing it also ends what it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0)
    pid_ = -1;
  posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess() {
  kill_and_wait();
}

void ChildProcess::kill_and_wait() {
  if (pid_ <= 0)
    return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tovelin::testing
