/*
 * Records what the tested code asks of the windows, tray, dialogs and main loop, showing nothing
 * on screen. Window commands go through window_call(), which checks the label, applies a scheduled
 * failure or updates the fake state, and logs the outcome. Functions posted to the main loop run
 * at once on the posting thread or wait until the test calls run_posted(). One mutex guards
 * records, state and queue, and posted functions run with it released, so they may call the shell
 * again.
 */
#include "support/recording_shell.h"

#include <algorithm>

namespace tovelin::testing {

namespace {
// Per thread, so a function running on one thread does not make another thread's calls look
// posted. A depth instead of a flag, because a posted function may post another that runs at once:
// when the inner one ends the depth falls from 2 to 1 and the outer one still counts as posted.
thread_local int posted_depth = 0;

struct PostedScope {
  PostedScope() { ++posted_depth; }
  ~PostedScope() { --posted_depth; }
};
}  // namespace

RecordingShell::RecordingShell(std::set<std::string> windows, PostMode mode) : mode_(mode) {
  windows_.insert(windows.begin(), windows.end());
}

bool RecordingShell::in_posted() {
  return posted_depth > 0;
}

// Functions already queued stay queued after a switch to immediate mode; run_posted() still has to
// run them.
void RecordingShell::set_post_mode(PostMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

// Takes one function at a time until the queue is empty, so functions queued by a running one also
// run and count: one that queues a second gives 2. A function that keeps queueing itself would
// keep this from returning.
std::size_t RecordingShell::run_posted() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty())
        break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    PostedScope scope;
    fn();
    ++ran;
  }
  return ran;
}

std::size_t RecordingShell::queued_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t RecordingShell::posted_count() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void RecordingShell::post_to_main(std::function<void()> fn) {
  bool immediate = false;
  {
    std::lock_guard lock(mutex_);
    ++posted_;
    immediate = mode_ == PostMode::kImmediate;
    // fn is moved away only when it is queued; the immediate path below still needs it.
    if (!immediate)
      queue_.push_back(std::move(fn));
  }
  changed_.notify_all();
  if (immediate) {
    PostedScope scope;
    fn();
  }
}

void RecordingShell::emit_event(std::string_view event, Json payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload), in_posted()});
  }
  changed_.notify_all();
}

// An unknown label gives not_found even if a failure is scheduled for it. Failed calls are logged
// too, with false as the last field. apply runs under the mutex, so it must change the members
// directly and not call methods that lock.
Status RecordingShell::window_call(std::string_view call, std::string_view label,
                                   std::optional<bool> flag, const std::function<void()>& apply) {
  Status result;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) {
      result = fail(AppError::not_found());
    } else if (auto failure = failures_.find({std::string(call), std::string(label)});
               failure != failures_.end()) {
      result = fail(failure->second);
    } else if (apply) {
      apply();
    }
    window_calls_.push_back(
        {std::string(call), std::string(label), flag, in_posted(), result.has_value()});
  }
  changed_.notify_all();
  return result;
}

Status RecordingShell::show_window(std::string_view label) {
  return window_call("show", label, std::nullopt, [&] { visible_.emplace(label); });
}

// Differs from show_window() only in the logged name, which is also the name to schedule a failure
// under.
Status RecordingShell::show_window_centred(std::string_view label) {
  return window_call("show_centred", label, std::nullopt, [&] { visible_.emplace(label); });
}

Status RecordingShell::hide_window(std::string_view label) {
  return window_call("hide", label, std::nullopt, [&] {
    if (auto it = visible_.find(label); it != visible_.end())
      visible_.erase(it);
  });
}

// Only logged: a minimised window still counts as visible.
Status RecordingShell::minimize_window(std::string_view label) {
  return window_call("minimize", label, std::nullopt, {});
}

Status RecordingShell::unminimize_window(std::string_view label) {
  return window_call("unminimize", label, std::nullopt, {});
}

Status RecordingShell::focus_window(std::string_view label) {
  return window_call("focus", label, std::nullopt, {});
}

Status RecordingShell::set_always_on_top(std::string_view label, bool on_top) {
  return window_call("always_on_top", label, on_top, [&] {
    if (on_top) {
      on_top_.emplace(label);
    } else if (auto it = on_top_.find(label); it != on_top_.end()) {
      on_top_.erase(it);
    }
  });
}

