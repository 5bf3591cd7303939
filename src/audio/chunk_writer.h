// The chunk writer: one thread per recording that turns both channels' capture blocks into stored,
// sealed 8-second chunks.
//
// It owns one ChunkWriter per channel. Every full 320-sample frame is encoded into the channel's
// open OpusChunkStream; every 128,000 samples (8 s) the chunk is closed:
//   1. the stream is ended and its bytes taken (the plaintext Ogg Opus stream);
//   2. free space of the data directory below 314,572,800 bytes (300 MiB) -> disk_full, nothing
//      written;
//   3. SHA-256 of the plaintext, sealed with the audio key (nonce, ciphertext, tag);
//   4. written as <data>/recordings/<session>/<channel>/<sequence:06>.opus through its
//      .opus.tmp sibling, flushed, moved into place, the folder flushed;
//   5. the chunk row and its upload-queue row stored in one transaction.
// Once the file is in place the next chunk is opened (next sequence, starting at the channel's
// current total). A close that fails before the file is in place loses that chunk's audio and
// opens a fresh stream under the same sequence, so the channel goes on recording; a stream that
// cannot be created is tried again at the channel's next block (its samples are lost meanwhile,
// and the channel's timeline still moves on by them).
//
// A row the database refuses (another process holding its write lock, or any other failure) does
// not lose the chunk: its file stays, its sequence is never given to another chunk, and the row
// waits in the writer to be stored, in order with the channel's later rows, as soon as the
// database takes it. The writer never waits long for the store: a row insert waits at most
// kRowPatience for the Db lock and for another connection's lock, and waiting rows are tried
// again every kRowRetryInterval. At its end the writer keeps trying for up to kEndRowWait; rows
// still waiting then stay without a row on disk (UnstoredRows says how many), for the recovery
// at the next start to adopt.
//
// The thread (chunk_writer_main, started by spawn_chunk_writer as `tovelin-chunk-writer`) runs
// until the stop flag is set (checked after every receive, at most 250 ms late), until every
// sender of the block channel is gone, or until it stops storing and sets the stop flag itself:
// the disk is at its floor, or a channel has stored nothing for more than one chunk length while
// its closes fail. It then drains what is still queued, closes both channels' open chunks
// (microphone first; an empty chunk is never stored) and releases the receiver, so later sends
// fail; a writer that stopped by itself then hands the reason to `on_halt`, so that the
// recording is stopped and the user learns why. Every chunk whose row is stored adds 1 to
// `chunks_written`.
// Events: target tovelin_lib::recorder (writer_init_failed, chunk_boundary_failed,
// chunk_write_failed, chunk_row_waiting, disk_full_stopping_capture,
// storage_failed_stopping_capture, final_chunk_failed, chunk_rows_not_stored, all with the error
// code; chunk_writer_finished), and DEBUG chunk_persisted (tovelin_lib::chunker).
// No event carries the session id.
//
// A ChunkWriter belongs to the writer thread; the counter and the stop flag are shared with the
// recording and safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/block_channel.h"
#include "audio/capture_block.h"
#include "audio/opus_chunk_stream.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/session_store.h"

