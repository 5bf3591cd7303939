// What the rest of the program needs from the desktop shell: the main loop, events to the pages,
// window control by label, the tray's status, the save dialog and the request to exit.
//
// The GTK implementation lives in platform/linux/ (desktop_shell.h creates it); tests use the
// recording fake in tests/support. Unless a method says otherwise it may be called from any
// thread: work that must happen on the main loop is posted there, and nothing here waits for the
// main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tovelin::platform {

// The three windows of the program.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kWidgetWindow = "widget";
inline constexpr std::string_view kDetectionWindow = "detection";

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::string default_filename;
  std::vector<FileFilter> filters;
};

// An event name the shell accepts: one or more ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);
// Status form of the rule above: internal "invalid event name: <name>" when it fails.
Status check_event_name(std::string_view name);

// Whether the machine has a graphics processor the web views can composite on: a DRM render node
// (renderD*) under `dri` that is a character device this user can open. Without one, GL runs on
// the processor, and compositing every frame of a window costs several times what painting it
// directly does, so the web views then paint without compositing.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs fn on the main loop, later; returns at once.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Sends a named event (tovelin://...) with its payload to every window's page. A name that
  // breaks the event-name rule is dropped (callers that must know use check_event_name first).
  virtual void emit_event(std::string_view event, Json payload) = 0;

  // Window control. Failures are reported; most callers ignore them, as a window request that
  // fails must not fail the command that made it. Main loop only. A label without a window is
  // not_found.
  virtual Status show_window(std::string_view label) = 0;
  // Shows the window as show_window does; a window that was hidden first takes its configured
  // size again, centred where new windows appear, as it first appeared, whatever size and place
  // it was left at. A window already shown stays as it is.
  virtual Status show_window_centred(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status minimize_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual bool is_window_visible(std::string_view label) = 0;
  // The window's own theme: dark, light, or none to follow the desktop. Main loop only.
  virtual Status set_window_theme(std::string_view label, std::optional<bool> dark) = 0;
  // Opens the page inspector of the window, when the build has one. Main loop only.
  virtual Status open_devtools(std::string_view label) = 0;

  // The tray's recording status: its tooltip. Any thread.
  virtual void set_tray_recording(bool recording) = 0;
  // Whether a tray shows the program's icon now, so that a hidden window can be found again.
  // Main loop only.
  virtual bool tray_shown() = 0;

  // Shows the save dialog on the main loop and calls done with the chosen path, or none when the
  // user cancelled. done runs on the main loop; once the exit has been asked for, a dialog still
  // open or not yet shown answers none, on the main loop or at once on the caller's thread.
  virtual void show_save_dialog(SaveDialogOptions options,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // Closes every file dialog (open or save) the program shows, each answered as a cancel is, so
  // that nothing modal stands between the user and the window behind it. Main loop only.
  virtual void cancel_file_dialogs() = 0;

  // Start at login: whether the entry exists, and creating or removing it.
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status set_autostart(bool enabled) = 0;

  // Asks the main loop to end with this exit code; the exit-requested hook runs first.
  virtual void request_exit(int code) = 0;
};

}  // namespace tovelin::platform
