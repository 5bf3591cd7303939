#include "audio/chunk_adoption.h"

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

std::optional<OpenedChunk> open_chunk_file(const fs::path& path, const AudioKey& key) {
  auto sealed = read_whole_file(path, "read chunk file");
  if (!sealed) return std::nullopt;
  auto plain = decrypt_blob(key, *sealed);
  if (!plain) return std::nullopt;
  // A stream that claims more samples than a chunk holds was not written by a recording (its
  // times would run past any real ones, or past the integers that hold them).
  const auto samples = chunk_stream_samples(*plain);
  if (!samples || *samples == 0 || *samples > kChunkSamples) return std::nullopt;
  return OpenedChunk{std::move(*plain), *samples};
}

std::atomic<AdoptionMoveHook> move_hook{nullptr};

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

// The chunk file of a sequence that has no row: the file under its final name, or else a
// complete temporary file, which is moved to the final name first (a kill between the writer's
// flush and its rename). None when there is no such file; a temporary file that is not a whole
// chunk is left to the sweep. A whole one whose move fails is the failure: it stays as it is.
Result<std::optional<OpenedChunk>> unlisted_chunk(const fs::path& path, const AudioKey& key) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::regular) return open_chunk_file(path, key);
  if (type != fs::file_type::not_found) return std::optional<OpenedChunk>();
  const fs::path temp = temp_sibling_path(path);
  if (fs::symlink_status(temp, ec).type() != fs::file_type::regular) {
    return std::optional<OpenedChunk>();
  }
  auto opened = open_chunk_file(temp, key);
  if (!opened) return std::optional<OpenedChunk>();
  if (Status moved = move_into_place(temp, path); !moved) return fail(std::move(moved.error()));
  return opened;
}

// Whether the channel's folder is a folder of the session's own: one reached through a link
// holds what is not the recording's, to adopt or to remove.
bool is_own_folder(const fs::path& folder) {
  std::error_code ec;
  return fs::symlink_status(folder, ec).type() == fs::file_type::directory;
}

}  // namespace

void set_adoption_move_hook(AdoptionMoveHook hook) { move_hook.store(hook); }

bool adoption_move_hook_built() {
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

Result<std::uint32_t> adopt_unlisted_chunks(Db& db, const fs::path& data_dir, const AudioKey& key,
                                            const Uuid& session_id) {
  auto rows = list_session_chunks(db, session_id);
  if (!rows) return fail(std::move(rows.error()));
  std::uint32_t adopted = 0;
  for (AudioChannel channel : {AudioChannel::kMicrophone, AudioChannel::kSystem}) {
    const std::string name(channel_name(channel));
    const fs::path folder = session_dir(data_dir, session_id) / name;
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
      if (!*found) break;
      std::optional<OpenedChunk>& opened = *found;
      const std::vector<std::uint8_t>& plain = opened->plain;
      const std::uint64_t samples = opened->samples;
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
      ++adopted;
      start_ns += chunk.sample_count * kNanosPerSample;
    }
    remove_leftover_temporaries(folder);
  }
  return adopted;
}

}  // namespace tovelin::audio
