// A clock for tests whose time moves only when the test says so.
//
// Stepped (the default): sleep_for blocks the sleeping thread until the test has advanced the
// time past its end. advance_and_settle() moves time and then waits (in real time, bounded)
// until some thread has begun its next sleep, which for a thread that paces itself with one
// sleep per pass means "that pass has run". Free-running: every sleep advances the time by its
// own length and returns at once, so a paced thread runs as fast as it can.
// wait_until looks at the fake time: its deadline passes only when the time is moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace tovelin::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool free_running = false) : free_running_(free_running) {}

  MonoTime now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(std::chrono::nanoseconds duration) override {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    cv_.notify_all();
    if (free_running_) {
      now_ += duration;
      lock.unlock();
      std::this_thread::yield();
      return;
    }
    const MonoTime end = now_ + duration;
    ++sleepers_;
    cv_.wait(lock, [&] { return now_ >= end || free_running_; });
    if (free_running_ && now_ < end)
      now_ = end;
    --sleepers_;
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  MonoTime deadline, const std::function<bool()>& ready) override {
    for (;;) {
      if (ready())
        return true;
      if (now() >= deadline)
        return false;
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    cv_.notify_all();
  }

  // Advances and waits (up to `bound` of real time) until a sleep begins after the advance.
  // Returns false when none began.
  bool advance_and_settle(std::chrono::nanoseconds duration,
                          std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const std::uint64_t before = sleeps_;
    now_ += duration;
    cv_.notify_all();
    return cv_.wait_for(lock, bound, [&] { return sleeps_ > before; });
  }

  // advance_and_settle in steps of `step` until `total` has passed.
  bool run_for(std::chrono::nanoseconds total,
               std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
    for (std::chrono::nanoseconds done{0}; done < total; done += step) {
      if (!advance_and_settle(step))
        return false;
    }
    return true;
  }

  // Waits (real time, bounded) until at least `count` sleeps have begun in total.
  bool wait_for_sleeps(std::uint64_t count,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return sleeps_ >= count; });
  }

  std::uint64_t sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // Lets every present and future sleep run on by itself.
  void set_free_running(bool free_running) {
    std::lock_guard lock(mutex_);
    free_running_ = free_running;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  MonoTime now_ = MonoTime{} + std::chrono::hours(1);
  std::uint64_t sleeps_ = 0;
  int sleepers_ = 0;
  bool free_running_;
};

}  // namespace tovelin::testing
