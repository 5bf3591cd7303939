// A platform::Shell for tests: records every event and window call, and keeps a small model of
// the windows (which labels exist, which are visible, which are on top).
//
// post_to_main either runs the function at once on the calling thread (PostMode::kImmediate,
// the default) or queues it until the test calls run_posted() (PostMode::kQueued), which lets a
// test check that work was posted and not done on the caller's thread. Every record notes
// whether it happened inside a posted function. Safe on any thread; the wait_* helpers block
// (with the given bound) until enough records have arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace tovelin::testing {

class RecordingShell final : public platform::Shell {
 public:
  enum class PostMode { kImmediate, kQueued };

  struct EmittedEvent {
    std::string event;
    Json payload;
    bool in_posted = false;
  };

  struct WindowCall {
    // "show", "show_centred", "hide", "minimize", "unminimize", "focus", "always_on_top",
    // "is_visible", "theme", "devtools"
    std::string call;
    std::string label;
    std::optional<bool> flag;  // the on_top argument, or the theme (dark true, light false)
    bool in_posted = false;
    bool ok = true;
  };

  // The given windows exist (hidden); calls on any other label fail with not_found.
  explicit RecordingShell(std::set<std::string> windows = {std::string(platform::kMainWindow),
                                                           std::string(platform::kWidgetWindow),
                                                           std::string(platform::kDetectionWindow)},
                          PostMode mode = PostMode::kImmediate);

  void set_post_mode(PostMode mode);
  // Runs the queued functions in order (including any they post) on this thread; returns how
  // many ran.
  std::size_t run_posted();
  std::size_t queued_count() const;
  std::size_t posted_count() const;  // every post_to_main so far

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  std::vector<WindowCall> window_calls() const;
  std::vector<bool> tray_recording_calls() const;
  std::vector<int> exit_requests() const;
  bool window_visible(std::string_view label) const;
  bool window_on_top(std::string_view label) const;

  // Make one window call fail (e.g. show on detection) with this error from now on.
  void fail_window_call(std::string call, std::string label, AppError error);
  // The answer of the next save dialogs (none: the user cancels).
  void set_save_dialog_answer(std::optional<std::filesystem::path> answer);
  std::vector<platform::SaveDialogOptions> save_dialogs() const;

  // Block until at least count events (of that name) / posts have been recorded.
  bool wait_for_events(std::string_view event, std::size_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  bool wait_for_posts(std::size_t count,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  void clear();

  // platform::Shell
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
  void show_save_dialog(platform::SaveDialogOptions options,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;
  // Its save dialog answers at once, so there is never one open to close.
  void cancel_file_dialogs() override {}
  void request_exit(int code) override;

  // Whether a tray shows the icon (yes unless a test says otherwise).
  void set_tray_shown(bool shown);

  // Start-at-login as the fake keeps it, and the themes windows were given.
  bool autostart() const;
  std::optional<bool> window_theme(std::string_view label) const;

 private:
  Status window_call(std::string_view call, std::string_view label, std::optional<bool> flag,
                     const std::function<void()>& apply);
  static bool in_posted();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  PostMode mode_;
  std::set<std::string, std::less<>> windows_;
  std::set<std::string, std::less<>> visible_;
  std::set<std::string, std::less<>> on_top_;
  std::map<std::pair<std::string, std::string>, AppError> failures_;
  std::deque<std::function<void()>> queue_;
  std::size_t posted_ = 0;
  std::vector<EmittedEvent> events_;
  std::vector<WindowCall> window_calls_;
  std::vector<bool> tray_;
  std::vector<int> exits_;
  std::vector<platform::SaveDialogOptions> dialogs_;
  std::optional<std::filesystem::path> dialog_answer_;
  std::map<std::string, std::optional<bool>, std::less<>> themes_;
  bool autostart_ = false;
  bool tray_shown_ = true;
};

}  // namespace tovelin::testing
