/*
 * Runs small jobs through a worker pool to check that blocked jobs leave room for others, that
 * destruction finishes the queue and that idle threads may end.
 */
#include "commands/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>

namespace tovelin::commands {
namespace {

TEST(WorkerPoolTest, BlockedJobsDoNotHoldUpLaterOnesWhileThreadsRemain) {
  // The limit of eight leaves room beside four waiting jobs; with four, quick.wait() would never
  // return.
  WorkerPool pool("test-pool", 0, 8);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      release.wait();
      ++done;
    });
  }
  std::latch quick(1);
  pool.post([&] { quick.count_down(); });
  quick.wait();  // runs although four jobs are blocked
  release.count_down();
  pool.wait_idle();
  EXPECT_EQ(done.load(), 4);
}

TEST(WorkerPoolTest, DestructorFinishesQueuedJobs) {
  // Declared outside the block so that it outlives jobs still running in the destructor.
  std::atomic<int> done{0};
  {
    WorkerPool pool("test-pool", 1, 1);
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPoolTest, IdleTemporaryThreadsEndAndThePoolKeepsWorking) {
  WorkerPool pool("test-pool", 0, 4, std::chrono::milliseconds(1));
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) pool.post([&] { ++done; });
    pool.wait_idle();
    EXPECT_EQ(done.load(), 4);
  }
}

}  // namespace
}  // namespace tovelin::commands
