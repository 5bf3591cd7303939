// The chunk read path: sealed blobs and Ogg Opus chunk streams from arbitrary bytes.
//
// The first byte chooses what the rest is (its value modulo 4). 0 and 2: a sealed chunk file as
// it is read back from disk, opened with the audio key and, when it opens, read as a chunk
// stream. 1: the plaintext of a chunk, sealed and opened again (it must come back unchanged, and
// a blob with any one byte altered or cut short must not open), and read as a chunk stream. 3:
// the plaintext of a chunk file that a recording killed before its row left behind, sealed into
// place (and once more under the next chunk's temporary name, as a kill before its rename leaves
// it) and taken up by the recovery's adoption, which must store only a chunk it could have
// written, under its final name, anything else there as an unreadable chunk without a queue row,
// and leave no temporary file (a process-wide store, a new session per input).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

#include "audio/chunk_adoption.h"
#include "audio/chunk_writer.h"
#include "core/audio_key.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/session_store.h"
#include "isolation.h"

namespace {

using namespace tovelin;

const AudioKey& key() {
  static const AudioKey k = [] {
    std::array<std::uint8_t, kAudioKeySize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return AudioKey(bytes);
  }();
  return k;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz_chunk: %s\n", what);
  std::abort();
}

struct Store {
  std::filesystem::path dir = fuzzing::fresh_scratch_folder("data");
  std::shared_ptr<Db> db;
};

Store& store() {
  static Store* instance = [] {
    auto* s = new Store();
    auto db = open_database(s->dir);
    if (!db) finding("open_database failed");
    s->db = *db;
    return s;
  }();
  return *instance;
}

void adopt(std::span<const std::uint8_t> plain) {
  Store& s = store();
  const Uuid session = Uuid::new_v4();
  NewSession row{.id = session, .title = "t", .source = "manual",
                 .started_wall_time = "2026-12-16T08:00:00+00:00",
                 .encryption_key_id = audio_key_id(key())};
  if (!insert_session(*s.db, row)) finding("insert_session failed");
  const auto path = audio::chunk_file_path(s.dir, session, audio::AudioChannel::kMicrophone, 0);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto sealed = encrypt_blob(key(), plain);
  if (!sealed) finding("a plaintext could not be sealed");
  const auto temp =
      audio::chunk_file_path(s.dir, session, audio::AudioChannel::kMicrophone, 1).string() + ".tmp";
  for (const std::string& name : {path.string(), temp}) {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sealed->data()),
              static_cast<std::streamsize>(sealed->size()));
  }
  auto adopted = audio::adopt_unlisted_chunks(*s.db, s.dir, key(), session);
  if (!adopted) finding("the adoption failed to store a row");
  auto rows = list_session_chunks(*s.db, session);
  if (!rows || rows->size() != adopted->whole + adopted->unreadable) {
    finding("the adoption counted other rows than it stored");
  }
  std::uint32_t unreadable = 0;
  for (const ChunkRow& r : *rows) {
    if (r.sample_count <= 0 || static_cast<std::uint64_t>(r.sample_count) > audio::kChunkSamples) {
      finding("the adoption stored a chunk no recording writes");
    }
    if (r.path.ends_with(".tmp") || !std::filesystem::is_regular_file(r.path, ec)) {
      finding("the adoption stored a row for a file not under its final name");
    }
    if (r.sha256.empty()) ++unreadable;
  }
  if (unreadable != adopted->unreadable) finding("the adoption counted other unreadable chunks");
  auto queued = s.db->with([&](Conn& c) {
    return c.query_one("SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1", {session},
                       [](const Row& row) { return row.integer(0); });
  });
  if (!queued || !*queued || **queued != static_cast<std::int64_t>(adopted->whole)) {
    finding("the adoption queued other chunks than the whole ones");
  }
  if (std::filesystem::exists(temp, ec)) finding("the adoption left a temporary file");
  std::filesystem::remove_all(session_dir(s.dir, session), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::isolate_fuzz_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 4 == 3) {
    adopt(rest);
    return 0;
  }
  if ((data[0] & 1) == 0) {
    auto plain = decrypt_blob(key(), rest);
    if (plain) (void)audio::chunk_stream_samples(*plain);
    (void)audio::chunk_stream_samples(rest);
    return 0;
  }
  auto sealed = encrypt_blob(key(), rest);
  if (!sealed) finding("a plaintext could not be sealed");
  if (sealed->size() != rest.size() + kBlobOverhead) finding("a sealed blob has the wrong length");
  auto opened = decrypt_blob(key(), *sealed);
  if (!opened || !std::equal(opened->begin(), opened->end(), rest.begin(), rest.end())) {
    finding("a sealed blob does not open to its plaintext");
  }
  std::vector<std::uint8_t> altered = *sealed;
  altered[data[0] % altered.size()] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
  if (decrypt_blob(key(), altered)) finding("an altered blob opened");
  std::vector<std::uint8_t> cut(sealed->begin(), sealed->end() - 1);
  if (decrypt_blob(key(), cut)) finding("a blob cut short opened");
  (void)audio::chunk_stream_samples(rest);
  return 0;
}
