// A desktop shell for tests of the save dialog: its "main loop" is a thread of its own, and
// show_save_dialog answers there with the scripted path (or cancels with none), or drops the
// request unanswered. It records the dialog options it was shown. Everything else does nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace tovelin::testing {

// Tasks run one at a time, in posting order, on loop_. The mutex guards the queue and the stop
// flag between the posting threads and that loop.
class DialogShell final : public platform::Shell {
 public:
  // The thread starts inside the initializer list and uses the mutex, queue and flag at once. This
  // works because loop_ is the last member declared and so the last one initialized.
  explicit DialogShell(std::optional<std::filesystem::path> answer, bool drop = false)
      : answer_(std::move(answer)), drop_(drop), loop_([this] { run(); }) {}
  // Tasks still queued are run before the join returns, so a task that blocks forever would hang
  // the destructor.
  ~DialogShell() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    loop_.join();
  }

  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_all();
  }
  void emit_event(std::string_view, Json) override {}
  Status show_window(std::string_view) override { return {}; }
  Status hide_window(std::string_view) override { return {}; }
  Status unminimize_window(std::string_view) override { return {}; }
  Status focus_window(std::string_view) override { return {}; }
  Status set_always_on_top(std::string_view, bool) override { return {}; }
  bool is_window_visible(std::string_view) override { return false; }
  void set_tray_recording(bool) override {}
  void request_exit(int) override {}

  void show_save_dialog(platform::SaveDialogOptions options,
                        std::function<void(std::optional<std::filesystem::path>)> done) override {
    // Returns to the caller at once; the answer comes later from the loop thread. With drop_ set,
    // done is destroyed along with the task without being called.
    post_to_main([this, options = std::move(options), done = std::move(done)]() mutable {
      main_thread_ = std::this_thread::get_id();
      shown_.push_back(options);
      if (!drop_) done(answer_);
    });
  }

  std::vector<platform::SaveDialogOptions> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Holds the default id, which stands for no thread, until a dialog request has run.
  std::thread::id main_thread() const { return main_thread_; }
  std::thread::id loop_thread() const { return loop_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Reached with an empty queue only after stop_ is set, so stopping drains the queue first.
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The task runs unlocked, because it may post another task, which takes the same mutex.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::optional<std::filesystem::path> answer_;
  bool drop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<platform::SaveDialogOptions> shown_;
  bool stop_ = false;
  std::thread::id main_thread_;
  std::thread loop_;
};

}  // namespace tovelin::testing
