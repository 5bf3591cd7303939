// A second connection to a database file that holds its write lock, as another program's
// BEGIN EXCLUSIVE does, until it is released: by release(), by a thread of its own some time
// after release_after(), or at its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/db.h"

namespace tovelin::testing {

class WriteLockElsewhere {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteLockElsewhere(const std::filesystem::path& database_file) {
    auto opened = Db::open(database_file);
    if (!opened) {
      failure_ = opened.error().text();
      return;
    }
    db_ = *opened;
    auto begun = db_->with([](Conn& c) { return c.execute_batch("BEGIN EXCLUSIVE"); });
    if (!begun) failure_ = begun.error().text();
  }
  ~WriteLockElsewhere() {
    if (releaser_.joinable()) releaser_.join();
    release();
  }
  WriteLockElsewhere(const WriteLockElsewhere&) = delete;
  WriteLockElsewhere& operator=(const WriteLockElsewhere&) = delete;

  // Empty when the lock is held.
  const std::string& failure() const { return failure_; }

  void release() {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    if (failure_.empty()) (void)db_->with([](Conn& c) { return c.execute_batch("ROLLBACK"); });
    db_.reset();
    released_at_ = Clock::now();
  }

  // Releases the lock from another thread, `after` from now.
  void release_after(std::chrono::milliseconds after) {
    releaser_ = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      release();
    });
  }

  // When the lock went; none while it is held.
  std::optional<Clock::time_point> released_at() const {
    std::lock_guard lock(mutex_);
    return released_at_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Db> db_;
  std::string failure_;
  std::optional<Clock::time_point> released_at_;
  std::thread releaser_;
};

}  // namespace tovelin::testing
