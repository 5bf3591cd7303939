/*
 * Exercises the bounded channel that carries capture blocks from several senders to one receiver.
 * Blocking calls run on their own threads, and each test checks first that such a call is still
 * waiting, then causes the event that must release it. The endings covered are a receiver that
 * goes away, the last sender leaving and an explicit close. The last two tests follow sample
 * storage on its way back from the receiver to the senders.
 */
#include "audio/block_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace tovelin::audio {
namespace {

using namespace std::chrono_literals;

// Events are waited for with this bound; only "nothing happened" is judged over kQuiet.
constexpr auto kGenerous = 10s;
constexpr auto kQuiet = 100ms;

// The start doubles as the block's identity: tests check delivery order by start_sample alone.
CaptureBlock block(std::uint64_t start, AudioChannel channel = AudioChannel::kMicrophone) {
  CaptureBlock b;
  b.samples.assign(4, static_cast<float>(start));
  b.start_sample = start;
  b.channel = channel;
  return b;
}

// The task owns its copy of the sender, so the channel counts one more live sender until the send
// returns. The async policy forces a real thread; a deferred task would not run until get() and
// could not be seen blocking.
std::future<bool> send_async(BlockSender sender, std::uint64_t start) {
  return std::async(std::launch::async, [sender = std::move(sender), start]() mutable {
    return sender.send(block(start));
  });
}

// Blocks 0 and 1 fill the capacity of 2, so the send of block 2 has to wait. Taking block 0 frees
// one place, and the rest must then arrive as 1, 2.
TEST(BlockChannel, AFullChannelBlocksTheSenderUntilABlockIsTaken) {
  auto channel = make_block_channel(2);
  ASSERT_TRUE(channel.sender.send(block(0)));
  ASSERT_TRUE(channel.sender.send(block(1)));
  auto third = send_async(channel.sender, 2);
  EXPECT_EQ(third.wait_for(kQuiet), std::future_status::timeout) << "sent into a full channel";

  CaptureBlock got;
  ASSERT_EQ(channel.receiver.recv_timeout(kGenerous, got), RecvStatus::kBlock);
  EXPECT_EQ(got.start_sample, 0u);
  ASSERT_EQ(third.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(third.get());
  for (std::uint64_t expected : {1u, 2u}) {
    ASSERT_EQ(channel.receiver.recv_timeout(kGenerous, got), RecvStatus::kBlock);
    EXPECT_EQ(got.start_sample, expected);
  }
}

// Block 0 keeps the single place occupied, so the second send is really waiting when the receiver
// is destroyed. Waiting, later and freshly copied senders must all get false instead of blocking
// for good.
TEST(BlockChannel, AGoneReceiverFailsWaitingAndLaterSenders) {
  auto channel = make_block_channel(1);
  ASSERT_TRUE(channel.sender.send(block(0)));
  auto waiting = send_async(channel.sender, 1);
  EXPECT_EQ(waiting.wait_for(kQuiet), std::future_status::timeout);

  { BlockReceiver gone = std::move(channel.receiver); }
  ASSERT_EQ(waiting.wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(channel.sender.send(block(2)));
  BlockSender copy = channel.sender;
  EXPECT_FALSE(copy.send(block(3)));
}

TEST(BlockChannel, ReceiverDisconnectsOnlyAfterEverySenderIsGoneAndTheQueueDrained) {
  auto channel = make_block_channel(8);
  BlockSender second = channel.sender;
  ASSERT_TRUE(channel.sender.send(block(0)));
  ASSERT_TRUE(second.send(block(1)));
  // Drops one of two senders; the channel must stay open for the other.
  channel.sender.reset();

  CaptureBlock got;
  ASSERT_EQ(channel.receiver.recv_timeout(kGenerous, got), RecvStatus::kBlock);
  ASSERT_EQ(channel.receiver.recv_timeout(kGenerous, got), RecvStatus::kBlock);
  // One sender is still alive: an empty queue is a timeout, not the end.
  EXPECT_EQ(channel.receiver.recv_timeout(20ms, got), RecvStatus::kTimeout);

  ASSERT_TRUE(second.send(block(2)));
  { BlockSender last = std::move(second); }
  // A moved-from sender tests false and no longer holds the channel open; otherwise the disconnect
  // below would never come.
  EXPECT_FALSE(second);
  ASSERT_EQ(channel.receiver.recv_timeout(kGenerous, got), RecvStatus::kBlock);
  EXPECT_EQ(got.start_sample, 2u);
  // Block 2 was sent before the last sender left, so it had to be delivered ahead of this status.
  EXPECT_EQ(channel.receiver.recv_timeout(kGenerous, got), RecvStatus::kDisconnected);
  EXPECT_FALSE(channel.receiver.try_recv().has_value());
}

TEST(BlockChannel, TheLastSenderLeavingWakesAWaitingReceiver) {
  auto channel = make_block_channel(4);
  auto receiving = std::async(std::launch::async, [&] {
    CaptureBlock got;
    return channel.receiver.recv_timeout(kGenerous, got);
  });
  EXPECT_EQ(receiving.wait_for(kQuiet), std::future_status::timeout);
  // Taken before the reset, so the measured span covers the whole wake-up. It must stay under 5 s,
  // half the receiver's own timeout, to show that the reset caused the wake.
  const auto left = std::chrono::steady_clock::now();
  channel.sender.reset();
  ASSERT_EQ(receiving.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(receiving.get(), RecvStatus::kDisconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - left, kGenerous / 2) << "woke only at its timeout";
}

TEST(BlockChannel, ABatchedReceiverWakesForAFullBatchOrAtItsTimeout) {
  // The second argument is the batch: a waiting receiver is left asleep until 3 blocks are queued
  // or its time runs out.
  auto channel = make_block_channel(8, 3);
  auto receiving = std::async(std::launch::async, [&] {
    CaptureBlock got;
    auto status = channel.receiver.recv_timeout(kGenerous, got);
    return std::pair{status, got.start_sample};
  });
  EXPECT_EQ(receiving.wait_for(kQuiet), std::future_status::timeout);  // it waits by now
  ASSERT_TRUE(channel.sender.send(block(0)));
  ASSERT_TRUE(channel.sender.send(block(4)));
  // Two blocks are one short of the batch, so the receiver must still be asleep.
  EXPECT_EQ(receiving.wait_for(kQuiet), std::future_status::timeout);
  const auto third = std::chrono::steady_clock::now();
  ASSERT_TRUE(channel.sender.send(block(8)));
  ASSERT_EQ(receiving.wait_for(kGenerous), std::future_status::ready);
  // The wake hands over only the first block; 4 and 8 stay queued for the loop below.
  EXPECT_EQ(receiving.get(), std::pair(RecvStatus::kBlock, std::uint64_t{0}));
  EXPECT_LT(std::chrono::steady_clock::now() - third, kGenerous / 2) << "woke only at its timeout";

  // Fewer than a batch still arrive, in order, when the wait times out.
  CaptureBlock got;
  for (std::uint64_t start : {4u, 8u}) {
    ASSERT_EQ(channel.receiver.recv_timeout(1ms, got), RecvStatus::kBlock);
    EXPECT_EQ(got.start_sample, start);
  }
  ASSERT_TRUE(channel.sender.send(block(12)));
  // A lone block is below the batch, so this call may use up its whole wait, yet must return the
  // block and not a timeout.
  ASSERT_EQ(channel.receiver.recv_timeout(kQuiet, got), RecvStatus::kBlock);
  EXPECT_EQ(got.start_sample, 12u);
  EXPECT_EQ(channel.receiver.recv_timeout(1ms, got), RecvStatus::kTimeout);
}

// One place and three blocked senders: the close must wake all of them, not just one.
TEST(BlockChannel, ClosingWakesBlockedSendersAndFailsLaterSends) {
  auto channel = make_block_channel(1);
  ASSERT_TRUE(channel.sender.send(block(0)));
  std::vector<std::future<bool>> waiting;
  for (std::uint64_t i = 1; i <= 3; ++i)
    waiting.push_back(send_async(channel.sender, i));
  for (auto& w : waiting)
    EXPECT_EQ(w.wait_for(kQuiet), std::future_status::timeout);

  channel.closer.close();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
  // Block 0 still fills the channel here, so a send that overlooked the close would hang instead
  // of returning false.
  EXPECT_FALSE(channel.sender.send(block(9)));
  // What was queued before the close is still delivered, then the channel reads as ended.
  CaptureBlock got;
  ASSERT_EQ(channel.receiver.recv_timeout(kGenerous, got), RecvStatus::kBlock);
  EXPECT_EQ(got.start_sample, 0u);
  EXPECT_EQ(channel.receiver.recv_timeout(kGenerous, got), RecvStatus::kDisconnected);
}

TEST(BlockChannel, ConsumedSampleStorageGoesBackToTheSendersBoundedInCountAndSize) {
  struct Case {
    const char* name;
    std::size_t pool;          // vectors the channel keeps
    std::size_t capacity;      // of each vector handed back
    std::size_t handed_back;
    std::size_t reused;        // vectors the senders then get with storage
  };
  // The expected reuse is the smaller of pool and vectors handed back, or 0 when they are too
  // large: 6 handed back to a pool of 4 give 4. The size limit itself is still kept, one sample
  // more is not.
  const Case cases[] = {
      {"kept", 4, 160, 3, 3},
      {"pool full: the rest is freed", 4, 160, 6, 4},
      {"too large to keep", 4, kMaxPooledSamples + 1, 2, 0},
      {"largest kept", 4, kMaxPooledSamples, 2, 2},
      {"no pool", 0, 160, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make_block_channel(8, 1, c.pool);
    // Addresses kept only for comparison; some of this storage may already be freed, so they must
    // not be dereferenced.
    std::vector<const float*> storage;
    for (std::size_t i = 0; i < c.handed_back; ++i) {
      std::vector<float> samples(c.capacity, 0.5f);
      storage.push_back(samples.data());
      channel.receiver.recycle(std::move(samples));
    }
    std::size_t reused = 0;
    // One take more than was handed back, so every case also asks an exhausted pool, which gives a
    // vector without capacity.
    for (std::size_t i = 0; i < c.handed_back + 1; ++i) {
      std::vector<float> taken = channel.sender.take_samples();
      EXPECT_TRUE(taken.empty());
      if (taken.capacity() == 0)
        continue;
      ++reused;
      EXPECT_EQ(taken.capacity(), c.capacity);
      // The same address proves that the storage itself came back, not a new allocation of equal
      // size.
      EXPECT_NE(std::ranges::find(storage, taken.data()), storage.end());
    }
    EXPECT_EQ(reused, c.reused);
  }
}

TEST(BlockChannel, TwoProducersRefillingHandedBackStorageThroughASmallChannelLoseNothing) {
  constexpr std::uint64_t kPerSender = 3000;
  // These set the bound checked at the end: 3 in the channel, 3 in the hands of two producers and
  // the receiver, 8 in the pool, so at most 14 new vectors for 6000 blocks.
  constexpr std::size_t kCapacity = 3, kPool = 8;
  auto channel = make_block_channel(kCapacity, 1, kPool);
  // Gives how many blocks needed new storage.
  auto produce = [](BlockSender sender, AudioChannel which) -> std::optional<std::size_t> {
    std::size_t fresh = 0;
    for (std::uint64_t i = 0; i < kPerSender; ++i) {
      std::vector<float> samples = sender.take_samples();
      if (samples.capacity() == 0)
        ++fresh;
      // Sizes vary, so storage handed back by a smaller block must grow without old contents.
      samples.assign(1 + i % 200, static_cast<float>(i));
      // Sending moves the vector away, so each round has to take another one.
      if (!sender.send(CaptureBlock{std::move(samples), i, 0.0f, which, false}))
        return std::nullopt;
    }
    return fresh;
  };
  auto mic = std::async(std::launch::async, produce, channel.sender, AudioChannel::kMicrophone);
  auto sys = std::async(std::launch::async, produce, channel.sender, AudioChannel::kSystem);
  // The producers already hold their copies. Keeping this one would leave the channel open and the
  // loop below without its kDisconnected.
  channel.sender.reset();

  // One counter per channel, indexed by the enum's value: the two producers may interleave freely,
  // but each one's blocks must come in order.
  std::uint64_t next[2] = {0, 0};
  CaptureBlock got;
  for (;;) {
    const auto status = channel.receiver.recv_timeout(kGenerous, got);
    if (status == RecvStatus::kDisconnected)
      break;
    ASSERT_EQ(status, RecvStatus::kBlock);
    auto& expected = next[static_cast<int>(got.channel)];
    ASSERT_EQ(got.start_sample, expected) << "lost or out of order";
    // Checks size and contents: block 201 must hold exactly 2 samples of 201, so leftovers from a
    // longer earlier block would show.
    ASSERT_EQ(got.samples, std::vector<float>(1 + expected % 200, static_cast<float>(expected)));
    ++expected;
    // Handed back only after the comparison, as the move gives up the samples.
    channel.receiver.recycle(std::move(got.samples));
  }
  const auto mic_fresh = mic.get();
  const auto sys_fresh = sys.get();
  // An empty result means that a send failed although the receiver was still there.
  ASSERT_TRUE(mic_fresh && sys_fresh);
  EXPECT_EQ(next[0], kPerSender);
  EXPECT_EQ(next[1], kPerSender);
  // New storage only while the vectors in the channel, in the three hands and in the pool are
  // not yet all there; after that every block is carried in one that went round.
  EXPECT_LE(*mic_fresh + *sys_fresh, kCapacity + 3 + kPool);
}

}  // namespace
}  // namespace tovelin::audio
