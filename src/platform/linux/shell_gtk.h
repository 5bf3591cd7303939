// Private to the GTK shell's files: the shell object and its windows.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_shell.h"
#include "platform/single_instance.h"

namespace tovelin::platform::gtk {

inline constexpr std::string_view kTarget = "tovelin_lib::shell";
inline constexpr std::string_view kOrigin = "app://localhost/";

class GtkShell;

struct Window {
  GtkShell* shell = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The view's page has finished a load since the view was made.
  bool loaded = false;
  // The page's last app: address (the route included).
  std::string address;
  bool focused = false;
  // The last button press on the page, for dragging an undecorated window.
  bool pressed = false;
  guint press_button = 0;
  gint press_x = 0;
  gint press_y = 0;
  guint32 press_time = 0;
  std::optional<bool> theme;
};

// The answer to one page message, sent once on the main loop.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  // Main loop only.
  void resolve(Json value);
  void reject(Json error);
  bool answered() const { return reply_ == nullptr; }

 private:
  void send(bool ok, Json value);
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};
using PageReplyPtr = std::shared_ptr<PageReply>;

// An answer of the save dialog still owed to a caller of show_save_dialog: given once, by the
// dialog or, when the program ends first, by the exit (as cancelled).
struct PendingSave {
  std::mutex mutex;
  std::function<void(std::optional<std::filesystem::path>)> done;
  void answer(std::optional<std::filesystem::path> path) {
    std::function<void(std::optional<std::filesystem::path>)> taken;
    {
      std::lock_guard lock(mutex);
      taken = std::move(done);
      done = nullptr;
    }
    if (taken) taken(std::move(path));
  }
};

struct Tray;  // shell_tray.cpp
struct TrayDeleter {
  void operator()(Tray* tray) const;
};

class GtkShell final : public DesktopShell {
 public:
  GtkShell(ShellConfig config, CommandHandler handler, ShellHooks hooks,
           std::vector<std::string> args);
  ~GtkShell() override;

  Status init(std::unique_ptr<InstanceListener> listener);

  // Shell
  void post_to_main(std::function<void()> fn) override;
  void emit_event(std::string_view event, Json payload) override;
  Status show_window(std::string_view label) override;
  Status show_window_centred(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status minimize_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status set_always_on_top(std::string_view label, bool on_top) override;
  bool is_window_visible(std::string_view label) override;
  Status set_window_theme(std::string_view label, std::optional<bool> dark) override;
  Status open_devtools(std::string_view label) override;
  void set_tray_recording(bool recording) override;
  bool tray_shown() override;
  void show_save_dialog(SaveDialogOptions options,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  void cancel_file_dialogs() override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;
  void request_exit(int code) override;

  // DesktopShell
  int run() override;
  Status create_tray(TrayConfig tray) override;
  bool has_tray() const override;
  Status reveal_window(std::string_view label) override;
  std::optional<std::vector<std::string>> current_deep_link() const override;
  WindowState window_state(std::string_view label) override;

  // Internals shared by the shell's files.
  Window* find(std::string_view label);
  const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }
  const ShellConfig& config() const { return config_; }
  const Tray* tray() const { return tray_.get(); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void deliver(Window& window, std::string_view event, const Json& payload);
  void deliver_internal(std::string_view event, const Json& payload);
  void close_requested(Window& window);
  // The web process under this window's view ended (`reason` as logged).
  void web_process_ended(Window& window, std::string_view reason);
  // `too_deep`: where the message parser cut a value that nested too deep (core/json.h).
  void handle_message(Window& window, Json message,
                      const std::optional<std::vector<std::string>>& too_deep, PageReplyPtr reply);
  void serve(WebKitURISchemeRequest* request);
  std::string register_file(const std::filesystem::path& path);

  // shell_dialogs.cpp
  void dialog_open(Window& window, const Json& options, PageReplyPtr reply);
  void dialog_save(Window* window, const Json& options,
                   std::function<void(std::optional<std::string>)> done);
  void dialog_message(Window& window, const Json& options, PageReplyPtr reply);
  void notification_send(const Json& options, PageReplyPtr reply);
  void open_url(const std::string& url, PageReplyPtr reply);
  // The file dialogs shown and not yet answered; each leaves the list as its answer is given.
  std::vector<GtkNativeDialog*> open_file_dialogs;

  // shell_test_hooks.cpp
  void start_test_control();
  // Test builds: the next open dialog answers with these paths instead of showing itself.
  std::optional<std::vector<std::string>> test_open_answer;
  // Test builds: the next save dialog answers with this path (none: cancelled) instead of showing
  // itself; a path that names a folder takes the dialog's offered file name inside that folder.
  std::optional<std::optional<std::string>> test_save_answer;
  // Test builds: the views' reports that their web process ended go unheard, as the engine may
  // leave them unsent.
  bool test_unheard_process_ends = false;

 private:
  void create_window(const WindowConfig& config);
  // Makes the window's view with its own content manager, injected script, message handler and
  // settings, in the web process of the first window that has a view (the context's, for none).
  // The caller puts it in the window and loads it.
  void build_view(Window& window);
  // Replaces the views of every window, in start-up order, and loads their current addresses.
  void rebuild_views();
  void watch_loading();
  bool look_at_loading();
  void shell_operation(Window& window, std::string_view op, const Json& args, PageReplyPtr reply);
  void on_second_start(std::vector<std::string> args);
  // The exit, on the main loop: no more second starts, owed dialog answers given as cancelled,
  // every window hidden at once, then the exit hook and the end of the loop.
  void exit_now(int code);
  void forget_save(const std::shared_ptr<PendingSave>& pending);
  // shell_deep_link.cpp: the user's URL handler of each deep-link scheme.
  void register_scheme_handlers();

  ShellConfig config_;
  CommandHandler handler_;
  ShellHooks hooks_;
  std::vector<std::string> args_;
  std::optional<std::vector<std::string>> deep_link_;
  std::thread::id main_thread_;
  std::unique_ptr<InstanceListener> listener_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::map<std::string, std::filesystem::path, std::less<>> picked_files_;
  std::unique_ptr<Tray, TrayDeleter> tray_;
  int exit_code_ = 0;
  // Set by the first request_exit. Under the mutex, with the save answers still owed: a second
  // start or a save dialog asked for after it is refused at once.
  std::mutex exit_mutex_;
  bool exiting_ = false;
  std::vector<std::shared_ptr<PendingSave>> pending_saves_;
  bool notify_ready_ = false;
  // False without a graphics processor: the web views then paint without compositing.
  bool composite_web_views_ = true;
  // The views' web process ended and their rebuild is due (or was given up).
  bool views_ended_ = false;
  // Rebuilds in a row whose process ended before every page had loaded.
  int early_restarts_ = 0;
  static constexpr int kMaxEarlyRestarts = 3;
  guint rebuild_source_ = 0;
  // Looks, while the pages load, for a web process that the engine lost without a word.
  guint watch_source_ = 0;
  int looks_without_process_ = 0;
};

// The tray's id, title, tooltip, menu and which way it shows, as JSON (null without a tray).
Json tray_state(const Tray* tray);
// Activates the tray menu entry with this id as a click would; false when missing or disabled.
bool tray_choose(const Tray* tray, std::string_view id);

// Deep-link URLs among arguments: those whose scheme is one of the given (any letter case).
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes);

}  // namespace tovelin::platform::gtk
