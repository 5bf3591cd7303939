// Monotonic time and waiting, behind an interface so that threads which pace themselves by the
// clock (the capture threads) can be driven step by step in tests.
//
// now() is a monotonic instant. sleep_for waits for a duration; wait_until waits on a condition
// variable (whose mutex the caller holds) until the predicate holds or the deadline passes, and
// returns the predicate's last value. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tovelin {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          MonoTime deadline, const std::function<bool()>& ready) = 0;
};

class SteadyClock final : public Clock {
 public:
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  MonoTime deadline, const std::function<bool()>& ready) override {
    return cv.wait_until(lock, deadline, ready);
  }
};

// The one real clock of the program.
inline std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace tovelin
