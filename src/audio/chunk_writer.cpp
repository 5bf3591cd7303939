#include "audio/chunk_writer.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>

#include "core/durable_file.h"
#include "core/log.h"
#include "core/session_store.h"
#include "platform/thread_name.h"

namespace tovelin::audio {

namespace {

constexpr std::string_view kRecorderTarget = "tovelin_lib::recorder";
constexpr std::string_view kChunkerTarget = "tovelin_lib::chunker";

std::uint64_t free_bytes(const ChunkStore& store) {
  return store.free_space ? store.free_space(store.data_dir) : available_disk_bytes(store.data_dir);
}

std::atomic<ChunkRenameHook> rename_hook{nullptr};

void before_chunk_rename([[maybe_unused]] const std::filesystem::path& temp) {
#ifdef TOVELIN_TEST_HOOKS
  if (ChunkRenameHook hook = rename_hook.load()) hook(temp);
#endif
}

// Steps from ending the stream to the file in place; gives the chunk's row. Nothing of the
// writer changes here.
Result<NewChunk> write_chunk_file(OpusChunkStream& stream, const Uuid& session_id,
                                  AudioChannel channel, std::uint32_t sequence,
                                  std::uint64_t start, const ChunkStore& store) {
  if (auto ended = end_opus_stream(stream); !ended) return fail(ended.error());
  const std::vector<std::uint8_t> plain = stream.take_bytes();
  const std::uint64_t samples = stream.samples_in();
  const auto duration_ms = static_cast<std::uint32_t>(samples * 1000 / 16000);

  const std::uint64_t free = free_bytes(store);
  if (free < kDiskFloorBytes) return fail(AppError::disk_full(free));

  std::string sha256 = sha256_hex(plain);
  auto sealed = encrypt_blob(store.key, plain);
  if (!sealed) return fail(sealed.error());

  const auto path = chunk_file_path(store.data_dir, session_id, channel, sequence);
  if (auto made = create_private_dirs(path.parent_path(), "create chunk folder"); !made) {
    return fail(std::move(made.error()));
  }
  const auto temp = temp_sibling_path(path);
  if (auto written = write_flushed_file(temp, *sealed); !written) return fail(written.error());
  before_chunk_rename(temp);
  if (auto moved = rename_durably(temp, path); !moved) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(moved.error());
  }

  return NewChunk{
      .id = Uuid::new_v4(),
      .session_id = session_id,
      .start_monotonic_ns = static_cast<std::int64_t>(start) * kNanosPerSample,
      .sample_count = static_cast<std::int64_t>(samples),
      .size_bytes = static_cast<std::int64_t>(plain.size()),
      .path = path.string(),
      .sha256 = std::move(sha256),
      .sequence = sequence,
      .duration_ms = duration_ms,
      .channel = std::string(channel_name(channel)),
  };
}

void log_code(std::string_view message, const AppError& error) {
  log::error(kRecorderTarget, message, {{"code", error_code(error)}});
}

}  // namespace

// Opens the stream of the writer's current sequence; the chunk starts at the channel's total.
Status open_chunk_stream(ChunkWriter& writer) {
  auto stream = create_opus_stream(stream_serial(writer.session_id_, writer.channel_, writer.sequence_));
  if (!stream) return fail(stream.error());
  writer.stream_.emplace(std::move(*stream));
  writer.chunk_start_ = writer.total_;
  return {};
}

void set_chunk_rename_hook(ChunkRenameHook hook) { rename_hook.store(hook); }

