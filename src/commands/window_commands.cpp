/*
 * Carries out the UI's requests about its windows, the detection notice, the title bar and
 * quitting. The shell may be null; window steps are then skipped and the command still answers.
 * Detection state is shared under two locks, one for dismissals and one for the pending notice,
 * and no body here holds both at once. Showing the widget, dismissing a candidate and hiding the
 * notice all drop the pending detection before hiding its window, so the notice and its data go
 * together.
 */
#include "commands/window_commands.h"

#include "commands/app_state.h"
#include "commands/command_table.h"
#include "commands/recorder_link.h"
#include "core/settings_store.h"
#include "desktop/app_config.h"
#include "desktop/titlebar.h"
#include "desktop/tray.h"
#include "detection/detection_state.h"
#include "platform/shell.h"

namespace tovelin::commands {
namespace {

using detection::DetectionClock;

// Takes pending_lock itself, so callers come here with no detection lock held. Dropping when
// nothing is pending is harmless.
void drop_pending(AppState& state) {
  std::lock_guard lock(state.detection.pending_lock);
  state.detection.pending.reset();
}

void hide_detection_window(platform::Shell* shell) {
  if (shell != nullptr) (void)shell->hide_window(platform::kDetectionWindow);
}

}  // namespace

void cmd_set_detection_mode(const Invocation& call) {
  with_args(
      call,
      [&](std::string platform_text, std::string mode_text) {
        auto platform = detection::parse_platform(platform_text);
        if (!platform) {
          call.respond_unit(fail(AppError::internal("bad platform")));
          return;
        }
        // What gets stored is detection_mode_text of the parsed mode, not the caller's own
        // spelling. Only the platform can be refused here, before anything is written.
        auto mode = detection::parse_detection_mode(mode_text);
        call.respond_unit(upsert_setting(*call.state()->db, detection::platform_setting_key(*platform),
                                         detection::detection_mode_text(mode)));
      },
      call.args().text("platform"), call.args().text("mode"));
}

void cmd_dismiss_candidate(const Invocation& call) {
  with_args(
      call,
      [&](std::string platform_text) {
        AppState& state = *call.state();
        // Text that names no known platform is not an error: there is nothing to suppress, but the
        // notice is still dropped and hidden and the call succeeds.
        if (auto platform = detection::parse_platform(platform_text)) {
          std::lock_guard lock(state.detection.lock);
          // The deadline is replaced, not extended: dismissing at second 100 and again at 130 ends
          // at 130 plus kDismissDuration. The first-seen mark is cleared under the same lock, so
          // no other holder of it sees the new deadline with the old mark.
          state.detection.dismissed_until[*platform] =
              DetectionClock::now() + detection::kDismissDuration;
          detection::clear_first_seen(state.detection, *platform);
        }
        drop_pending(state);
        hide_detection_window(call.shell());
        call.respond_unit({});
      },
      call.args().text("platform"));
}

// Copies the notice under the lock and builds the JSON after releasing it, so the lock is held
// only briefly. Reading does not consume the notice: a second call gives it again until something
// drops it, and null follows after that.
void cmd_pending_detection(const Invocation& call) {
  AppState& state = *call.state();
  std::optional<detection::PendingDetection> copy;
  {
    std::lock_guard lock(state.detection.pending_lock);
    copy = state.detection.pending;
  }
  call.respond_json(copy ? detection::to_json(*copy) : Json(nullptr));
}

void cmd_set_widget_visible(const Invocation& call) {
  with_args(
      call,
      [&](bool visible) {
        platform::Shell* shell = call.shell();
        if (visible) {
          if (shell != nullptr) {
            if (shell->show_window(platform::kWidgetWindow)) {
              (void)shell->set_always_on_top(platform::kWidgetWindow, true);
            }
          }
          // Runs even when there is no shell or the widget could not be shown. Hiding the widget,
          // by contrast, leaves a pending notice alone.
          drop_pending(*call.state());
          hide_detection_window(shell);
        } else if (shell != nullptr) {
          (void)shell->hide_window(platform::kWidgetWindow);
        }
        call.respond_unit({});
      },
      call.args().boolean("visible"));
}

// Showing keeps the pending detection, since pending_detection must still be able to return it to
// the window; hiding discards it. Unlike the widget, this window is also given the focus, and only
// if it could be shown.
void cmd_set_detection_visible(const Invocation& call) {
  with_args(
      call,
      [&](bool visible) {
        platform::Shell* shell = call.shell();
        if (visible) {
          if (shell != nullptr && shell->show_window(platform::kDetectionWindow)) {
            (void)shell->set_always_on_top(platform::kDetectionWindow, true);
            (void)shell->focus_window(platform::kDetectionWindow);
          }
        } else {
          drop_pending(*call.state());
          hide_detection_window(shell);
        }
        call.respond_unit({});
      },
      call.args().boolean("visible"));
}

void cmd_show_main_window(const Invocation& call) {
  if (call.shell() != nullptr) desktop::reveal_main_window(*call.shell());
  call.respond_unit({});
}

void cmd_apply_titlebar_theme(const Invocation& call) {
  with_args(
      call,
      [&](std::string resolved) {
        if (call.shell() != nullptr) {
          desktop::apply_titlebar_colors(*call.shell(), desktop::titlebar_desktop(),
                                       desktop::resolved_theme_is_dark(resolved));
        }
        call.respond_unit({});
      },
      call.args().text("resolved"));
}

// The recording is suspended first, while the program is still fully running, and the exit is
// requested last. A failed suspend or hide is ignored, so neither can keep the program from
// quitting. A null state just skips the recording step.
void quit_application(platform::Shell& shell, AppState* state) {
  if (state != nullptr && recording_active(*state)) (void)suspend_recording_for_exit(*state);
  (void)shell.hide_window(platform::kWidgetWindow);
  hide_detection_window(&shell);
  desktop::update_tray_status(shell, false);
  shell.request_exit(0);
}

void cmd_quit_app(const Invocation& call) {
  platform::Shell* shell = call.shell();
  // The answer goes first; the exit itself is carried out by the main loop after this command.
  call.respond_unit({});
  // Without a shell nothing here can request an exit, but a running recording is still suspended.
  if (shell != nullptr) {
    quit_application(*shell, call.state());
  } else if (recording_active(*call.state())) {
    (void)suspend_recording_for_exit(*call.state());
  }
}

void cmd_app_version(const Invocation& call) {
  call.respond_string(std::string(desktop::kVersion));
}

// The three rows whose second flag is false belong to bodies that never touch call.state(). The
// others use it, so a command that starts to need the state must have its flag changed as well.
void register_window_commands(CommandRows& rows) {
  rows.push_back({"set_detection_mode", false, true, &cmd_set_detection_mode});
  rows.push_back({"dismiss_candidate", false, true, &cmd_dismiss_candidate});
  rows.push_back({"app_version", false, false, &cmd_app_version});
  rows.push_back({"show_main_window", false, false, &cmd_show_main_window});
  rows.push_back({"apply_titlebar_theme", false, false, &cmd_apply_titlebar_theme});
  rows.push_back({"quit_app", false, true, &cmd_quit_app});
  rows.push_back({"set_widget_visible", false, true, &cmd_set_widget_visible});
  rows.push_back({"set_detection_visible", false, true, &cmd_set_detection_visible});
  rows.push_back({"pending_detection", false, true, &cmd_pending_detection});
}

}  // namespace tovelin::commands
