// Stored data changed behind the program's back: chunk files damaged or moved, the key file
// damaged, the database file damaged. Each is refused with its own error, none is taken for good
// audio, and nothing crashes.
#include <functional>

#include "commands/local_data_fixture.h"
#include "platform/linux/key_file_protector.h"

namespace tovelin::testing {
namespace {

// Adds one damage helper to the shared local-data fixture. The tests combine it with truncation,
// renames and overwriting, so that each way of changing a file is applied to the disk alone,
// without the program being told.
class TamperedDataTest : public LocalDataTest {
 protected:
  // Inverts the lowest bit of the byte at size / 2 and writes the file back at the same length, so
  // a 101-byte file changes at index 50 only. The file must not be empty, since index 0 would then
  // be out of range.
  static void flip_middle_byte(const fs::path& path) {
    auto bytes = read_bytes(path);
    bytes[bytes.size() / 2] ^= 0x01;
    write_bytes(path, bytes);
  }
};

// Each case adds a session with three chunks, changes the files on disk and looks at the result
// through read_chunk, find_recoverable_sessions and recover_session in turn. Recovery has to come
// last because it removes the rows of the damaged chunks, which the two earlier steps still need.
TEST_F(TamperedDataTest, DamagedOrMovedChunkFilesAreNeverTakenForAudio) {
  struct Case {
    std::string name;
    std::function<void(const std::vector<ChunkRow>&)> damage;
    // Indexes match the chunks' seq values 0 to 2. The expected read results, both counts and the
    // surviving rows are all derived from this list.
    std::vector<std::size_t> damaged;  // which of the session's three chunks
  };
  const std::vector<Case> cases = {
      {"a flipped byte", [](const auto& c) { flip_middle_byte(c[1].path); }, {1}},
      {"cut short", [](const auto& c) { fs::resize_file(c[1].path, fs::file_size(c[1].path) / 2); },
       {1}},
      {"two chunks' files swapped",
       [](const auto& c) {
         // The third name is needed because a rename replaces an existing target: moving chunk 2
         // straight onto chunk 0 would lose chunk 0. After the swap both files are byte for byte
         // as written, so the refusal must come from the file not belonging to its row.
         const fs::path aside = c[0].path + ".aside";
         fs::rename(c[0].path, aside);
         fs::rename(c[2].path, c[0].path);
         fs::rename(aside, c[2].path);
       },
       {0, 2}},
  };
  int hour = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid session = add_session(fmt::format("2026-12-16T{:02}:00:00+00:00", hour++));
    std::vector<ChunkRow> chunks;
    for (std::uint32_t seq = 0; seq < 3; ++seq) chunks.push_back(add_chunk(session, "microphone", seq));
    c.damage(chunks);

    auto damaged = [&](std::size_t i) { return std::ranges::find(c.damaged, i) != c.damaged.end(); };
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      auto read = call("read_chunk", {{"chunkId", chunks[i].id.to_string()}});
      // The neighbours are checked as well: with chunk 1 damaged, chunks 0 and 2 must still read.
      EXPECT_EQ(read.ok, !damaged(i)) << read.value.dump();
      if (damaged(i)) {
        EXPECT_EQ(read.code(), "encryption_failure");
      }
    }
    auto listed = call("find_recoverable_sessions");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    // All cases share one store, so the entry is picked by session id rather than by position. The
    // pointer refers into listed.value and is good only while listed lives.
    const Json* entry = nullptr;
    for (const Json& item : listed.value) {
      if (item["session"]["id"] == session.to_string()) entry = &item;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["corrupt_chunks"], c.damaged.size());
    EXPECT_EQ((*entry)["valid_chunks"], chunks.size() - c.damaged.size());

    auto recovered = call("recover_session", {{"sessionId", session.to_string()}});
    ASSERT_TRUE(recovered.ok) << recovered.value.dump();
    // Recovery answers how many chunks it dropped: 1, 1 and 2 for the three cases.
    EXPECT_EQ(recovered.value, c.damaged.size());
    auto rows = list_session_chunks(db(), session);
    ASSERT_TRUE(rows.has_value());
    std::vector<Uuid> kept;
    for (const ChunkRow& row : *rows) kept.push_back(row.id);
    std::vector<Uuid> intact;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (!damaged(i)) intact.push_back(chunks[i].id);
    }
    // Compared as ordered lists: after the swap only chunk 1 is left, and in the other cases
    // chunks 0 and 2 in that order.
    EXPECT_EQ(kept, intact);
  }
}