bool chunk_rename_hook_built() {
#ifdef TOVELIN_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::uint64_t available_disk_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto info = std::filesystem::space(path, ec);
  if (ec) return std::numeric_limits<std::uint64_t>::max();
  return info.available;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::filesystem::path chunk_file_path(const std::filesystem::path& data_dir, const Uuid& session_id,
                                      AudioChannel channel, std::uint32_t sequence) {
  return session_dir(data_dir, session_id) / channel_name(channel) /
         fmt::format("{:06}.opus", sequence);
}

Result<ChunkWriter> create_chunk_writer(const Uuid& session_id, AudioChannel channel,
                                        std::uint32_t first_sequence) {
  ChunkWriter writer(session_id, channel, first_sequence);
  if (auto opened = open_chunk_stream(writer); !opened) return fail(opened.error());
  return writer;
}

Result<std::vector<FinishedChunk>> append_samples(ChunkWriter& writer,
                                                  std::span<const float> samples,
                                                  const ChunkStore& store) {
  std::vector<FinishedChunk> finished;
  // A failure loses only what it cannot store: the rest of the block goes on into the next
  // chunk, so the channel's later chunks keep their place on its timeline.
  std::optional<AppError> first_error;
  std::size_t i = 0;
  while (i < samples.size()) {
    const std::uint64_t in_chunk = writer.total_ - writer.chunk_start_;
    const std::uint64_t room = in_chunk <= kChunkSamples ? kChunkSamples - in_chunk : 0;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size() - i, room));
    if (take > 0) {
      if (!writer.stream_) {
        if (auto opened = open_chunk_stream(writer); !opened) {
          // The rest of the block is lost; the channel's timeline still moves on by it.
          writer.total_ += samples.size() - i;
          writer.chunk_start_ = writer.total_;
          return fail(first_error ? std::move(*first_error) : opened.error());
        }
      }
      auto pushed = push_samples(*writer.stream_, samples.subspan(i, take));
      // The samples are in the chunk's count even when a frame of them failed to encode, so the
      // chunk still closes at its 128,000th sample.
      writer.total_ += take;
      i += take;
      if (!pushed && !first_error) first_error = pushed.error();
    }
    if (writer.total_ - writer.chunk_start_ >= kChunkSamples) {
      auto chunk = finish_chunk(writer, store);
      if (chunk) {
        finished.push_back(std::move(*chunk));
      } else if (!first_error) {
        first_error = std::move(chunk.error());
      }
    }
  }
  if (first_error) return fail(std::move(*first_error));
  return finished;
}

Result<std::optional<FinishedChunk>> force_chunk_boundary(ChunkWriter& writer,
                                                          const ChunkStore& store) {
  if (writer.total() == writer.chunk_start()) return std::optional<FinishedChunk>{};
  auto chunk = finish_chunk(writer, store);
  if (!chunk) return fail(chunk.error());
  return std::optional<FinishedChunk>(std::move(*chunk));
}

Result<FinishedChunk> finish_chunk(ChunkWriter& writer, const ChunkStore& store) {
  if (!writer.stream_) return fail(AppError::encoder("no open chunk"));
  OpusChunkStream stream = std::move(*writer.stream_);
  writer.stream_.reset();

  auto written = write_chunk_file(stream, writer.session_id_, writer.channel_, writer.sequence_,
                                  writer.chunk_start_, store);
  if (!written) {
    // No file is in place under this sequence: the next chunk takes it over (and replaces what a
    // failed write may have left). A stream that cannot be made now is made at the next block.
    writer.chunk_start_ = writer.total_;
    (void)open_chunk_stream(writer);
    return fail(written.error());
  }
  // The audio is on disk from here on: its sequence is spent, whatever the database says.
  FinishedChunk finished{written->sha256, written->id, static_cast<std::uint64_t>(written->size_bytes),
                         written->sequence, written->duration_ms};
  writer.waiting_rows_.push_back(std::move(*written));
  ++writer.sequence_;
  writer.stored_until_ = writer.total_;
  writer.chunk_start_ = writer.total_;
  if (auto opened = open_chunk_stream(writer); !opened) log_code("chunk_write_failed", opened.error());
  // Earlier rows of the channel go first; this one is stored once none waits any more.
  if (auto stored = store_waiting_rows(writer, store); !stored) return fail(stored.error());
  return finished;
}

