// The desktop shell itself: windows with the embedded web UI, the command bridge, events, the
// tray, single instance, deep links, autostart, dialogs, notifications and the opener.
//
// Use: DesktopShell::start(config, handler, hooks, args). When another instance of the program
// already runs, start hands it the arguments and answers kHandedOff: the caller exits 0. Otherwise
// it creates every window of the configuration (hidden, with its page loading), and run() turns
// the main loop: the setup hook runs first, on the main loop, then everything else is events.
// run() returns the exit code given to request_exit.
//
// Pages are served from app://localhost/ only: the configuration's serve_asset answers every path
// except /__file/<token>, which serves a file the user picked in an open dialog during this run.
// Pages of that origin get the page object window.__TOVELIN__; a message from anywhere else is
// not answered. Every call is checked against the capability before any program code runs.
//
// Threads: start, run and every hook run on the main thread. The command handler is called on the
// main thread; its reply function may be called from any thread, once (later calls are ignored).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/shell.h"

namespace tovelin::platform {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 800;  // initial inner size, logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool resizable = true;
  bool focus = true;
  // True: file drops are the shell's, and the page never receives one. False: the page receives
  // drops itself.
  bool native_drag_drop = true;
  std::string page = "index.html";
};

// A rectangle of the screen in logical pixels.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a window first appears: its configured inner size, shrunk where it does not fit the
// monitor's work area (the monitor less its panels), and centred in that area. A decorated
// window keeps room for the window manager's frame (kFrameAllowance), so that its title bar and
// buttons are on screen too; the minimum size gives way where the area is smaller still.
struct FirstPlacement {
  int x = 0, y = 0;  // of the frame's top-left corner
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};
inline constexpr ScreenArea kFrameAllowance{0, 0, 16, 48};
FirstPlacement first_placement(const WindowConfig& config, const ScreenArea& work_area);

// One answer of the asset server.
struct ServedAsset {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What pages may call. Commands are the program's; shell operations are the page object's own
// calls, named "<group>.<method>" as in the page object ("window.setSize", "dialog.open", ...).
struct Capability {
  std::set<std::string, std::less<>> windows;
  std::set<std::string, std::less<>> commands;
  std::set<std::string, std::less<>> shell_operations;
  // URL patterns of the opener: a prefix followed by "*" ("https://*").
  std::vector<std::string> opener_scope;

  bool allows_window(std::string_view label) const { return windows.contains(label); }
  bool allows_command(std::string_view name) const { return commands.contains(name); }
  bool allows_operation(std::string_view op) const { return shell_operations.contains(op); }
  // The URL's scheme is compared without letter case, the rest as given.
  bool allows_url(std::string_view url) const;
};

struct TrayItem {
  std::string id;  // empty: a separator
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  std::string id;
  std::string title;            // the item's title, and its tooltip while no recording runs
  std::string recording_title;  // the tooltip while a recording runs
  std::vector<TrayItem> items;  // in menu order
  std::function<void(std::string_view item_id)> on_item;  // main loop
  std::function<void()> on_activate;  // a left click on the icon; main loop
};

struct ShellConfig {
  std::string product_name;
  std::string application_id;  // reverse-domain; names the runtime folder and desktop entries
  std::vector<WindowConfig> windows;
  std::function<ServedAsset(std::string_view path)> serve_asset;
  Capability capability;
  std::vector<std::string> deep_link_schemes;  // e.g. {"tovelin"}
  // 16 x 16 RGBA pixels of the default window icon; empty: none.
  std::vector<std::uint8_t> icon_rgba;
  // Where the web view keeps page storage; empty: the user's data folder.
  std::filesystem::path web_data_dir;
  // Where the single-instance lock and socket live; empty: the runtime folder (XDG_RUNTIME_DIR),
  // else a private folder under the temporary folder.
  std::filesystem::path runtime_dir;
};

struct CommandReply {
  bool ok = true;
  Json value;  // the success value, or the error value ({code, hint} object or a string)
};
using CommandReplyFn = std::function<void(CommandReply)>;
// The arguments of one page call, moved along and never copied. `too_deep` names the top-level
// argument whose value nested deeper than the message parser's limit (core/json.h): that value
// was not kept, and the command refuses that argument.
struct CommandArgs {
  Json args = Json::object();
  std::optional<std::string> too_deep;
};
// Returns false when the name is not a command (the shell then answers "not found" itself).
using CommandHandler = std::function<bool(std::string_view name, CommandArgs args,
                                          std::string_view window_label, CommandReplyFn reply)>;

struct ShellHooks {
  // This process holds the single instance: once, on the main thread, before the display is
  // opened and the windows are built.
  std::function<void()> before_windows;
  // After the windows exist, before any event: on the main loop. An error ends run() with 1.
  std::function<Status()> setup;
  // A close request of a window; return true to keep the window (the hook hides it itself).
  std::function<bool(std::string_view label)> on_close_requested;
  // A second start of the program, with its arguments (program name excluded).
  std::function<void(std::vector<std::string> args)> on_second_instance;
  // The main loop is about to end because request_exit was called.
  std::function<void(int code)> on_exit_requested;
};

struct WindowState {
  bool exists = false;
  bool visible = false;
  bool focused = false;
  bool decorated = false;
  bool always_on_top = false;
  bool resizable = false;
  bool skip_taskbar = false;
  bool page_receives_drops = false;
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels, inner size
  std::string title;
  std::string uri;
};

class DesktopShell : public Shell {
 public:
  enum class StartOutcome { kStarted, kHandedOff };

  // args: the command line without the program name.
  static Result<std::variant<std::unique_ptr<DesktopShell>, StartOutcome>> start(
      ShellConfig config, CommandHandler handler, ShellHooks hooks, std::vector<std::string> args);

  ~DesktopShell() override = default;

  // Turns the main loop until request_exit; returns its code.
  virtual int run() = 0;

  // The tray. Without a tray host the program still runs (logged once). Main loop only.
  virtual Status create_tray(TrayConfig tray) = 0;
  virtual bool has_tray() const = 0;
  virtual Status reveal_window(std::string_view label) = 0;  // show, unminimize, focus

  // Deep links: the URLs the program was started with (none when there were none).
  virtual std::optional<std::vector<std::string>> current_deep_link() const = 0;

  // Window state, for window commands and tests. Main loop only.
  virtual WindowState window_state(std::string_view label) = 0;
};

// The arguments of a second start, as the first instance receives them: every text valid UTF-8
// (invalid bytes become U+FFFD).
std::vector<std::string> sanitize_arguments(const std::vector<std::string>& args);

}  // namespace tovelin::platform