TEST_F(TamperedDataTest, ADamagedKeyFileIsAnEncryptionFailureAndIsKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& audio_key, const fs::path& wrapping_key)> damage;
  };
  // The first two cases change audio.key itself. The third leaves it whole and alters the wrapping
  // key it is protected with.
  const std::vector<Case> cases = {
      {"a flipped byte", [](const fs::path& k, const fs::path&) { flip_middle_byte(k); }},
      {"cut short", [](const fs::path& k, const fs::path&) { fs::resize_file(k, fs::file_size(k) - 1); }},
      {"its wrapping key damaged", [](const fs::path&, const fs::path& w) { flip_middle_byte(w); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    TempDir config;
    const fs::path wrapping = config.path() / "tovelin" / "key";
    platform::KeyFileProtector protector(wrapping);
    auto made = load_or_create_audio_key(data.path(), protector);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    c.damage(data.path() / "audio.key", wrapping);
    // Taken after the damage, so the last check notices any rewrite by the second load.
    const auto damaged = read_bytes(data.path() / "audio.key");

    // A second protector on the same path plays the next start and shares no memory with the
    // first.
    platform::KeyFileProtector again(wrapping);
    auto loaded = load_or_create_audio_key(data.path(), again);
    // The function also creates keys, but only a missing file may lead there: a new key over a
    // damaged one would leave audio sealed under the old key unreadable.
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::kEncryption) << loaded.error().text();
    EXPECT_EQ(read_bytes(data.path() / "audio.key"), damaged) << "the key file was replaced";
  }
}

TEST_F(TamperedDataTest, ADamagedDatabaseFileIsADatabaseFailure) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"every page but the first overwritten",
       [](const fs::path& p) {
         auto bytes = read_bytes(p);
         for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = 0xA5;
         write_bytes(p, bytes);
       }},
      {"cut to its first page", [](const fs::path& p) { fs::resize_file(p, 4096); }},
      {"its header overwritten",
       [](const fs::path& p) {
         auto bytes = read_bytes(p);
         // The first 100 bytes are the SQLite file header.
         for (std::size_t i = 0; i < 100 && i < bytes.size(); ++i) bytes[i] = 0x5A;
         write_bytes(p, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const Uuid session = Uuid::new_v4();
    {
      auto db = open_database(data.path());
      ASSERT_TRUE(db.has_value()) << db.error().text();
      ASSERT_TRUE(insert_session(**db, NewSession{.id = session,
                                                  .server_meeting_id = std::nullopt,
                                                  .title = "t",
                                                  .source = "manual",
                                                  .entity_id = std::nullopt,
                                                  .started_monotonic_ns = 0,
                                                  .started_wall_time = "2026-12-16T08:00:00+00:00"}));
    }  // closed: everything is in the main file
    // A non-empty write-ahead log could supply good pages in place of the damaged ones, and the
    // case would prove nothing.
    ASSERT_FALSE(fs::exists(data.path() / "tovelin.sqlite-wal") &&
                 fs::file_size(data.path() / "tovelin.sqlite-wal") > 0);
    // With 4096 bytes or fewer, the first two cases would change nothing.
    ASSERT_GT(fs::file_size(data.path() / "tovelin.sqlite"), 4096u);
    c.damage(data.path() / "tovelin.sqlite");

    auto reopened = open_database(data.path());
    // The damage may be noticed at opening or only at the first read. A refusal here completes the
    // case; otherwise the read below has to fail with the same kind.
    if (!reopened) {
      EXPECT_EQ(reopened.error().kind(), ErrorKind::kDatabase) << reopened.error().text();
      continue;
    }
    // Opened: what it reads is refused, never taken for an empty or a whole store.
    auto rows = list_session_chunks(**reopened, session);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), ErrorKind::kDatabase) << rows.error().text();
  }
}

}  // namespace
}  // namespace tovelin::testing