namespace tovelin::audio {

inline constexpr std::uint64_t kChunkSamples = 128000;          // 8 s at 16 kHz
inline constexpr std::int64_t kNanosPerSample = 62500;          // one sample at 16 kHz
inline constexpr std::uint64_t kDiskFloorBytes = 314572800;     // 300 MiB
inline constexpr std::chrono::milliseconds kReceiveTimeout{250};
// A chunk row's insert waits at most this long for the Db lock, and for another connection's.
inline constexpr Patience kRowPatience{.lock = std::chrono::milliseconds(50),
                                       .busy = std::chrono::milliseconds(50)};
// How often rows the database refused are tried again.
inline constexpr std::chrono::milliseconds kRowRetryInterval{200};
// How long the writer's end keeps trying rows still waiting.
inline constexpr std::chrono::milliseconds kEndRowWait{5000};

// The recording's count of stored chunks.
class ChunkCounter {
 public:
  void add(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    value_ += n;
  }
  std::uint32_t value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t value_ = 0;
};

// Chunks of the recording whose file is in place but whose row is not stored yet, and the
// database's last refusal of one of them. The writer updates it; at its end the count is what
// stays without a row.
class UnstoredRows {
 public:
  void set(std::uint32_t count, std::optional<AppError> refusal) {
    std::lock_guard lock(mutex_);
    count_ = count;
    refusal_ = count > 0 ? std::move(refusal) : std::nullopt;
  }
  std::uint32_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::optional<AppError> refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
  }
  // The recording is being thrown away: at its end the writer tries the waiting rows once and
  // does not wait for a database that refuses them (their files stay for a recovery).
  void not_wanted() { wanted_.store(false); }
  bool wanted() const { return wanted_.load(); }

 private:
  mutable std::mutex mutex_;
  std::uint32_t count_ = 0;
  std::optional<AppError> refusal_;
  std::atomic<bool> wanted_{true};
};

// Free bytes available to this process on the file system holding `path`; the largest value when
// that cannot be read (the floor check then passes).
std::uint64_t available_disk_bytes(const std::filesystem::path& path);
using FreeSpaceProbe = std::function<std::uint64_t(const std::filesystem::path&)>;

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// <data>/recordings/<session>/<channel>/<sequence:06>.opus (wider sequences in full).
std::filesystem::path chunk_file_path(const std::filesystem::path& data_dir, const Uuid& session_id,
                                      AudioChannel channel, std::uint32_t sequence);

// Where closed chunks go.
struct ChunkStore {
  std::filesystem::path data_dir;
  AudioKey key;
  std::shared_ptr<Db> db;
  FreeSpaceProbe free_space;  // empty: available_disk_bytes
};

struct FinishedChunk {
  std::string sha256;
  Uuid chunk_id;
  std::uint64_t size_bytes = 0;  // the plaintext stream; the file is 28 bytes longer
  std::uint32_t sequence = 0;
  std::uint32_t duration_ms = 0;
};

class ChunkWriter {
 public:
  AudioChannel channel() const { return channel_; }
  std::uint32_t sequence() const { return sequence_; }      // of the open chunk
  std::uint64_t chunk_start() const { return chunk_start_; }  // total when it began
  std::uint64_t total() const { return total_; }            // samples of this channel so far
  const OpusChunkStream* stream() const { return stream_ ? &*stream_ : nullptr; }
  // Closed chunks whose row is stored, so far.
  std::uint32_t stored_chunks() const { return stored_chunks_; }
  // Closed chunks whose file is in place and whose row waits for the database.
  std::uint32_t waiting_rows() const { return static_cast<std::uint32_t>(waiting_rows_.size()); }
  // The database's last refusal of a waiting row; none once no row waits.
  const std::optional<AppError>& row_refusal() const { return row_refusal_; }
  // Samples since the end of the last chunk whose file is in place (or the start): what would be
  // lost now, the open chunk included.
  std::uint64_t unstored_samples() const { return total_ - stored_until_; }

 private:
  ChunkWriter(const Uuid& session_id, AudioChannel channel, std::uint32_t sequence)
      : session_id_(session_id), sequence_(sequence), channel_(channel) {}

  friend Result<ChunkWriter> create_chunk_writer(const Uuid&, AudioChannel, std::uint32_t);
  friend Result<std::vector<FinishedChunk>> append_samples(ChunkWriter&, std::span<const float>,
                                                           const ChunkStore&);
  friend Result<FinishedChunk> finish_chunk(ChunkWriter&, const ChunkStore&);
  friend Status open_chunk_stream(ChunkWriter&);
  friend Result<std::uint32_t> store_waiting_rows(ChunkWriter&, const ChunkStore&);

