// A program around the desktop shell for the end-to-end tests: the real configuration with the
// shell's test page and a small table of test commands in place of the program's.
//
// Environment: TOVELIN_TEST_RUNTIME (single-instance folder), TOVELIN_TEST_WEBDATA (page
// storage), TOVELIN_TEST_CONTROL (the test-control socket of the shell).
//
// The real command dispatcher runs a small table of test commands: echo ({s: text, n: u32} back
// with the calling window), fail (a disk_full error value), async_echo (answered from the async
// pool, with whether that was the main thread), tray_recording ({active}), hold (answered only
// when release is called; release answers whether a call was held). "not_handled" is in the capability but not in the table.
//
// TOVELIN_TEST_END_WEB_PROCESS=<n>|always ends the host's web processes (SIGKILL) whenever a page
// asks for its script, the first n times or every time: their pages never finish loading.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "core/log.h"
#include "platform/desktop_shell.h"
#include "commands/dispatcher.h"
#include "desktop/app_config.h"
#include "desktop/tray.h"
#include "shell/command_bridge.h"

namespace tovelin::desktop {
const AssetTable& test_page_assets();
}

namespace {

using namespace tovelin;
using commands::Invocation;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? std::string(v) : fallback;
}

std::thread::id g_main_thread;

void cmd_echo(const Invocation& call) {
  commands::with_args(
      call,
      [&](std::string s, std::uint32_t n) {
        call.respond_json(Json{{"s", s}, {"n", n}, {"window", call.caller().window_label}});
      },
      call.args().text("s"), call.args().u32("n"));
}

void cmd_fail(const Invocation& call) { call.respond_unit(fail(AppError::disk_full(42))); }

void cmd_async_echo(const Invocation& call) {
  commands::with_args(
      call,
      [&](std::string s) {
        call.respond_json(Json{{"s", s}, {"on_main", std::this_thread::get_id() == g_main_thread}});
      },
      call.args().text("s"));
}

void cmd_tray_recording(const Invocation& call) {
  commands::with_args(
      call,
      [&](bool active) {
        desktop::update_tray_status(*call.shell(), active);
        call.respond_unit({});
      },
      call.args().boolean("active"));
}

std::optional<commands::Invocation> g_held;

void cmd_hold(const Invocation& call) { g_held = call; }

void cmd_release(const Invocation& call) {
  const bool held = g_held.has_value();
  if (held) {
    g_held->respond_unit({});
    g_held.reset();
  }
  call.respond_bool(held);
}

// Ends the web processes among this process's children.
void end_web_processes() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    if (std::atoi(stat.c_str() + close + 4) != self) continue;
    ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  log::install_console_subscriber();
  std::vector<std::string> args(argv + 1, argv + argc);

  platform::ShellConfig config = desktop::app_config(desktop::test_page_assets());
  config.capability.commands = {"echo", "fail",    "async_echo", "tray_recording",
                                 "hold", "release", "not_handled"};
  config.runtime_dir = env_or("TOVELIN_TEST_RUNTIME", "");
  config.web_data_dir = env_or("TOVELIN_TEST_WEBDATA", "");
  const std::string ends = env_or("TOVELIN_TEST_END_WEB_PROCESS", "");
  if (!ends.empty()) {
    const int times = ends == "always" ? -1 : std::atoi(ends.c_str());
    config.serve_asset = [serve = std::move(config.serve_asset),
                          left = times](std::string_view path) mutable {
      if (left != 0 && path.ends_with(".js")) {
        if (left > 0) --left;
        end_web_processes();
      }
      return serve(path);
    };
  }

  platform::DesktopShell* shell_ptr = nullptr;
  g_main_thread = std::this_thread::get_id();
  commands::Dispatcher dispatcher({
      {"echo", false, false, cmd_echo},
      {"fail", false, false, cmd_fail},
      {"async_echo", true, false, cmd_async_echo},
      {"tray_recording", false, false, cmd_tray_recording},
      {"hold", false, false, cmd_hold},
      {"release", false, false, cmd_release},
  });

  platform::ShellHooks hooks;
  hooks.setup = [&]() -> Status { return desktop::build_tray(*shell_ptr); };
  hooks.on_second_instance = [&](std::vector<std::string> second) {
    desktop::reveal_main_window(*shell_ptr);
    shell_ptr->emit_event("tovelin://second-instance", Json(second));
  };

  auto started = platform::DesktopShell::start(std::move(config),
                                               shell::dispatcher_handler(dispatcher), hooks, args);
  if (!started) {
    std::cerr << "shell_test_host: " << error_code(started.error()) << ": "
              << error_detail(started.error()) << "\n";
    return 2;
  }
  if (std::holds_alternative<platform::DesktopShell::StartOutcome>(*started)) return 0;
  auto shell = std::move(std::get<std::unique_ptr<platform::DesktopShell>>(*started));
  shell_ptr = shell.get();
  dispatcher.set_shell(shell_ptr);
  const int code = shell->run();
  dispatcher.drain();
  return code;
}
