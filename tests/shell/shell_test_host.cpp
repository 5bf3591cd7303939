// A program around the desktop shell for the end-to-end tests: the real configuration with the
// shell's test page and a small table of test commands in place of the program's.
//
// Environment: TOVELIN_TEST_RUNTIME (single-instance folder), TOVELIN_TEST_WEBDATA (page
// storage), TOVELIN_TEST_CONTROL (the test-control socket of the shell).
//
// Test commands: echo (its arguments back), fail (a disk_full error value), arg_error (an
// argument error string), async_echo (answered from another thread, with whether that was the
// main thread), emit (emits {event, payload} from the native side), tray_recording ({active}).
// "not_handled" is in the capability but not in the table.
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/log.h"
#include "platform/desktop_shell.h"
#include "shell/app_config.h"
#include "shell/tray.h"

namespace tovelin::shell {
const AssetTable& test_page_assets();
}

namespace {

using namespace tovelin;
using platform::CommandReply;
using platform::CommandReplyFn;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? std::string(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  log::install_console_subscriber();
  std::vector<std::string> args(argv + 1, argv + argc);

  platform::ShellConfig config = shell::app_config(shell::test_page_assets());
  config.capability.commands = {"echo",  "fail",           "arg_error",  "async_echo",
                                "emit",  "tray_recording", "not_handled"};
  config.runtime_dir = env_or("TOVELIN_TEST_RUNTIME", "");
  config.web_data_dir = env_or("TOVELIN_TEST_WEBDATA", "");

  platform::DesktopShell* shell_ptr = nullptr;
  const std::thread::id main_thread = std::this_thread::get_id();

  // Stands in for the command dispatcher: same contract, a handful of test commands.
  platform::CommandHandler handler = [&](std::string_view name, const Json& a,
                                         std::string_view window, CommandReplyFn reply) -> bool {
    if (name == "echo") {
      reply({true, Json{{"args", a}, {"window", std::string(window)}}});
    } else if (name == "fail") {
      reply({false, error_to_bridge_value(log_app_error(AppError::disk_full(42)))});
    } else if (name == "arg_error") {
      reply({false, Json("invalid args `sessionId` for command `arg_error`: command arg_error "
                         "missing required key sessionId")});
    } else if (name == "async_echo") {
      std::thread([a, reply, main_thread] {
        reply({true, Json{{"args", a}, {"on_main", std::this_thread::get_id() == main_thread}}});
      }).detach();
    } else if (name == "emit") {
      shell_ptr->emit_event(a.value("event", ""), a.value("payload", Json(nullptr)));
      reply({true, nullptr});
    } else if (name == "tray_recording") {
      shell::update_tray_status(*shell_ptr, a.value("active", false));
      reply({true, nullptr});
    } else {
      return false;
    }
    return true;
  };

  platform::ShellHooks hooks;
  hooks.setup = [&]() -> Status { return shell::build_tray(*shell_ptr); };
  hooks.on_second_instance = [&](std::vector<std::string> second) {
    shell::reveal_main_window(*shell_ptr);
    shell_ptr->emit_event("tovelin://second-instance", Json(second));
  };

  auto started = platform::DesktopShell::start(std::move(config), handler, hooks, args);
  if (!started) {
    std::cerr << "shell_test_host: " << error_code(started.error()) << ": "
              << error_detail(started.error()) << "\n";
    return 2;
  }
  if (std::holds_alternative<platform::DesktopShell::StartOutcome>(*started)) return 0;
  auto shell = std::move(std::get<std::unique_ptr<platform::DesktopShell>>(*started));
  shell_ptr = shell.get();
  return shell->run();
}