Result<std::uint32_t> store_waiting_rows(ChunkWriter& writer, const ChunkStore& store) {
  std::uint32_t stored = 0;
  while (!writer.waiting_rows_.empty()) {
    const NewChunk& row = writer.waiting_rows_.front();
    if (auto inserted = insert_chunk_and_enqueue(*store.db, row, kRowPatience); !inserted) {
      writer.row_refusal_ = inserted.error();
      return fail(std::move(inserted.error()));
    }
    log::debug(kChunkerTarget, "chunk_persisted",
               {{"channel", row.channel}, {"sequence", row.sequence}, {"duration_ms", row.duration_ms}});
    writer.waiting_rows_.pop_front();
    ++writer.stored_chunks_;
    ++stored;
  }
  writer.row_refusal_.reset();
  return stored;
}

namespace {

struct ThreadWriters {
  ChunkWriter& for_channel(AudioChannel channel) {
    return channel == AudioChannel::kMicrophone ? microphone : system;
  }
  std::uint32_t waiting_rows() const { return microphone.waiting_rows() + system.waiting_rows(); }
  ChunkWriter microphone;
  ChunkWriter system;
};

// The writer stops storing: the stop flag ends the thread, and the reason goes to the recording.
void halt(ChunkWriterTask& task, std::optional<AppError>& reason, AppError why) {
  task.stop->store(true);
  if (!reason) reason = std::move(why);
}

// A close or write failure. Once a channel has stored nothing for more than one chunk length the
// storage is taken for failing: the recording stops rather than go on storing nothing. A full
// disk behind the failure is reported as such.
void on_write_failure(ChunkWriter& writer, const AppError& error, const ChunkStore& store,
                      ChunkWriterTask& task, std::optional<AppError>& reason) {
  if (writer.unstored_samples() <= kChunkSamples) return;
  const std::uint64_t free = free_bytes(store);
  AppError why = free < kDiskFloorBytes ? AppError::disk_full(free) : error;
  log::error(kRecorderTarget, "storage_failed_stopping_capture", {{"code", error_code(why)}});
  halt(task, reason, std::move(why));
}

// What the recording is told about the rows that wait.
void report_waiting(const ThreadWriters& writers, const ChunkWriterTask& task) {
  if (!task.unstored_rows) return;
  std::optional<AppError> refusal = writers.system.row_refusal();
  if (writers.microphone.row_refusal()) refusal = writers.microphone.row_refusal();
  task.unstored_rows->set(writers.waiting_rows(), std::move(refusal));
}

// One try of the waiting rows, the stored ones counted. A round ends at the first refusal, so
// that the Db lock is free again for the others after one short wait; the channels take turns
// at going first.
void store_waiting(ThreadWriters& writers, const ChunkStore& store, ChunkWriterTask& task,
                   std::uint32_t round) {
  const bool system_first = round % 2 == 1;
  for (ChunkWriter* writer : {system_first ? &writers.system : &writers.microphone,
                              system_first ? &writers.microphone : &writers.system}) {
    if (writer->waiting_rows() == 0) continue;
    const std::uint32_t before = writer->stored_chunks();
    const auto stored = store_waiting_rows(*writer, store);
    task.chunks_written->add(writer->stored_chunks() - before);
    if (!stored) break;
  }
  report_waiting(writers, task);
}

// One received block. `draining`: errors are dropped without an event.
void handle_block(ThreadWriters& writers, const CaptureBlock& block, const ChunkStore& store,
                  ChunkWriterTask& task, bool draining, std::optional<AppError>& reason) {
  ChunkWriter& writer = writers.for_channel(block.channel);
  const std::uint32_t stored_before = writer.stored_chunks();
  const auto failed = [&](std::string_view message, const AppError& error) {
    if (error.kind() == ErrorKind::kDiskFull) {
      if (!draining) {
        log::error(kRecorderTarget, "disk_full_stopping_capture",
                   {{"available_bytes", error.available_bytes()}});
      }
      halt(task, reason, error);
    } else if (error.kind() == ErrorKind::kDatabase) {
      // The chunk's file is in place; its row waits and is tried again.
      if (!draining) log::warn(kRecorderTarget, "chunk_row_waiting", {{"code", error_code(error)}});
    } else if (!draining) {
      log_code(message, error);
      on_write_failure(writer, error, store, task, reason);
    }
  };
  if (block.boundary) {
    auto closed = force_chunk_boundary(writer, store);
    if (!closed) failed("chunk_boundary_failed", closed.error());
  }
  if (!block.samples.empty()) {
    auto appended = append_samples(writer, block.samples, store);
    if (!appended) failed("chunk_write_failed", appended.error());
  }
  task.chunks_written->add(writer.stored_chunks() - stored_before);
}

}  // namespace

