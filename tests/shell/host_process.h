// Runs the shell test host as a child process under the test's display and session bus, and
// drives it through the shell's test-control socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tovelin::testing {

struct ControlAnswer {
  bool ok = false;
  Json value;  // the value, or the error text
};

// The environment every host of one test shares (runtime, config and data folders).
struct HostEnvironment {
  HostEnvironment() = default;
  explicit HostEnvironment(std::filesystem::path r) : root(std::move(r)) {}

  std::filesystem::path root;
  // More NAME=value entries, after the shared ones (a later entry wins).
  std::vector<std::string> extra;
  std::vector<std::string> variables() const;
};

class HostProcess {
 public:
  // Starts the host with these arguments; the first instance also gets a control socket.
  HostProcess(const HostEnvironment& env, std::vector<std::string> args, bool control = true);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Waits for the control socket (generous bound); false when the host died or never answered.
  bool connect();
  ControlAnswer request(Json request);
  // Runs script as the body of an async function in the window's page.
  ControlAnswer eval(std::string_view window, std::string_view script);
  // Polls script until it returns true, within the bound.
  bool wait_for(std::string_view window, std::string_view script,
                std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Waits until the host's output holds the text, within the bound.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds bound = std::chrono::seconds(30));
  // How many times the host's output holds the text.
  std::size_t output_count(std::string_view text) const;
  // Waits until the host's output holds the text at least `times` times, within the bound.
  bool wait_for_output_count(std::string_view text, std::size_t times,
                             std::chrono::milliseconds bound = std::chrono::seconds(30));
  // Waits for the process to end; its exit code, or none when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(30));
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int next_id_ = 1;
  std::filesystem::path socket_;
  std::filesystem::path output_;
  std::string buffer_;
};

// Fails the calling test when DISPLAY or DBUS_SESSION_BUS_ADDRESS is missing.
std::string missing_services();

}  // namespace tovelin::testing
