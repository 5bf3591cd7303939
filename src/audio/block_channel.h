// A bounded multi-producer, single-consumer channel of CaptureBlocks.
//
// A send waits while the channel is full and fails once the receiver is gone (or the channel was
// closed); a blocked sender is woken by either. Receiving waits for a block and reports
// disconnection once every sender is gone and the queue is empty. Senders are copyable (each copy
// counts as one sender); the receiver is move-only.
//
// Sample storage goes round: the receiver hands the sample vectors of the blocks it has consumed
// back (recycle), and a sender takes one of those (take_samples, empty but with its capacity)
// instead of allocating a new one for every packet. The pool keeps at most `pool_size` vectors
// of at most kMaxPooledSamples each, so what it holds stays small and bounded; larger vectors (a
// long silence fill) and what does not fit are freed as before.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "audio/capture_block.h"

namespace tovelin::audio {

// Vectors with room for more samples than this (a quarter second at 16 kHz) are not kept.
inline constexpr std::size_t kMaxPooledSamples = 4096;
// How many consumed sample vectors a channel keeps for its senders by default: more than the
// blocks a receiver that wakes every 16 blocks has in hand at once.
inline constexpr std::size_t kDefaultSamplePool = 64;

namespace detail {
struct BlockQueue {
  BlockQueue(std::size_t cap, std::size_t batch, std::size_t pool)
      : capacity(cap), wake_batch(batch), pool_size(pool) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<CaptureBlock> blocks;
  std::size_t capacity;
  std::size_t wake_batch;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;
  // Consumed sample vectors, emptied, for the senders to fill again. A lock of its own: taking
  // and handing back never wait for the queue.
  std::mutex pool_mutex;
  std::vector<std::vector<float>> pool;
  std::size_t pool_size;
};
}  // namespace detail

class BlockSender {
 public:
  BlockSender() = default;
  explicit BlockSender(std::shared_ptr<detail::BlockQueue> q) : q_(std::move(q)) { attach(); }
  BlockSender(const BlockSender& other) : q_(other.q_) { attach(); }
  BlockSender(BlockSender&& other) noexcept : q_(std::move(other.q_)) {}
  BlockSender& operator=(BlockSender other) noexcept {
    std::swap(q_, other.q_);
    return *this;
  }
  ~BlockSender() { reset(); }

  // false: the receiver is gone or the channel was closed; the block is dropped.
  bool send(CaptureBlock block) {
    if (!q_) return false;
    std::unique_lock lock(q_->mutex);
    q_->not_full.wait(lock, [&] {
      return !q_->receiver_alive || q_->closed || q_->blocks.size() < q_->capacity;
    });
    if (!q_->receiver_alive || q_->closed) return false;
    q_->blocks.push_back(std::move(block));
    if (q_->blocks.size() >= q_->wake_batch) q_->not_empty.notify_one();
    return true;
  }

  // An empty vector for a block's samples: one the receiver handed back (its capacity kept), or
  // a new one when none is waiting.
  std::vector<float> take_samples() {
    std::vector<float> out;
    if (!q_) return out;
    std::lock_guard lock(q_->pool_mutex);
    if (!q_->pool.empty()) {
      out = std::move(q_->pool.back());
      q_->pool.pop_back();
    }
    return out;
  }

  // Drops this sender; the receiver disconnects once the last one is gone.
  void reset() {
    if (!q_) return;
    {
      std::lock_guard lock(q_->mutex);
      if (--q_->senders == 0) q_->not_empty.notify_all();
    }
    q_.reset();
  }

  explicit operator bool() const { return q_ != nullptr; }

 private:
  void attach() {
    if (!q_) return;
    std::lock_guard lock(q_->mutex);
    ++q_->senders;
  }
  std::shared_ptr<detail::BlockQueue> q_;
};

enum class RecvStatus { kBlock, kTimeout, kDisconnected };

class BlockReceiver {
 public:
  BlockReceiver() = default;
  explicit BlockReceiver(std::shared_ptr<detail::BlockQueue> q) : q_(std::move(q)) {}
  BlockReceiver(BlockReceiver&& other) noexcept : q_(std::move(other.q_)) {}
  BlockReceiver& operator=(BlockReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      q_ = std::move(other.q_);
    }
    return *this;
  }
  BlockReceiver(const BlockReceiver&) = delete;
  BlockReceiver& operator=(const BlockReceiver&) = delete;
  ~BlockReceiver() { drop(); }

