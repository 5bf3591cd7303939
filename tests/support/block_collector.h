// Collects every block a capture thread sends, on a thread of its own, until the channel
// closes. Every receive happens under the collector's lock, so blocks() also takes what is still
// queued and sees every block sent so far, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/block_channel.h"

namespace tovelin::testing {

class BlockCollector {
 public:
  explicit BlockCollector(audio::BlockReceiver receiver) : receiver_(std::move(receiver)) {
    thread_ = std::thread([this] {
      for (;;) {
        std::unique_lock lock(mutex_);
        audio::CaptureBlock block;
        auto r = receiver_.recv_timeout(std::chrono::milliseconds(2), block);
        if (r == audio::RecvStatus::kDisconnected) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        if (r == audio::RecvStatus::kBlock) {
          blocks_.push_back(std::move(block));
          cv_.notify_all();
        }
        lock.unlock();
        std::this_thread::yield();
      }
    });
  }
  ~BlockCollector() { thread_.join(); }

  std::vector<audio::CaptureBlock> blocks() {
    std::lock_guard lock(mutex_);
    take_queued();
    return blocks_;
  }
  // Waits (bounded) until `ready` holds for the blocks so far.
  bool wait_for(const std::function<bool(const std::vector<audio::CaptureBlock>&)>& ready,
                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] {
      take_queued();
      return ready(blocks_);
    });
  }
  bool wait_closed(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return closed_; });
  }

 private:
  void take_queued() {
    if (closed_)
      return;
    while (auto b = receiver_.try_recv())
      blocks_.push_back(std::move(*b));
  }

  audio::BlockReceiver receiver_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<audio::CaptureBlock> blocks_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace tovelin::testing
