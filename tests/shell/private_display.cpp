/*
 * Starts an Xvfb server, learns its display number through a pipe and runs other programs with
 * DISPLAY set to that number. The name stays empty when the server reports no number, so ok must
 * hold before run or start is used. Programs from run are waited for at once, while those from
 * start are remembered and ended by the destructor.
 */
#include "private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <vector>

extern char** environ;

namespace tovelin::testing {

PrivateDisplay::PrivateDisplay(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // With -displayfd the server picks a free display itself and writes its number to descriptor 3,
  // which is the pipe's write end in the child. For 1280 by 900 the screen reads 1280x900x24.
  std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The server writes its display number once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    // End of file means the server ended before it sent a full line; name_ then stays empty. The
    // bytes 9, 9 and a newline would give ":99".
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') {
      name_ = ":" + number;
      break;
    }
    number.push_back(c);
  }
  ::close(fds[0]);
}

pid_t PrivateDisplay::spawn(const std::vector<std::string>& argv_text) const {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    env_text.emplace_back(*e);
  }
  // The inherited DISPLAY was left out above, because a lookup would find that earlier entry
  // first.
  env_text.push_back("DISPLAY=" + name_);
  std::vector<char*> envp;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int PrivateDisplay::run(const std::vector<std::string>& argv) const {
  const pid_t pid = spawn(argv);
  if (pid <= 0) return -1;
  int status = 0;
  // A program ended by a signal has no exit code, so it gives -1 like one that could not be
  // started.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool PrivateDisplay::start(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid <= 0) return false;
  children_.push_back(pid);
  return true;
}

PrivateDisplay::~PrivateDisplay() {
  // The children go before the server, so that they do not lose their display while running. One
  // that has already ended keeps its pid until it is waited for here, so the signal cannot reach a
  // stranger.
  for (pid_t child : children_) {
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace tovelin::testing
