#include "audio/chunk_adoption.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

#include "audio/capture_block.h"
#include "audio/chunk_writer.h"
#include "core/durable_file.h"
#include "core/log.h"
#include "core/session_store.h"

namespace tovelin::audio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tovelin_lib::commands";
constexpr std::uint8_t kEndOfStream = 0x04;

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

bool is_temporary_name(const std::string& name) {
  return name.size() > 9 && name.ends_with(".opus.tmp");
}

// Removes the `<sequence>.opus.tmp` files that were not taken up: a write that a kill cut short.
// An entry of that name that is not a file goes only as itself (a link as a link, a folder only
// when empty).
void remove_leftover_temporaries(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temporary_name(it->path().filename().string())) leftovers.push_back(it->path());
  }
  for (const fs::path& path : leftovers) {
    std::error_code removed;
    fs::remove(path, removed);
  }
}

// The samples of a sealed chunk file that a recording could have written, read from its stream.
struct OpenedChunk {
  std::vector<std::uint8_t> plain;
  std::uint64_t samples = 0;
};

std::atomic<AdoptionFileHook> open_hook{nullptr};
std::atomic<AdoptionMoveHook> move_hook{nullptr};

// What lies under a sequence's names: nothing (the end of the channel's chunks), a whole chunk,
// something else under the final name, or a temporary file that is not a whole chunk (a write a
// kill cut short, left to the sweep).
enum class Found { kNothing, kWhole, kNotAChunk, kLeftover };

struct ChunkFile {
  Found found = Found::kNothing;
  std::optional<OpenedChunk> opened;  // when whole
};

// Reads a regular file that may be a chunk. A file that cannot be opened or read is the failure:
// it may well hold a whole chunk. One that vanished in the meantime is nothing.
Result<ChunkFile> read_chunk_file(const fs::path& path, const AudioKey& key) {
  const std::string step = "read chunk file " + path.filename().string();
#ifdef TOVELIN_TEST_HOOKS
  if (AdoptionFileHook hook = open_hook.load()) {
    if (const int err = hook(path); err != 0) return fail(storage_error_from_errno(step, err));
  }
#endif
  bool absent = false;
  auto file = open_stored_file(path, O_RDONLY, step, &absent);
  if (!file) {
    if (absent) return ChunkFile{};
    return fail(std::move(file.error()));
  }
  auto sealed = read_whole_fd(file->get(), step);
  if (!sealed) return fail(std::move(sealed.error()));
  auto plain = decrypt_blob(key, *sealed);
  if (!plain) return ChunkFile{Found::kNotAChunk, std::nullopt};
  // A stream that claims more samples than a chunk holds was not written by a recording (its
  // times would run past any real ones, or past the integers that hold them).
  const auto samples = chunk_stream_samples(*plain);
  if (!samples || *samples == 0 || *samples > kChunkSamples) {
    return ChunkFile{Found::kNotAChunk, std::nullopt};
  }
  return ChunkFile{Found::kWhole, OpenedChunk{std::move(*plain), *samples}};
}

Status move_into_place(const fs::path& temp, const fs::path& path) {
#ifdef TOVELIN_TEST_HOOKS
  if (AdoptionMoveHook hook = move_hook.load()) {
    if (const int err = hook(temp); err != 0) {
      return fail(storage_error_from_errno("rename " + temp.string(), err));
    }
  }
#endif
  return rename_durably(temp, path);
}

// The type of what lies under a name; storage_failure when that cannot be told.
Result<fs::file_type> entry_type(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (ec && type != fs::file_type::not_found) {
    return fail(storage_error_from_io("read chunk file status", ec));
  }
  return type;
}

// The chunk file of a sequence that has no row: the file under its final name, or else a
// complete temporary file, which is moved to the final name first (a kill between the writer's
// flush and its rename). A whole temporary file whose move fails is the failure: it stays as it
// is.
Result<ChunkFile> unlisted_chunk(const fs::path& path, const AudioKey& key) {
  auto type = entry_type(path);
  if (!type) return fail(std::move(type.error()));
  if (*type == fs::file_type::regular) return read_chunk_file(path, key);
  if (*type != fs::file_type::not_found) return ChunkFile{Found::kNotAChunk, std::nullopt};
  const fs::path temp = temp_sibling_path(path);
  auto temp_type = entry_type(temp);
  if (!temp_type) return fail(std::move(temp_type.error()));
  if (*temp_type == fs::file_type::not_found) return ChunkFile{};
  if (*temp_type != fs::file_type::regular) return ChunkFile{Found::kLeftover, std::nullopt};
  auto read = read_chunk_file(temp, key);
  if (!read) return fail(std::move(read.error()));
  if (read->found == Found::kNotAChunk) return ChunkFile{Found::kLeftover, std::nullopt};
  if (read->found != Found::kWhole) return read;
  if (Status moved = move_into_place(temp, path); !moved) return fail(std::move(moved.error()));
  return read;
}

// Whether a folder of the session is one of its own: one reached through a link holds what is
// not the recording's, to adopt or to remove.
bool is_own_folder(const fs::path& folder) {
  std::error_code ec;
  return fs::symlink_status(folder, ec).type() == fs::file_type::directory;
}

}  // namespace

