// Test doubles of the detection loop's surroundings: a scanner that returns what the test set,
// and a clock whose time moves only when the test says, so the loop's 2 s sleeps and 8 s
// debounce are stepped through instead of waited out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "detection/detection_state.h"
#include "platform/desktop_scan.h"

namespace tovelin::testing {

class ScriptedScanner final : public platform::DesktopScanner {
 public:
  void set(std::vector<platform::ProcessInfo> processes,
           std::vector<platform::WindowInfo> windows) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(processes);
    windows_ = std::move(windows);
  }
  // Runs inside each visible_window_titles() call (as a real enumeration might call into the
  // program).
  void on_windows(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  int scans() const {
    std::lock_guard lock(mutex_);
    return scans_;
  }

  std::vector<platform::ProcessInfo> running_process_names() override {
    std::lock_guard lock(mutex_);
    ++scans_;
    return processes_;
  }
  std::vector<platform::WindowInfo> visible_window_titles() override {
    std::function<void()> hook;
    std::vector<platform::WindowInfo> windows;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
      windows = windows_;
    }
    if (hook)
      hook();
    return windows;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::ProcessInfo> processes_;
  std::vector<platform::WindowInfo> windows_;
  std::function<void()> hook_;
  int scans_ = 0;
};

class StepClock {
 public:
  detection::Instant now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // The loop's sleep: blocks until the test has moved the time past the end of the sleep.
  bool sleep(std::stop_token stop, std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    auto until = now_ + duration;
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= until; });
    return !stop.stop_requested();
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }

  // Waits until the loop has entered its n-th sleep (the pass before it is then complete).
  bool wait_for_sleep(int n, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return sleeps_ >= n; });
  }

  int sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // One pass: wake the sleeping loop and wait until it sleeps again.
  bool step(std::chrono::nanoseconds by = std::chrono::seconds(2)) {
    int next = sleeps() + 1;
    advance(by);
    return wait_for_sleep(next);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  detection::Instant now_ = detection::Instant{} + std::chrono::hours(1000);
  int sleeps_ = 0;
};

}  // namespace tovelin::testing