// Logged without window_call(), so scheduled failures do not apply and waiters are not woken. The
// last logged field tells whether the label is known, not the answer: a known hidden window logs
// true and returns false.
bool RecordingShell::is_window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back(
      {"is_visible", std::string(label), std::nullopt, in_posted(), windows_.contains(label)});
  return visible_.contains(label);
}

Status RecordingShell::set_window_theme(std::string_view label, std::optional<bool> dark) {
  return window_call("theme", label, dark, [&] { themes_[std::string(label)] = dark; });
}

Status RecordingShell::open_devtools(std::string_view label) {
  return window_call("devtools", label, std::nullopt, [] {});
}

Result<bool> RecordingShell::autostart_enabled() {
  std::lock_guard lock(mutex_);
  return autostart_;
}

Status RecordingShell::set_autostart(bool enabled) {
  std::lock_guard lock(mutex_);
  autostart_ = enabled;
  return {};
}

bool RecordingShell::autostart() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}

// Gives nullopt both when no theme was set and when the theme was set to nullopt; window_calls()
// tells the two apart.
std::optional<bool> RecordingShell::window_theme(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = themes_.find(label);
  return it == themes_.end() ? std::nullopt : it->second;
}

void RecordingShell::set_tray_recording(bool recording) {
  {
    std::lock_guard lock(mutex_);
    tray_.push_back(recording);
  }
  changed_.notify_all();
}

bool RecordingShell::tray_shown() {
  std::lock_guard lock(mutex_);
  return tray_shown_;
}

void RecordingShell::set_tray_shown(bool shown) {
  std::lock_guard lock(mutex_);
  tray_shown_ = shown;
}

void RecordingShell::show_save_dialog(
    platform::SaveDialogOptions options,
    std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(std::move(options));
    // Copied at the time of the call, so a later set_save_dialog_answer() does not change a dialog
    // whose answer is still queued. The lock ends before post_to_main(), which takes it again and
    // in immediate mode runs done before this method returns. The answer also counts as a post.
    answer = dialog_answer_;
  }
  changed_.notify_all();
  // The real dialog answers on the main loop.
  post_to_main([done = std::move(done), answer] { done(answer); });
}

// Only records the code; the process goes on.
void RecordingShell::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  changed_.notify_all();
}

std::vector<RecordingShell::EmittedEvent> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingShell::EmittedEvent> RecordingShell::events_named(
    std::string_view event) const {
  std::vector<EmittedEvent> out;
  // events() locks for itself and returns a copy, so this method must not hold the mutex when
  // calling it.
  for (auto& e : events()) {
    if (e.event == event)
      out.push_back(e);
  }
  return out;
}

std::vector<RecordingShell::WindowCall> RecordingShell::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

std::vector<bool> RecordingShell::tray_recording_calls() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<int> RecordingShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

// Unlike is_window_visible(), leaves no entry in the log, so a test can look without changing what
// it checks.
bool RecordingShell::window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return visible_.contains(label);
}

bool RecordingShell::window_on_top(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return on_top_.contains(label);
}

// The failure stays in force for each later matching call and survives clear(); a second one for
// the same pair replaces it. call must be the name passed to window_call(), such as
// "always_on_top".
void RecordingShell::fail_window_call(std::string call, std::string label, AppError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign({std::move(call), std::move(label)}, std::move(error));
}

void RecordingShell::set_save_dialog_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  dialog_answer_ = std::move(answer);
}

std::vector<platform::SaveDialogOptions> RecordingShell::save_dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

bool RecordingShell::wait_for_events(std::string_view event, std::size_t count,
                                     std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // Counts from the whole record, so events emitted before the wait began are included, back to
  // the last clear().
  return changed_.wait_for(lock, bound, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
               events_, [&](const EmittedEvent& e) { return e.event == event; })) >= count;
  });
}

// Posts are counted before they run, so reaching count does not mean that the functions have
// finished.
bool RecordingShell::wait_for_posts(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return posted_ >= count; });
}

// Drops queued functions without running them and restarts the post count. Window state, themes,
// autostart, scheduled failures, the post mode and the dialog answer are kept.
void RecordingShell::clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  posted_ = 0;
  events_.clear();
  window_calls_.clear();
  tray_.clear();
  exits_.clear();
  dialogs_.clear();
}

}  // namespace tovelin::testing
