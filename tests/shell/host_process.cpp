/*
 * Runs a child program with its own folders, collects its output in a log file and drives it with
 * lines of JSON over a Unix socket. The constructor picks the paths and spawns the child; connect
 * must then succeed before request, and so eval and wait_for, can get an answer. The output calls
 * only read the log file, so they also work without a control socket and after the child has
 * ended. The pid is shared state: whichever call reaps the child uses up its exit status.
 */
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tovelin::testing {
namespace {

// With WNOHANG, waitpid gives 0 only while the child has not ended. Once it has, this same call
// reaps it, and no later waitpid can get the status.
bool alive(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

std::string missing_services() {
  std::string out;
  if (std::getenv("DISPLAY") == nullptr) out += "DISPLAY is not set; ";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) out += "DBUS_SESSION_BUS_ADDRESS is not set; ";
  if (!out.empty()) out += "run the tests through scripts/with-test-services";
  return out;
}

std::vector<std::string> HostEnvironment::variables() const {
  // The C library reads the first of two entries of one name, so an extra entry replaces the
  // inherited one rather than following it.
  auto overridden = [this](std::string_view v) {
    for (const auto& e : extra) {
      const auto eq = e.find('=');
      // The compared prefix keeps its equals sign, so an extra DISPLAY=:12 drops the inherited
      // DISPLAY=:0 but would leave DISPLAY_X=1 alone.
      if (eq != std::string::npos && v.starts_with(std::string_view(e).substr(0, eq + 1))) return true;
    }
    return false;
  };
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("TOVELIN_")) continue;
    if (overridden(v)) continue;
    vars.emplace_back(v);
  }
  vars.push_back("HOME=" + root.string());
  vars.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  vars.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  vars.push_back("XDG_DATA_HOME=" + (root / "data").string());
  vars.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  vars.push_back("TOVELIN_TEST_RUNTIME=" + (root / "run").string());
  vars.push_back("TOVELIN_TEST_WEBDATA=" + (root / "webdata").string());
  vars.push_back("GDK_BACKEND=x11");
  vars.push_back("NO_COLOR=1");
  vars.push_back("TOVELIN_LOG=tovelin=debug,warn");
  vars.insert(vars.end(), extra.begin(), extra.end());
  return vars;
}

HostProcess::HostProcess(const HostEnvironment& env, std::vector<std::string> args, bool control) {
  std::filesystem::create_directories(env.root / "run");
  // The XDG rules want a runtime folder that only its owner can enter, so the mode is set even
  // when the folder already existed.
  std::filesystem::permissions(env.root / "run", std::filesystem::perms::owner_all);
  static int counter = 0;
  // The count runs through the whole test process, so hosts sharing one root get host-1.log, then
  // host-2.log.
  const int n = ++counter;
  socket_ = env.root / ("control-" + std::to_string(n) + ".sock");
  output_ = env.root / ("host-" + std::to_string(n) + ".log");
  std::vector<std::string> vars = env.variables();
  if (control) vars.push_back("TOVELIN_TEST_CONTROL=" + socket_.string());

  std::vector<std::string> argv_text{TOVELIN_SHELL_TEST_HOST};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_text, as those of envp lead into vars, so neither
  // vector may change before posix_spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Copying descriptor 1 gives both streams one file position; two separate opens would write over
  // each other. The open must therefore come first.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

HostProcess::~HostProcess() {
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0 && alive(pid_)) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 200 rounds of 25 ms leave the child about 5 seconds to end after SIGTERM before SIGKILL
    // follows.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

bool HostProcess::connect() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive(pid_)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct supplies the closing zero, so the path may have at most 107 bytes on
    // Linux, where sun_path holds 108.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      control_ = fd;
      return true;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Sends the request under a fresh id and reads lines until one carries that id. Other lines are
// dropped, such as a late answer to an earlier request that ran out of time.
ControlAnswer HostProcess::request(Json req) {
  if (control_ < 0) return {false, "not connected"};
  const int id = next_id_++;
  req["id"] = id;
  std::string line = dump_json(req) + "\n";
  if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return {false, "send failed"};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      Json answer = Json::parse(buffer_.substr(0, nl), nullptr, false);
      // What follows the newline stays in buffer_ for the next round or request, as one read may
      // bring several lines or part of one.
      buffer_.erase(0, nl + 1);
      if (answer.is_object() && answer.value("id", -1) == id) {
        bool ok = answer.value("ok", false);
        return {ok, ok ? answer.value("value", Json(nullptr)) : answer.value("error", Json(nullptr))};
      }
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {false, "no answer"};
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {false, "no answer"};
    char buf[65536];
    ssize_t n = ::read(control_, buf, sizeof(buf));
    if (n <= 0) return {false, "connection closed"};
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

ControlAnswer HostProcess::eval(std::string_view window, std::string_view script) {
  return request({{"op", "eval"}, {"window", window}, {"script", script}});
}

bool HostProcess::wait_for(std::string_view window, std::string_view script,
                           std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto a = eval(window, script);
    // A failed evaluation counts as not yet. The bound is checked between evaluations, so one slow
    // answer can carry the wait past it.
    if (a.ok && a.value == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string HostProcess::output() const {
  std::ifstream in(output_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t HostProcess::output_count(std::string_view text) const {
  const std::string out = output();
  std::size_t n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa". The text must not be empty, since the
  // search moves on by its length.
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

bool HostProcess::wait_for_output(std::string_view text, std::chrono::milliseconds bound) {
  return wait_for_output_count(text, 1, bound);
}

bool HostProcess::wait_for_output_count(std::string_view text, std::size_t times,
                                        std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // The count covers the log from its start, so waiting for a new line after two earlier ones
    // means asking for 3.
    if (output_count(text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A reaped pid may be given to another process, so it is cleared before the destructor could
      // signal it.
      pid_ = -1;
      // Death by a signal is reported as a shell does: SIGTERM is 15, which gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

}  // namespace tovelin::testing