  std::optional<OpusChunkStream> stream_;
  std::deque<NewChunk> waiting_rows_;  // oldest first
  std::optional<AppError> row_refusal_;
  Uuid session_id_;
  std::uint64_t chunk_start_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t stored_until_ = 0;
  std::uint32_t stored_chunks_ = 0;
  std::uint32_t sequence_;
  AudioChannel channel_;
};

// A writer whose first chunk (`first_sequence`) is open. encoder_failure when its stream cannot
// be created.
[[nodiscard]] Result<ChunkWriter> create_chunk_writer(const Uuid& session_id,
                                                      AudioChannel channel,
                                                      std::uint32_t first_sequence);

// Appends mono samples, closing a chunk at every 128,000th sample of the channel (a block that
// crosses the line is split). A failed close or frame does not end the call: the rest of the
// block goes on into the next chunk. Gives the chunks stored on the way, or the first failure
// (chunks stored in the same call are then not reported; they are stored all the same and
// counted in stored_chunks()).
[[nodiscard]] Result<std::vector<FinishedChunk>> append_samples(ChunkWriter& writer,
                                                                std::span<const float> samples,
                                                                const ChunkStore& store);

// Closes the open chunk now when it holds samples; none when it is empty.
[[nodiscard]] Result<std::optional<FinishedChunk>> force_chunk_boundary(ChunkWriter& writer,
                                                                        const ChunkStore& store);

// Closes and stores the open chunk and opens the next (see the steps above). encoder_failure
// "no open chunk" when the writer has no stream. When the chunk is stored but the next stream
// cannot be created the chunk is still reported and the failure logged (chunk_write_failed).
// database_failure when the file is in place but its row (or an earlier waiting row of the
// channel) was refused: the row waits for store_waiting_rows.
[[nodiscard]] Result<FinishedChunk> finish_chunk(ChunkWriter& writer, const ChunkStore& store);

// Stores the writer's waiting rows, oldest first, each with kRowPatience, up to the first that
// the database refuses. How many were stored, or that refusal (the rows stored before it stay
// stored and counted in stored_chunks()).
[[nodiscard]] Result<std::uint32_t> store_waiting_rows(ChunkWriter& writer, const ChunkStore& store);

// Everything the writer thread owns.
struct ChunkWriterTask {
  BlockReceiver receiver;
  std::filesystem::path data_dir;
  std::shared_ptr<std::atomic<bool>> stop;  // shared with the recording
  std::shared_ptr<Db> db;
  std::shared_ptr<ChunkCounter> chunks_written;  // shared with the recording
  Uuid session_id;
  AudioKey key;
  std::uint32_t first_microphone_sequence = 0;
  std::uint32_t first_system_sequence = 0;
  FreeSpaceProbe free_space;  // empty: available_disk_bytes
  // Called at the thread's end, on the thread, when the writer stopped storing by itself: the
  // disk floor was reached (disk_full) or a channel's chunks failed to store for more than one
  // chunk length (that failure; disk_full when the disk is at its floor).
  std::function<void(AppError)> on_halt;
  // Shared with the recording: the chunks whose row waits (null: not reported).
  std::shared_ptr<UnstoredRows> unstored_rows;
};

// Test hook (builds with TOVELIN_TEST_HOOKS only): called on the writer thread with a chunk's
// temporary file once it is written and flushed, just before it is moved into place, so that a
// crash test can aim its kill there. None by default; chunk_rename_hook_built() tells whether
// this build calls it at all.
using ChunkRenameHook = void (*)(const std::filesystem::path& temp);
void set_chunk_rename_hook(ChunkRenameHook hook);
bool chunk_rename_hook_built();

// The thread body.
void chunk_writer_main(ChunkWriterTask task);

// Runs chunk_writer_main on a new thread named tovelin-chunk-writer.
std::thread spawn_chunk_writer(ChunkWriterTask task);

}  // namespace tovelin::audio