void set_adoption_open_hook(AdoptionFileHook hook) { open_hook.store(hook); }
void set_adoption_move_hook(AdoptionMoveHook hook) { move_hook.store(hook); }

bool adoption_hooks_built() {
#ifdef TOVELIN_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::optional<std::uint64_t> chunk_stream_samples(std::span<const std::uint8_t> stream) {
  std::size_t at = 0;
  std::optional<std::uint64_t> pre_skip;
  std::uint64_t granule = 0;
  bool ended = false;
  while (at < stream.size()) {
    if (ended || stream.size() - at < 27) return std::nullopt;
    const auto header = stream.subspan(at, 27);
    if (!std::ranges::equal(header.first(4), std::string_view("OggS")) || header[4] != 0) {
      return std::nullopt;
    }
    const std::size_t segments = header[26];
    if (stream.size() - at < 27 + segments) return std::nullopt;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += stream[at + 27 + i];
    const std::size_t payload = at + 27 + segments;
    if (stream.size() - payload < body) return std::nullopt;
    if (!pre_skip) {
      // The first page holds the identification header alone.
      const auto head = stream.subspan(payload, body);
      if (head.size() < 19 || !std::ranges::equal(head.first(8), std::string_view("OpusHead"))) {
        return std::nullopt;
      }
      pre_skip = little_endian(head.subspan(10, 2));
    }
    granule = little_endian(header.subspan(6, 8));
    ended = (header[5] & kEndOfStream) != 0;
    at = payload + body;
  }
  if (!ended || !pre_skip || granule < *pre_skip) return std::nullopt;
  return (granule - *pre_skip) / 3;
}

Result<AdoptedChunks> adopt_unlisted_chunks(Db& db, const fs::path& data_dir, const AudioKey& key,
                                            const Uuid& session_id) {
  AdoptedChunks adopted;
  const fs::path session_folder = session_dir(data_dir, session_id);
  if (!is_own_folder(session_folder)) return adopted;
  auto rows = list_session_chunks(db, session_id);
  if (!rows) return fail(std::move(rows.error()));
  for (AudioChannel channel : {AudioChannel::kMicrophone, AudioChannel::kSystem}) {
    const std::string name(channel_name(channel));
    const fs::path folder = session_folder / name;
    if (!is_own_folder(folder)) continue;
    // The channel's last stored chunk: the next one starts where it ends.
    std::optional<std::uint32_t> sequence;
    std::int64_t start_ns = 0;
    for (const ChunkRow& row : *rows) {
      if (row.channel != name || (sequence && row.sequence < *sequence)) continue;
      sequence = row.sequence;
      start_ns = row.start_monotonic_ns + row.sample_count * kNanosPerSample;
    }
    for (std::uint32_t next = sequence ? *sequence + 1 : 0;; ++next) {
      const fs::path path = chunk_file_path(data_dir, session_id, channel, next);
      auto found = unlisted_chunk(path, key);
      if (!found) return fail(std::move(found.error()));
      if (found->found == Found::kNothing) break;
      if (found->found == Found::kLeftover) {
        // Its samples are lost; the chunks after it keep their place on the channel's timeline.
        start_ns += static_cast<std::int64_t>(kChunkSamples) * kNanosPerSample;
        continue;
      }
      if (found->found == Found::kNotAChunk) {
        // Its length is not known: only a channel's last chunk is ever shorter than a whole one.
        NewChunk unreadable{
            .id = Uuid::new_v4(),
            .session_id = session_id,
            .start_monotonic_ns = start_ns,
            .sample_count = static_cast<std::int64_t>(kChunkSamples),
            .size_bytes = 0,
            .path = path.string(),
            .sha256 = std::string(),
            .sequence = next,
            .duration_ms = static_cast<std::uint32_t>(kChunkSamples * 1000 / 16000),
            .channel = name,
        };
        // Nothing to upload: no queue row.
        if (auto inserted = insert_chunk_row(db, unreadable); !inserted) {
          return fail(std::move(inserted.error()));
        }
        log::warn(kTarget, "unlisted_chunk_unreadable", {{"channel", name}, {"sequence", next}});
        ++adopted.unreadable;
        start_ns += unreadable.sample_count * kNanosPerSample;
        continue;
      }
      const std::vector<std::uint8_t>& plain = found->opened->plain;
      const std::uint64_t samples = found->opened->samples;
      NewChunk chunk{
          .id = Uuid::new_v4(),
          .session_id = session_id,
          .start_monotonic_ns = start_ns,
          .sample_count = static_cast<std::int64_t>(samples),
          .size_bytes = static_cast<std::int64_t>(plain.size()),
          .path = path.string(),
          .sha256 = sha256_hex(plain),
          .sequence = next,
          .duration_ms = static_cast<std::uint32_t>(samples * 1000 / 16000),
          .channel = name,
      };
      if (auto inserted = insert_chunk_and_enqueue(db, chunk); !inserted) {
        return fail(std::move(inserted.error()));
      }
      log::info(kTarget, "chunk_adopted", {{"channel", name}, {"sequence", next}});
      ++adopted.whole;
      start_ns += chunk.sample_count * kNanosPerSample;
    }
    remove_leftover_temporaries(folder);
  }
  return adopted;
}

}  // namespace tovelin::audio
