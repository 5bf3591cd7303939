/*
 * Runs shell commands and child processes for tests, and can give a test a PulseAudio daemon of
 * its own. PrivatePulse writes the daemon's script into a temporary folder, points PULSE_SERVER at
 * a socket there, starts the daemon as a ChildProcess and polls pactl until it answers. The pactl
 * commands find their daemon through that variable, which the whole process shares, so nested
 * PrivatePulse objects must go in reverse order of creation.
 */
#include "support/pulse_env.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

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
  // exit_code is still -1 here, so callers that compare it with 0 see a failure.
  if (pipe == nullptr)
    return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.output.append(buffer, n);
  int status = pclose(pipe);
  // A shell ended by a signal has no exit code and gives -1; a command the shell cannot find gives
  // the shell's own 127.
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
  // posix_spawnp wants non-const pointers; they borrow from argv, which outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A process group of its own, so that killing it also ends what it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id equals the child's pid, which is what lets kill_and_wait()
  // address the group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0)
    pid_ = -1;
  posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess() {
  kill_and_wait();
}

// Signals the whole group but reaps only the direct child. Setting pid_ to -1 afterwards makes a
// second call, such as the destructor's, do nothing instead of signalling a group id that may have
// been reused.
void ChildProcess::kill_and_wait() {
  if (pid_ <= 0)
    return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Checks ready before the deadline, so it runs at least once even with a bound of zero. A slow
// ready can overrun the bound, as it is not interrupted.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

PrivatePulse::PrivatePulse() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/tovelin-pulse.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    failure_ = "cannot make a folder for the daemon";
    return;
  }
  dir_ = pattern;
  std::filesystem::create_directories(dir_ / "runtime");
  std::filesystem::create_directories(dir_ / "state");
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before start() has the daemon read it.
  std::ofstream(dir_ / "test.pa")
      << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
      << "\n"
         "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
         "load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed\n"
         "load-module module-remap-source master=micfeed.monitor source_name=mic "
         "source_properties=device.description=Microphone\n"
         "set-default-sink speakers\n"
         "set-default-source mic\n";
  if (const char* previous = std::getenv("PULSE_SERVER"))
    saved_server_ = previous;
  // Must come before start(), whose pactl check would otherwise ask the previous server.
  setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
  if (!start())
    failure_ = "the private PulseAudio daemon did not answer";
}

PrivatePulse::~PrivatePulse() {
  thaw();
  // Ends the daemon before its folder is removed, so that it cannot write there during the
  // removal.
  daemon_.reset();
  if (saved_server_)
    setenv("PULSE_SERVER", saved_server_->c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool PrivatePulse::start() {
  // env replaces itself with pulseaudio, and --daemonize=no keeps that in the same process, so the
  // pid held here is the daemon's own and freeze() stops the right process.
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      // Off the session bus: a daemon there would claim the name the shared one holds.
      "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
      "PULSE_STATE_PATH=" + (dir_ / "state").string(), "HOME=" + dir_.string(), "pulseaudio",
      "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "-F",
      (dir_ / "test.pa").string(), "--use-pid-file=no", "--log-target=stderr", "--log-level=error"});
  return eventually([] { return run_command("pactl info >/dev/null 2>&1").exit_code == 0; });
}

void PrivatePulse::kill() {
  if (daemon_)
    daemon_->kill_and_wait();
}

bool PrivatePulse::restart() {
  // start() spawns the new daemon before the old ChildProcess is destroyed, so without this call
  // both would want the same socket.
  kill();
  return start();
}

void PrivatePulse::freeze() {
  if (daemon_ && daemon_->pid() > 0)
    ::kill(daemon_->pid(), SIGSTOP);
}

void PrivatePulse::thaw() {
  if (daemon_ && daemon_->pid() > 0)
    ::kill(daemon_->pid(), SIGCONT);
}

// pactl prints the new module's index and a newline, so "23\n" comes back as "23". The arguments
// go through the shell unquoted, which splits them at spaces into separate module arguments.
std::string PrivatePulse::load_sink(const std::string& name, const std::string& arguments) {
  auto out = run_command("pactl load-module module-null-sink sink_name=" + name +
                         " sink_properties=device.description=" + name + " " + arguments);
  while (!out.output.empty() && out.output.back() == '\n')
    out.output.pop_back();
  return out.exit_code == 0 ? out.output : std::string();
}

}  // namespace tovelin::testing