void chunk_writer_main(ChunkWriterTask task) {
  using Clock = std::chrono::steady_clock;
  const ChunkStore store{task.data_dir, task.key, task.db, task.free_space};
  auto microphone =
      create_chunk_writer(task.session_id, AudioChannel::kMicrophone, task.first_microphone_sequence);
  if (!microphone) {
    log_code("writer_init_failed", microphone.error());
    return;
  }
  auto system = create_chunk_writer(task.session_id, AudioChannel::kSystem, task.first_system_sequence);
  if (!system) {
    log_code("writer_init_failed", system.error());
    return;
  }
  ThreadWriters writers{std::move(*microphone), std::move(*system)};
  std::optional<AppError> halted;  // why the writer stopped storing by itself
  Clock::time_point last_row_try = Clock::now();
  std::uint32_t round = 0;  // of tries of the waiting rows

  while (!task.stop->load()) {
    CaptureBlock block;
    const RecvStatus status = task.receiver.recv_timeout(kReceiveTimeout, block);
    if (status == RecvStatus::kDisconnected) break;
    if (status == RecvStatus::kBlock) {
      const std::uint32_t waiting_before = writers.waiting_rows();
      handle_block(writers, block, store, task, false, halted);
      // The capture threads fill it again instead of allocating for their next packet.
      task.receiver.recycle(std::move(block.samples));
      if (writers.waiting_rows() != waiting_before) {
        report_waiting(writers, task);
        last_row_try = Clock::now();
      }
    }
    if (writers.waiting_rows() > 0 && Clock::now() - last_row_try >= kRowRetryInterval) {
      store_waiting(writers, store, task, round++);
      last_row_try = Clock::now();
    }
  }

  while (auto block = task.receiver.try_recv()) {
    handle_block(writers, *block, store, task, true, halted);
  }

  for (ChunkWriter* writer : {&writers.microphone, &writers.system}) {
    if (!writer->stream() || writer->total() == writer->chunk_start()) continue;
    const std::uint32_t before = writer->stored_chunks();
    auto closed = finish_chunk(*writer, store);
    task.chunks_written->add(writer->stored_chunks() - before);
    if (!closed && closed.error().kind() != ErrorKind::kDatabase) {
      log_code("final_chunk_failed", closed.error());
    }
  }
  // Rows still waiting get a little longer, the database's lock being someone else's.
  const Clock::time_point give_up = Clock::now() + kEndRowWait;
  store_waiting(writers, store, task, round++);
  const auto wanted = [&] { return !task.unstored_rows || task.unstored_rows->wanted(); };
  while (writers.waiting_rows() > 0 && Clock::now() < give_up && wanted()) {
    std::this_thread::sleep_for(kRowRetryInterval);
    store_waiting(writers, store, task, round++);
  }
  if (writers.waiting_rows() > 0) {
    const std::optional<AppError> refusal =
        writers.microphone.row_refusal() ? writers.microphone.row_refusal() : writers.system.row_refusal();
    log::error(kRecorderTarget, "chunk_rows_not_stored",
               {{"chunks", writers.waiting_rows()},
                {"code", refusal ? error_code(*refusal) : std::string_view("database_failure")}});
  }
  log::info(kRecorderTarget, "chunk_writer_finished");
  // Later sends by the capture threads fail from here on.
  task.receiver = BlockReceiver();
  if (halted && task.on_halt) task.on_halt(std::move(*halted));
}

std::thread spawn_chunk_writer(ChunkWriterTask task) {
  return std::thread([task = std::move(task)]() mutable {
    platform::set_current_thread_name("tovelin-chunk-writer");
    chunk_writer_main(std::move(task));
  });
}

}  // namespace tovelin::audio
