// A pool of worker threads for the command layer.
//
// `min_threads` threads start with the pool and stay; when a job arrives and no thread is idle,
// the pool starts another one, up to `max_threads`; threads beyond the minimum end after
// `idle_timeout` without work. Jobs run in arrival order. The destructor finishes every queued
// job and joins all threads. post() and wait_idle() may be called from any thread, but not from
// a job of the same pool for wait_idle().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovelin::commands {

class WorkerPool {
 public:
  WorkerPool(std::string thread_name, std::size_t min_threads, std::size_t max_threads,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  // Blocks until the queue is empty and no job is running.
  void wait_idle();

 private:
  void worker(bool permanent);
  void reap_finished_locked();

  std::string thread_name_;
  std::size_t min_threads_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t waiting_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tovelin::commands