  // Waits up to `timeout` for a block. Queued blocks are still delivered after the senders are
  // gone; kDisconnected only once the queue is empty.
  RecvStatus recv_timeout(std::chrono::nanoseconds timeout, CaptureBlock& out) {
    std::unique_lock lock(q_->mutex);
    bool ready = q_->not_empty.wait_for(lock, timeout, [&] {
      return !q_->blocks.empty() || q_->senders == 0 || q_->closed;
    });
    if (!q_->blocks.empty()) {
      out = std::move(q_->blocks.front());
      q_->blocks.pop_front();
      q_->not_full.notify_one();
      return RecvStatus::kBlock;
    }
    if (ready) return RecvStatus::kDisconnected;
    return RecvStatus::kTimeout;
  }

  // Hands the samples of a consumed block back for the senders to reuse; dropped (freed) when
  // the pool is full or the vector too large to keep.
  void recycle(std::vector<float>&& samples) {
    if (!q_ || samples.capacity() == 0 || samples.capacity() > kMaxPooledSamples) return;
    std::vector<float> kept = std::move(samples);
    kept.clear();
    // Declared after `kept`, so a vector that does not fit is freed after the lock is released.
    std::lock_guard lock(q_->pool_mutex);
    if (q_->pool.size() < q_->pool_size) q_->pool.push_back(std::move(kept));
  }

  // A block without waiting, if one is queued.
  std::optional<CaptureBlock> try_recv() {
    std::lock_guard lock(q_->mutex);
    if (q_->blocks.empty()) return std::nullopt;
    CaptureBlock b = std::move(q_->blocks.front());
    q_->blocks.pop_front();
    q_->not_full.notify_one();
    return b;
  }

 private:
  void drop() {
    if (!q_) return;
    // The last owner frees the queue, mutex included: release it only after unlocking.
    std::shared_ptr<detail::BlockQueue> q = std::move(q_);
    std::lock_guard lock(q->mutex);
    q->receiver_alive = false;
    q->blocks.clear();
    q->not_full.notify_all();
  }
  std::shared_ptr<detail::BlockQueue> q_;
};

// Closes a channel from outside: every blocked and later send fails at once. Used when a
// recording's start is rolled back or its writer stops, so no capture thread waits on a full
// channel that nobody drains.
class BlockChannelCloser {
 public:
  BlockChannelCloser() = default;
  explicit BlockChannelCloser(std::shared_ptr<detail::BlockQueue> q) : q_(std::move(q)) {}
  void close() {
    if (!q_) return;
    std::lock_guard lock(q_->mutex);
    q_->closed = true;
    q_->not_full.notify_all();
    q_->not_empty.notify_all();
  }

 private:
  std::shared_ptr<detail::BlockQueue> q_;
};

struct BlockChannel {
  BlockSender sender;
  BlockReceiver receiver;
  BlockChannelCloser closer;
};

// `wake_batch`: a waiting receiver is woken once that many blocks are queued (or when its wait
// times out, or the channel disconnects or closes), so a receiver in no hurry wakes once per
// batch instead of once per block. 1 wakes it for every block. `sample_pool`: how many consumed
// sample vectors are kept for reuse (0: none).
inline BlockChannel make_block_channel(std::size_t capacity, std::size_t wake_batch = 1,
                                       std::size_t sample_pool = kDefaultSamplePool) {
  auto q = std::make_shared<detail::BlockQueue>(
      capacity, std::max<std::size_t>(1, std::min(wake_batch, capacity)), sample_pool);
  BlockChannel channel{BlockSender(q), BlockReceiver(q), BlockChannelCloser(q)};
  return channel;
}

}  // namespace tovelin::audio
