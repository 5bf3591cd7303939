#include "shell/program.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <variant>

#include <fmt/core.h>

#include "commands/dispatcher.h"
#include "commands/recorder_link.h"
#include "commands/recording_commands.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "desktop/app_config.h"
#include "desktop/tray.h"
#include "detection/detection_loop.h"
#include "net/http_client.h"
#include "platform/appearance.h"
#include "platform/desktop_shell.h"
#include "platform/exit_signals.h"
#include "shell/command_bridge.h"
#include "shell/startup.h"
#include "shell/window_events.h"

namespace tovelin::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long the end of the program waits for the detection thread and the commands in flight.
constexpr auto kExitDeadline = std::chrono::seconds(2);

// Builds the configuration on its own thread with a large stack; the embedded asset table is
// big, and building it must not depend on the main thread's stack limit.
std::optional<platform::ShellConfig> build_config_on_large_stack() {
  struct Job {
    std::optional<platform::ShellConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->config = desktop::app_config();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.config);
}

class DesktopTitlebar final : public desktop::TitlebarDesktop {
 public:
  explicit DesktopTitlebar(platform::DesktopShell& shell) : shell_(shell) {}
  bool has_window(std::string_view label) override { return shell_.window_state(label).exists; }
  bool is_high_contrast() override { return platform::desktop_high_contrast(); }
  bool paint_title_bar(std::string_view label, bool dark,
                       const desktop::ParsedTitlebarColors& colors) override {
    return platform::paint_title_bar(shell_, label, {dark, colors.caption, colors.text, colors.border})
        .has_value();
  }

 private:
  platform::DesktopShell& shell_;
};

}  // namespace

int run(int argc, char** argv) {
  log::install_console_subscriber();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto config = build_config_on_large_stack();
  if (!config) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 1;
  }

  commands::Dispatcher dispatcher;
  platform::DesktopShell* shell = nullptr;
  std::shared_ptr<AppState> state;
  std::jthread detection_thread;
  // The Secret Service connection that the audio key needs, opened while the windows are built.
  std::shared_ptr<platform::ProtectionAhead> protection_ahead;

  platform::CommandHandler handler = dispatcher_handler(dispatcher);

  platform::ShellHooks hooks;
  hooks.before_windows = [&] { protection_ahead = platform::open_protection_ahead(); };
  hooks.setup = [&]() -> Status {
    platform::follow_desktop_color_scheme();
    StartupHost host;
    host.shell = shell;
    host.make_protector = [&] {
      return platform::make_user_data_protector(std::move(protection_ahead));
    };
    host.manage_state = [&](std::shared_ptr<AppState> s) {
      state = s;
      dispatcher.manage_state(std::move(s));
    };
    host.build_tray = [&] { return desktop::build_tray(*shell); };
    host.start_detection = [&](std::shared_ptr<AppState> s) -> Status {
      detection::DetectionContext context;
      context.shell = shell;
      context.read_setting = [s](std::string_view key) -> std::optional<std::string> {
        auto value = get_setting_value(*s->db, key);
        return value ? *value : std::nullopt;
      };
      context.is_recording_active = [s] { return commands::recording_active(*s); };
      try {
        // The thread holds the state through this pointer, so the state outlives it.
        detection_thread = detection::start_detection_thread(
            std::move(context), std::shared_ptr<detection::DetectionState>(s, &s->detection));
      } catch (const std::system_error&) {
        return fail(AppError::internal("detection thread"));
      }
      return {};
    };
    host.desktop_prefers_dark = platform::desktop_prefers_dark;
    auto started = setup(host);
    if (!started) {
      std::fprintf(stderr, "Tovelin could not start: %s: %s\n",
                   std::string(error_code(started.error())).c_str(),
                   error_detail(started.error()).c_str());
      return fail(std::move(started.error()));
    }
    return {};
  };
  hooks.on_close_requested = [&](std::string_view label) {
    return on_close_requested(*shell, state.get(), label);
  };
  hooks.on_second_instance = [&](std::vector<std::string> second) {
    on_second_instance(*shell, second);
  };
  hooks.on_exit_requested = [&](int) { exit_flush(state); };

  auto started = platform::DesktopShell::start(std::move(*config), handler, hooks, args);
  if (!started) {
    std::fprintf(stderr, "failed to start Tovelin: %s\n", error_detail(started.error()).c_str());
    return 1;
  }
  if (std::holds_alternative<platform::DesktopShell::StartOutcome>(*started)) return 0;
  auto owned = std::move(std::get<std::unique_ptr<platform::DesktopShell>>(*started));
  shell = owned.get();
  dispatcher.set_shell(shell);
  desktop::set_titlebar_desktop(std::make_shared<DesktopTitlebar>(*shell));
  platform::route_exit_signals(*shell);

  const int code = shell->run();

  // Nothing may reach the shell or the state once they are gone: stop the detection thread and
  // let the asynchronous commands finish first. Transfers in flight are cut short, and the shell
  // has already answered its dialogs as cancelled; whatever still has not finished after the
  // deadline (a command stuck elsewhere) is left behind: the exit flush has run, the logs are
  // written, and the process ends without waiting for its threads.
  net::abort_http_transfers();
  if (detection_thread.joinable()) detection_thread.request_stop();
  std::promise<void> settled;
  auto settled_future = settled.get_future();
  std::thread settle([&] {
    if (detection_thread.joinable()) detection_thread.join();
    dispatcher.drain();
    settled.set_value();
  });
  if (settled_future.wait_for(kExitDeadline) != std::future_status::ready) {
    log::warn("tovelin_lib", "exit_deadline_passed",
              {{"waited_ms", std::chrono::milliseconds(kExitDeadline).count()}});
    std::fflush(nullptr);
    ::_exit(code);
  }
  settle.join();
  desktop::set_titlebar_desktop(nullptr);
  dispatcher.set_shell(nullptr);
  return code;
}

}  // namespace tovelin::shell
