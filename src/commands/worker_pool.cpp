/*
 * Jobs run on threads that grow and shrink with demand, with the queue, thread list and counters
 * guarded by one mutex. post() queues a job and may start a temporary worker; workers take the
 * front job and run it with the mutex released. A temporary worker that times out leaves its id in
 * finished_ for the next post() to join.
 */
#include "commands/worker_pool.h"

#include <pthread.h>

#include <algorithm>

namespace tovelin::commands {

WorkerPool::WorkerPool(std::string thread_name, std::size_t min_threads, std::size_t max_threads,
                       std::chrono::milliseconds idle_timeout)
    : thread_name_(std::move(thread_name)),
      min_threads_(min_threads),
      max_threads_(std::max(max_threads, std::max<std::size_t>(min_threads, 1))),
      idle_timeout_(idle_timeout) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) {
    ++live_;
    threads_.emplace_back([this] { worker(true); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined without the mutex, because a worker must take it again to leave its loop.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  reap_finished_locked();
  // A notified worker still counts in waiting_ until it wakes, so the test is against the queue
  // length: one waiting worker and two queued jobs start another thread.
  if (waiting_ < jobs_.size() && live_ < max_threads_) {
    ++live_;
    threads_.emplace_back([this] { worker(false); });
  }
  work_ready_.notify_one();
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

// Joins the threads that ended after their idle timeout; called under the lock.
void WorkerPool::reap_finished_locked() {
  for (auto id : finished_) {
    auto it = std::ranges::find_if(threads_, [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      // The thread listed its id as its last step under the mutex, so joining while holding it
      // cannot deadlock.
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void WorkerPool::worker(bool permanent) {
  std::string name = thread_name_.substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    ++waiting_;
    bool have_work;
    if (permanent) {
      work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      have_work = !jobs_.empty();
    } else {
      have_work = work_ready_.wait_for(lock, idle_timeout_,
                                       [&] { return stopping_ || !jobs_.empty(); }) &&
                  !jobs_.empty();
    }
    --waiting_;
    if (!have_work) {
      if (stopping_ || !permanent) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    // Destroys the job's captures before running_ drops, so wait_idle() does not return while they
    // are alive.
    job = nullptr;
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
  --live_;
  // A temporary thread that timed out is joined by the next post() or by the destructor; when
  // the pool is stopping the destructor joins everyone.
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace tovelin::commands
