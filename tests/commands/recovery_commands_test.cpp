#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <functional>

#include "core/durable_file.h"
#include "core/ids.h"
#include "core/key_identity.h"
#include "audio/chunk_adoption.h"
#include "local_data_fixture.h"
#include "support/write_lock_elsewhere.h"

namespace tovelin::testing {
namespace {

AudioKey other_audio_key() {
  std::array<std::uint8_t, kAudioKeySize> bytes{};
  secure_random_bytes(bytes);
  return AudioKey(bytes);
}

class RecoveryTest : public LocalDataTest {
 protected:
  // Damages a chunk in one of the ways recovery must tell apart.
  enum class Damage { kChangedByte, kMissingFile, kOtherHash, kUnreadable };

  void damage(const ChunkRow& chunk, Damage how) {
    switch (how) {
      case Damage::kChangedByte: {
        auto bytes = read_bytes(chunk.path);
        bytes[bytes.size() / 2] ^= 0x01;
        write_bytes(chunk.path, bytes);
        break;
      }
      case Damage::kMissingFile:
        fs::remove(chunk.path);
        break;
      case Damage::kOtherHash:
        exec(fmt::format("UPDATE local_audio_chunks SET sha256 = '{}' WHERE id = '{}'",
                         std::string(64, 'a'), chunk.id.to_string()));
        break;
      case Damage::kUnreadable:
        // Something that exists but cannot be read as a file (the tests may run as root, for
        // whom no permission bit stops a read).
        fs::remove(chunk.path);
        fs::create_directory(chunk.path);
        break;
    }
  }

  Json listing() {
    auto o = call("find_recoverable_sessions");
    EXPECT_TRUE(o.ok) << o.value.dump();
    return o.value;
  }
  // A whole chunk stream of 1.25 s, as a recording writes one.
  static std::vector<std::uint8_t> whole_chunk_stream() {
    auto stream = audio::create_opus_stream(7);
    EXPECT_TRUE(stream.has_value());
    EXPECT_TRUE(audio::push_samples(*stream, std::vector<float>(20000, 0.1f)));
    EXPECT_TRUE(audio::end_opus_stream(*stream));
    return stream->take_bytes();
  }
  std::vector<std::uint8_t> sealed(const std::vector<std::uint8_t>& plain) {
    return *encrypt_blob(state_->audio_key(), plain);
  }
  // `count` whole chunk files on each channel of a session, as a recording whose rows were never
  // written leaves them.
  void write_whole_chunks_without_rows(const Uuid& session, int count) {
    const std::vector<std::uint8_t> plain = whole_chunk_stream();
    for (const char* channel : {"microphone", "system"}) {
      for (int sequence = 0; sequence < count; ++sequence) {
        write_bytes(session_dir(dir_.path(), session) / channel / fmt::format("{:06}.opus", sequence),
                    sealed(plain));
      }
    }
  }
  // Each chunk file of a session's channel folders: whether a row of the session names it.
  std::map<std::string, bool> chunk_files_with_rows(const Uuid& session) {
    std::map<std::string, bool> out;
    for (const char* channel : {"microphone", "system"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(session_dir(dir_.path(), session) / channel, ec)) {
        out[entry.path().string()] = false;
      }
    }
    auto rows = list_session_chunks(db(), session);
    EXPECT_TRUE(rows.has_value());
    for (const ChunkRow& row : rows ? *rows : std::vector<ChunkRow>{}) {
      if (out.contains(row.path)) out[row.path] = true;
    }
    return out;
  }
  bool offered(const Uuid& session) {
    auto sessions = list_recoverable_sessions(db(), std::nullopt);
    EXPECT_TRUE(sessions.has_value());
    return sessions && std::ranges::any_of(*sessions, [&](const LocalSession& s) { return s.id == session; });
  }

  static const Json* find(const Json& list, const Uuid& id) {
    for (const Json& item : list) {
      if (item["session"]["id"] == id.to_string()) return &item;
    }
    return nullptr;
  }
};

TEST_F(RecoveryTest, ListsNewestFirstWithCountsDurationAndChannelsOfValidChunks) {
  const Uuid full = add_session("2026-12-16T08:00:00+00:00");
  for (std::uint32_t seq = 0; seq < 3; ++seq) add_chunk(full, "microphone", seq);
  add_chunk(full, "system", 0);

  const Uuid system_only = add_session("2026-12-16T09:00:00+00:00");
  add_chunk(system_only, "system", 0);
  add_chunk(system_only, "system", 1);

  const Uuid damaged = add_session("2026-12-16T07:00:00+00:00");
  add_chunk(damaged, "microphone", 0);
  const std::vector<Damage> kinds = {Damage::kChangedByte, Damage::kMissingFile,
                                     Damage::kOtherHash, Damage::kUnreadable};
  for (std::uint32_t i = 0; i < kinds.size(); ++i) damage(add_chunk(damaged, "microphone", i + 1), kinds[i]);

  const Uuid empty = add_session("2026-12-16T06:00:00+00:00");

  // Not offered: finished, kept, already recovered; purged: the discard leftovers.
  const Uuid finished = add_session("2026-12-16T10:00:00+00:00");
  ASSERT_TRUE(set_session_state_ended(db(), finished, "finalized", "x"));
  const Uuid kept = add_session("2026-12-16T10:00:01+00:00");
  ASSERT_TRUE(set_session_state_ended(db(), kept, "kept_local", "x"));
  const Uuid recovered = add_session("2026-12-16T10:00:02+00:00");
  ASSERT_TRUE(mark_session_recovered(db(), recovered));
  const Uuid paused = add_session("2026-12-16T05:00:00+00:00");
  ASSERT_TRUE(set_session_state(db(), paused, "paused"));
  std::vector<Uuid> leftovers;
  for (std::string_view state : {"discard_requested", "discarded", "recovery_deleted"}) {
    leftovers.push_back(add_session("2026-12-16T04:00:00+00:00"));
    add_chunk(leftovers.back(), "microphone", 0);
    ASSERT_TRUE(set_session_state(db(), leftovers.back(), state));
  }

  const Json list = listing();
  ASSERT_EQ(list.size(), 5u) << list.dump();
  std::vector<std::string> order;
  for (const Json& item : list) order.push_back(item["session"]["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{system_only.to_string(), full.to_string(),
                                             damaged.to_string(), empty.to_string(),
                                             paused.to_string()}));

  const Json& first = *find(list, full);
  EXPECT_EQ(first.dump().substr(0, 12), R"({"session":{)");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "chunks", "valid_chunks", "corrupt_chunks",
                                            "duration_seconds", "channels"}));
  EXPECT_EQ(first["valid_chunks"], 4);
  EXPECT_EQ(first["corrupt_chunks"], 0);
  EXPECT_EQ(first["duration_seconds"], 24);
  EXPECT_EQ(first["channels"], Json::array({"microphone", "system"}));
  EXPECT_EQ(first["chunks"].size(), 4u);
  EXPECT_EQ(first["chunks"][3]["channel"], "system");

  const Json& sys = *find(list, system_only);
  EXPECT_EQ(sys["duration_seconds"], 0);
  EXPECT_EQ(sys["channels"], Json::array({"system"}));

  const Json& bad = *find(list, damaged);
  EXPECT_EQ(bad["valid_chunks"], 1);
  EXPECT_EQ(bad["corrupt_chunks"], 4);
  EXPECT_EQ(bad["duration_seconds"], 8);
  EXPECT_EQ(bad["chunks"].size(), 5u);

  const Json& none = *find(list, empty);
  EXPECT_EQ(none["valid_chunks"], 0);
  EXPECT_EQ(none["chunks"], Json::array());
  EXPECT_EQ(none["channels"], Json::array());

  for (const Uuid& id : leftovers) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions WHERE id = ?1", {id}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1", {id}), 0);
    EXPECT_TRUE(fs::exists(session_dir(dir_.path(), id)));  // folders are not the purge's
  }
}

TEST_F(RecoveryTest, RecoverRemovesInvalidChunksAndFinalizesTheSession) {
  const Uuid session = add_session("2026-12-16T08:00:00+00:00");
  const ChunkRow good = add_chunk(session, "microphone", 0);
  std::vector<ChunkRow> bad;
  for (auto how : {Damage::kChangedByte, Damage::kMissingFile, Damage::kOtherHash}) {
    bad.push_back(add_chunk(session, "microphone", static_cast<std::uint32_t>(bad.size() + 1)));
    damage(bad.back(), how);
  }
  CaptureLog log;
  auto o = call("recover_session", {{"sessionId", session.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, 3);

  auto rows = list_session_chunks(db(), session);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, good.id);
  EXPECT_TRUE(fs::exists(good.path));
  for (const ChunkRow& chunk : bad) EXPECT_FALSE(fs::exists(chunk.path)) << chunk.path;
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1", {session}), 1);
  EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "finalized");
  EXPECT_EQ(count("SELECT recovered FROM local_recording_sessions WHERE id = ?1", {session}), 1);
  EXPECT_NE(text("SELECT ended_wall_time FROM local_recording_sessions WHERE id = ?1", {session}),
            "<no row>");
  EXPECT_EQ(text("SELECT finalization_status FROM local_session_sync WHERE session_id = ?1", {session}),
            "pending");
  auto events = log.events_named("session_recovered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tovelin_lib::commands");
  EXPECT_EQ(events[0].field("dropped"), "3");
  EXPECT_EQ(listing(), Json::array());
}

TEST_F(RecoveryTest, ARecoveryDeletesNoFileOutsideTheSessionsOwnFolder) {
  const Uuid session = add_session("2026-12-16T08:00:00+00:00");
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  const ChunkRow kept = add_chunk(session, "microphone", 0);
  std::vector<fs::path> victims;
  auto point_at = [&](const ChunkRow& chunk, const fs::path& path) {
    exec(fmt::format("UPDATE local_audio_chunks SET path = '{}' WHERE id = '{}'", path.string(),
                     chunk.id.to_string()));
  };
  // A path anywhere else, a path that climbs out with "..", and a channel folder that is a link.
  victims.push_back(outside / "notes.txt");
  point_at(add_chunk(session, "microphone", 1), victims.back());
  victims.push_back(outside / "other.opus");
  point_at(add_chunk(session, "microphone", 2),
           session_dir(dir_.path(), session) / "microphone" / ".." / ".." / ".." / "outside" / "other.opus");
  const Uuid linked = add_session("2026-12-16T08:00:01+00:00");
  fs::create_directories(session_dir(dir_.path(), linked));
  fs::create_directory_symlink(outside, session_dir(dir_.path(), linked) / "system");
  victims.push_back(outside / "000000.opus");
  const ChunkRow through_link = add_chunk(linked, "system", 0);
  for (const fs::path& victim : victims) std::ofstream(victim) << "not a chunk";
  // A damaged chunk inside the folder is still removed.
  const ChunkRow damaged = add_chunk(session, "system", 0);
  damage(damaged, Damage::kChangedByte);

  CaptureLog log;
  auto o = call("recover_session", {{"sessionId", session.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, 3);
  auto l = call("recover_session", {{"sessionId", linked.to_string()}});
  ASSERT_TRUE(l.ok) << l.value.dump();
  EXPECT_EQ(l.value, 1);
  for (const fs::path& victim : victims) EXPECT_EQ(read_file(victim), "not a chunk") << victim;
  EXPECT_TRUE(fs::exists(kept.path));
  EXPECT_FALSE(fs::exists(damaged.path));
  EXPECT_EQ(log.events_named("chunk_file_outside_session_kept").size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks"), 1);
  (void)through_link;
}

TEST_F(RecoveryTest, ASessionSealedWithAnotherKeyIsNeitherOfferedNorTouched) {
  const AudioKey own = state_->audio_key();
  ASSERT_TRUE(record_store_key(db(), own));
  // One session names its key, one is from before sessions named theirs.
  const Uuid named = add_session("2026-12-16T08:00:00+00:00");
  exec(fmt::format("UPDATE local_recording_sessions SET encryption_key_id = '{}' WHERE id = '{}'",
                   audio_key_id(own), named.to_string()));
  const Uuid legacy = add_session("2026-12-16T07:00:00+00:00");
  std::vector<ChunkRow> chunks;
  for (const Uuid& session : {named, legacy}) {
    for (std::uint32_t seq = 0; seq < 4; ++seq) chunks.push_back(add_chunk(session, "microphone", seq));
  }
  ASSERT_EQ(listing().size(), 2u);

  // audio.key lost or replaced: a new key opens none of them.
  state_->replace_audio_key(other_audio_key());
  EXPECT_EQ(listing(), Json::array());
  for (const Uuid& session : {named, legacy}) {
    auto o = call("recover_session", {{"sessionId", session.to_string()}});
    EXPECT_EQ(o.code(), "encryption_failure");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks"), 8);
  for (const ChunkRow& chunk : chunks) EXPECT_TRUE(fs::exists(chunk.path)) << chunk.path;
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions WHERE state = 'recording'"), 2);

  // The right key again: both are offered whole.
  state_->replace_audio_key(own);
  Json offered = listing();
  ASSERT_EQ(offered.size(), 2u);
  for (const Json& item : offered) EXPECT_EQ(item["valid_chunks"], 4);
}

// A kill after a chunk file was moved into place and before its row was stored: the complete
// file is the channel's next sequence and becomes a chunk again; a half-written temporary file
// goes. Files that sit past a gap stay as they are; one that does not open with the key is an
// unreadable chunk, counted corrupt and removed by the recovery.
TEST_F(RecoveryTest, AChunkFileWithoutItsRowIsAdoptedAndATemporaryFileRemoved) {
  const Uuid session = add_session("2026-12-16T08:00:00+00:00");
  add_chunk(session, "microphone", 0);  // 8 s from the start
  const fs::path folder = session_dir(dir_.path(), session) / "microphone";
  auto stream = audio::create_opus_stream(7);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(audio::push_samples(*stream, std::vector<float>(20000, 0.1f)));
  ASSERT_TRUE(audio::end_opus_stream(*stream));
  const std::vector<std::uint8_t> plain = stream->take_bytes();
  write_bytes(folder / "000001.opus", *encrypt_blob(state_->audio_key(), plain));
  write_bytes(folder / "000002.opus.tmp", plain);
  write_bytes(folder / "000004.opus", *encrypt_blob(state_->audio_key(), plain));
  // The system channel's first file, sealed with another key.
  std::array<std::uint8_t, kAudioKeySize> other{};
  other[0] = 1;
  write_bytes(session_dir(dir_.path(), session) / "system" / "000000.opus",
              *encrypt_blob(AudioKey(other), plain));

  const Json list = listing();
  const Json* listed = find(list, session);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ((*listed)["valid_chunks"], 2);
  EXPECT_EQ((*listed)["corrupt_chunks"], 1);
  EXPECT_EQ((*listed)["duration_seconds"], 9);  // 8,000 ms + 1,250 ms
  EXPECT_FALSE(fs::exists(folder / "000002.opus.tmp"));

  auto o = call("recover_session", {{"sessionId", session.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, 1);
  auto rows = list_session_chunks(db(), session);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  const ChunkRow& adopted = (*rows)[1];
  EXPECT_EQ(adopted.channel, "microphone");
  EXPECT_EQ(adopted.sequence, 1u);
  EXPECT_EQ(adopted.start_monotonic_ns, 8'000'000'000);
  EXPECT_EQ(adopted.sample_count, 20000);
  EXPECT_EQ(adopted.duration_ms, 1250u);
  EXPECT_EQ(adopted.size_bytes, static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(adopted.sha256, audio::sha256_hex(plain));
  EXPECT_EQ(adopted.path, (folder / "000001.opus").string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE chunk_id = ?1", {adopted.id}), 1);
  EXPECT_TRUE(fs::exists(folder / "000004.opus"));
  EXPECT_FALSE(fs::exists(session_dir(dir_.path(), session) / "system" / "000000.opus"));
}

// A kill between the writer's flush of a chunk's temporary file and its rename leaves the whole
// chunk under the temporary name. When it opens with the key and holds a whole chunk stream it is
// moved to its final name and adopted there, as a final file without its row is; anything less
// was a write the kill cut short and goes.
TEST_F(RecoveryTest, ACompleteTemporaryChunkFileIsMovedToItsNameAndAdopted) {
  auto stream = audio::create_opus_stream(7);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(audio::push_samples(*stream, std::vector<float>(20000, 0.1f)));
  ASSERT_TRUE(audio::end_opus_stream(*stream));
  const std::vector<std::uint8_t> plain = stream->take_bytes();
  const std::vector<std::uint8_t> sealed = *encrypt_blob(state_->audio_key(), plain);
  std::array<std::uint8_t, kAudioKeySize> other{};
  other[0] = 1;
  const std::vector<std::uint8_t> cut_stream(plain.begin(), plain.end() - 40);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"whole and sealed", sealed, true},
      {"not sealed", plain, false},
      {"sealed with another key", *encrypt_blob(AudioKey(other), plain), false},
      {"sealed file cut short", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 100), false},
      {"stream cut short", *encrypt_blob(state_->audio_key(), cut_stream), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool listed_first : {true, false}) {
      SCOPED_TRACE(listed_first ? "listed, then recovered" : "recovered at once");
      const Uuid session = add_session("2026-12-16T08:00:00+00:00");
      add_chunk(session, "microphone", 0);
      const fs::path folder = session_dir(dir_.path(), session) / "microphone";
      write_bytes(folder / "000001.opus.tmp", c.bytes);

      if (listed_first) {
        const Json list = listing();
        const Json* listed = find(list, session);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ((*listed)["valid_chunks"], c.adopted ? 2 : 1);
        EXPECT_EQ((*listed)["corrupt_chunks"], 0);
      }
      auto o = call("recover_session", {{"sessionId", session.to_string()}});
      ASSERT_TRUE(o.ok) << o.value.dump();
      EXPECT_EQ(o.value, 0);
      EXPECT_FALSE(fs::exists(folder / "000001.opus.tmp"));
      auto rows = list_session_chunks(db(), session);
      ASSERT_TRUE(rows.has_value());
      if (!c.adopted) {
        EXPECT_EQ(rows->size(), 1u);
        EXPECT_FALSE(fs::exists(folder / "000001.opus"));
        continue;
      }
      ASSERT_EQ(rows->size(), 2u);
      const ChunkRow& adopted = (*rows)[1];
      EXPECT_EQ(adopted.path, (folder / "000001.opus").string());
      EXPECT_EQ(read_bytes(folder / "000001.opus"), sealed);
      EXPECT_EQ(adopted.sequence, 1u);
      EXPECT_EQ(adopted.start_monotonic_ns, 8'000'000'000);
      EXPECT_EQ(adopted.sample_count, 20000);
      EXPECT_EQ(adopted.sha256, audio::sha256_hex(plain));
      EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE chunk_id = ?1", {adopted.id}), 1);
      EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}),
                "finalized");
    }
  }
}

// The sample count of an unlisted file comes from its stream's last granule. A stream that opens
// with the key but claims more than a chunk holds (up to values whose times no integer holds) is
// not one a recording wrote: it is an unreadable chunk, which the recovery removes, and the chunk
// after it is adopted in its place on the timeline.
TEST_F(RecoveryTest, AnUnlistedStreamClaimingMoreThanAChunkHoldsIsNotAdopted) {
  auto stream = audio::create_opus_stream(7);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(audio::push_samples(*stream, std::vector<float>(20000, 0.1f)));
  ASSERT_TRUE(audio::end_opus_stream(*stream));
  const std::vector<std::uint8_t> plain = stream->take_bytes();
  // The last page's granule position (8 bytes, little-endian, at offset 6 of its header).
  const std::string text(plain.begin(), plain.end());
  const std::size_t last_page = text.rfind("OggS");
  ASSERT_NE(last_page, std::string::npos);
  auto with_granule = [&](std::uint64_t granule) {
    std::vector<std::uint8_t> bytes = plain;
    for (int i = 0; i < 8; ++i) bytes[last_page + 6 + i] = static_cast<std::uint8_t>(granule >> (8 * i));
    return bytes;
  };
  struct Case {
    std::uint64_t granule;
    bool adopted;
  };
  const std::uint64_t pre_skip = audio::kPreSkip;
  for (const Case& c : {Case{pre_skip + 3 * audio::kChunkSamples, true},
                        Case{pre_skip + 3 * (audio::kChunkSamples + 1), false},
                        Case{std::uint64_t{1} << 62, false},
                        Case{~std::uint64_t{0}, false}}) {
    SCOPED_TRACE(c.granule);
    const Uuid session = add_session("2026-12-16T08:00:00+00:00");
    const fs::path folder = session_dir(dir_.path(), session) / "microphone";
    fs::create_directories(folder);
    write_bytes(folder / "000000.opus", *encrypt_blob(state_->audio_key(), with_granule(c.granule)));
    write_bytes(folder / "000001.opus", *encrypt_blob(state_->audio_key(), plain));

    auto o = call("recover_session", {{"sessionId", session.to_string()}});
    ASSERT_TRUE(o.ok) << o.value.dump();
    EXPECT_EQ(o.value, c.adopted ? 0 : 1);
    auto rows = list_session_chunks(db(), session);
    ASSERT_TRUE(rows.has_value());
    if (c.adopted) {
      ASSERT_EQ(rows->size(), 2u);
      EXPECT_EQ((*rows)[0].sample_count, static_cast<std::int64_t>(audio::kChunkSamples));
      EXPECT_EQ((*rows)[0].duration_ms, 8000u);
      EXPECT_EQ((*rows)[1].start_monotonic_ns, 8'000'000'000);
    } else {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].sequence, 1u);
      EXPECT_EQ((*rows)[0].start_monotonic_ns, 8'000'000'000);
      EXPECT_EQ((*rows)[0].sha256, audio::sha256_hex(plain));
      EXPECT_FALSE(fs::exists(folder / "000000.opus"));
    }
    EXPECT_TRUE(fs::exists(folder / "000001.opus"));
  }
}

// Something in a chunk file's place that cannot be read as one: the chunk is dropped and counted
// like a damaged one, and the rest of the recording is recovered. What is there goes only as
// itself: a link as a link, never what it points to; a folder only when it is empty.
TEST_F(RecoveryTest, AChunkThatCannotBeReadIsDroppedAndTheRestRecovered) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "folder" / "keep.txt") << "outside";
  std::ofstream(outside / "notes.txt") << "outside";
  struct Case {
    const char* name;
    std::function<void(const ChunkRow&)> put;
    bool entry_stays;  // what was put in the chunk's place is still there afterwards
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const ChunkRow& c) { ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0); }, false},
      {"a link to a file outside", [&](const ChunkRow& c) { fs::create_symlink(outside / "notes.txt", c.path); },
       false},
      {"a link to a sealed chunk outside",
       [&](const ChunkRow& c) {
         fs::copy_file(c.path + ".bak", outside / "sealed.opus", fs::copy_options::overwrite_existing);
         fs::create_symlink(outside / "sealed.opus", c.path);
       },
       false},
      {"a link to a folder outside", [&](const ChunkRow& c) { fs::create_directory_symlink(outside / "folder", c.path); },
       false},
      {"a link to nothing", [&](const ChunkRow& c) { fs::create_symlink(outside / "gone", c.path); }, false},
      {"an empty folder", [](const ChunkRow& c) { fs::create_directory(c.path); }, false},
      {"a folder with a file in it",
       [](const ChunkRow& c) {
         fs::create_directory(c.path);
         std::ofstream(fs::path(c.path) / "inside.txt") << "inside";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid session = add_session("2026-12-16T08:00:00+00:00");
    const ChunkRow first = add_chunk(session, "microphone", 0);
    const ChunkRow unreadable = add_chunk(session, "microphone", 1);
    const ChunkRow system = add_chunk(session, "system", 0);
    fs::rename(unreadable.path, unreadable.path + ".bak");
    c.put(unreadable);
    fs::remove(unreadable.path + ".bak");

    const Json list = listing();
    const Json* listed = find(list, session);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ((*listed)["valid_chunks"], 2);
    EXPECT_EQ((*listed)["corrupt_chunks"], 1);

    auto o = call("recover_session", {{"sessionId", session.to_string()}});
    ASSERT_TRUE(o.ok) << o.value.dump();
    EXPECT_EQ(o.value, 1);
    auto rows = list_session_chunks(db(), session);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, first.id);
    EXPECT_EQ((*rows)[1].id, system.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1", {session}), 2);
    EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "finalized");
    EXPECT_EQ(find(listing(), session), nullptr);

    std::error_code ec;
    const bool there = fs::symlink_status(unreadable.path, ec).type() != fs::file_type::not_found;
    EXPECT_EQ(there, c.entry_stays);
    if (c.entry_stays) {
      EXPECT_EQ(read_file(fs::path(unreadable.path) / "inside.txt"), "inside");
    }
    EXPECT_TRUE(fs::exists(first.path));
    EXPECT_TRUE(fs::exists(system.path));
    // Nothing a link pointed to was touched.
    EXPECT_EQ(read_file(outside / "notes.txt"), "outside");
    EXPECT_EQ(read_file(outside / "folder" / "keep.txt"), "outside");
    if (fs::exists(outside / "sealed.opus")) {
      EXPECT_GT(fs::file_size(outside / "sealed.opus"), 28u);
    }
  }
  EXPECT_TRUE(fs::exists(outside / "sealed.opus"));
}

// A recording stopped or killed while another program held the store's write lock leaves whole
// chunk files without rows. A recovery asked while that lock is still held, and let go seconds
// later, either fails and leaves the session offered (the next recovery stores every chunk), or
// succeeds with every chunk stored: never a success that leaves a chunk file without its row.
TEST_F(RecoveryTest, ARecoveryUnderAnotherProgramsLockNeverLeavesAChunkWithoutItsRow) {
  using namespace std::chrono_literals;
  const Uuid session = add_session("2026-12-16T08:00:00+00:00");
  ASSERT_TRUE(create_channel_dirs(dir_.path(), session));
  write_whole_chunks_without_rows(session, 3);
  auto lock = std::make_unique<WriteLockElsewhere>(dir_.path() / "tovelin.sqlite");
  ASSERT_TRUE(lock->failure().empty()) << lock->failure();
  lock->release_after(7s);
  auto o = call("recover_session", {{"sessionId", session.to_string()}});
  if (!o.ok) {
    EXPECT_EQ(o.code(), "database_failure");
    EXPECT_NE(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "finalized");
    EXPECT_TRUE(offered(session));
    lock.reset();  // once the other program let go
    o = call("recover_session", {{"sessionId", session.to_string()}});
    ASSERT_TRUE(o.ok) << o.value.dump();
  }
  lock.reset();
  EXPECT_EQ(o.value, 0);
  const auto files = chunk_files_with_rows(session);
  EXPECT_EQ(files.size(), 6u);
  for (const auto& [path, has_row] : files) EXPECT_TRUE(has_row) << path;
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1", {session}), 6);
  EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "finalized");
  EXPECT_FALSE(offered(session));
}

// A whole temporary chunk that cannot be moved to its name (a failing disk) is kept as it is, not
// swept as a write cut short; the listing shows what it has, and the recovery answers the failure
// and marks nothing. Once the move works, a recovery adopts that chunk and every one after it.
TEST_F(RecoveryTest, AChunkThatCannotBeMovedToItsNameIsKeptAndTheRecoveryFails) {
  if (!audio::adoption_hooks_built()) GTEST_SKIP() << "built without test hooks";
  const Uuid session = add_session("2026-12-16T08:00:00+00:00");
  add_chunk(session, "microphone", 0);
  const fs::path microphone = session_dir(dir_.path(), session) / "microphone";
  const fs::path system = session_dir(dir_.path(), session) / "system";
  const std::vector<std::uint8_t> plain = whole_chunk_stream();
  write_bytes(microphone / "000001.opus.tmp", sealed(plain));
  write_bytes(microphone / "000002.opus", sealed(plain));
  write_bytes(system / "000000.opus", sealed(plain));
  struct HookOff {
    ~HookOff() { audio::set_adoption_move_hook(nullptr); }
  } hook_off;
  audio::set_adoption_move_hook([](const fs::path&) { return EIO; });

  const Json list = listing();
  ASSERT_NE(find(list, session), nullptr);
  EXPECT_TRUE(fs::exists(microphone / "000001.opus.tmp")) << "a whole chunk is not swept";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto o = call("recover_session", {{"sessionId", session.to_string()}});
    EXPECT_FALSE(o.ok) << o.value.dump();
    EXPECT_EQ(o.code(), "storage_failure");
    EXPECT_TRUE(fs::exists(microphone / "000001.opus.tmp"));
    EXPECT_FALSE(fs::exists(microphone / "000001.opus"));
    EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "recording");
    EXPECT_EQ(count("SELECT recovered FROM local_recording_sessions WHERE id = ?1", {session}), 0);
    EXPECT_TRUE(offered(session));
  }

  audio::set_adoption_move_hook(nullptr);
  auto o = call("recover_session", {{"sessionId", session.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, 0);
  EXPECT_FALSE(fs::exists(microphone / "000001.opus.tmp"));
  const auto files = chunk_files_with_rows(session);
  EXPECT_EQ(files.size(), 4u);
  for (const auto& [path, has_row] : files) EXPECT_TRUE(has_row) << path;
  auto rows = list_session_chunks(db(), session);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[1].sha256, audio::sha256_hex(plain));
  EXPECT_EQ((*rows)[1].start_monotonic_ns, 8'000'000'000);
  EXPECT_EQ((*rows)[2].start_monotonic_ns, 8'000'000'000 + 20000 * audio::kNanosPerSample);
  EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "finalized");
}

// A channel folder that is a symbolic link leads out of the session: nothing in it is adopted or
// removed, by the listing or by the recovery.
TEST_F(RecoveryTest, ALinkedChannelFolderIsNotTheSessions) {
  const Uuid session = add_session("2026-12-16T08:00:00+00:00");
  add_chunk(session, "microphone", 0);
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  const std::vector<std::uint8_t> plain = whole_chunk_stream();
  write_bytes(outside / "000000.opus", sealed(plain));
  write_bytes(outside / "000001.opus.tmp", {});
  write_bytes(outside / "000007.opus.tmp", plain);
  const fs::path system = session_dir(dir_.path(), session) / "system";
  fs::remove_all(system);
  fs::create_directory_symlink(outside, system);

  ASSERT_NE(find(listing(), session), nullptr);
  auto o = call("recover_session", {{"sessionId", session.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1 AND channel = 'system'",
                  {session}),
            0);
  for (const char* name : {"000000.opus", "000001.opus.tmp", "000007.opus.tmp"}) {
    EXPECT_TRUE(fs::exists(outside / name)) << name;
  }
  EXPECT_EQ(read_bytes(outside / "000007.opus.tmp"), plain);
}

// A chunk file without its row that is there but cannot be opened is not the end of the chunks:
// the recovery answers the failure and marks nothing, so the session stays offered, and once the
// file opens again a recovery stores every chunk. The whole chunks after it are never left
// without rows by a success.
TEST_F(RecoveryTest, AnUnlistedChunkThatCannotBeOpenedFailsTheRecoveryUntilItOpens) {
  if (!audio::adoption_hooks_built()) GTEST_SKIP() << "built without test hooks";
  const Uuid session = add_session("2026-12-16T08:00:00+00:00");
  const std::vector<std::uint8_t> plain = whole_chunk_stream();
  std::vector<std::uint8_t> kept_bytes;
  for (const char* channel : {"microphone", "system"}) {
    add_chunk(session, channel, 0);
    const fs::path folder = session_dir(dir_.path(), session) / channel;
    write_bytes(folder / "000001.opus.tmp", sealed(plain));
    for (int sequence = 2; sequence <= 4; ++sequence) {
      write_bytes(folder / fmt::format("{:06}.opus", sequence), sealed(plain));
    }
  }
  static fs::path failing;
  failing = session_dir(dir_.path(), session) / "microphone" / "000002.opus";
  const std::vector<std::uint8_t> failing_bytes = read_bytes(failing);
  struct HookOff {
    ~HookOff() { audio::set_adoption_open_hook(nullptr); }
  } hook_off;
  audio::set_adoption_open_hook([](const fs::path& file) { return file == failing ? EIO : 0; });

  ASSERT_NE(find(listing(), session), nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto o = call("recover_session", {{"sessionId", session.to_string()}});
    EXPECT_EQ(o.code(), "storage_failure") << o.value.dump();
    EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "recording");
    EXPECT_EQ(count("SELECT recovered FROM local_recording_sessions WHERE id = ?1", {session}), 0);
    EXPECT_TRUE(offered(session));
    EXPECT_EQ(read_bytes(failing), failing_bytes);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks WHERE path = ?1", {failing.string()}), 0);
  }

  audio::set_adoption_open_hook(nullptr);
  auto o = call("recover_session", {{"sessionId", session.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, 0);
  const auto files = chunk_files_with_rows(session);
  EXPECT_EQ(files.size(), 10u);
  for (const auto& [path, has_row] : files) EXPECT_TRUE(has_row) << path;
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1", {session}), 10);
  EXPECT_EQ(read_bytes(failing), failing_bytes);
  EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "finalized");
  EXPECT_FALSE(offered(session));
}

// A chunk file without its row that reads but holds no whole chunk is a damaged chunk: the listing
// counts it corrupt, the recovery removes it and counts it, and every whole chunk after it is
// stored, in its place on the channel's timeline.
TEST_F(RecoveryTest, AnUnlistedChunkThatIsNotWholeIsRemovedAndTheChunksAfterItStored) {
  const std::vector<std::uint8_t> plain = whole_chunk_stream();
  std::vector<std::uint8_t> random(64);
  secure_random_bytes(random);
  const std::vector<std::uint8_t> cut_stream(plain.begin(), plain.end() - 40);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
  };
  const std::vector<Case> cases = {
      {"64 random bytes", [&](const fs::path& p) { write_bytes(p, random); }},
      {"empty", [&](const fs::path& p) { write_bytes(p, {}); }},
      {"a sealed stream cut short", [&](const fs::path& p) { write_bytes(p, sealed(cut_stream)); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool listed_first : {true, false}) {
      SCOPED_TRACE(listed_first ? "listed, then recovered" : "recovered at once");
      const Uuid session = add_session("2026-12-16T08:00:00+00:00");
      add_chunk(session, "microphone", 0);
      const fs::path folder = session_dir(dir_.path(), session) / "microphone";
      write_bytes(folder / "000001.opus.tmp", sealed(plain));
      c.put(folder / "000002.opus");
      write_bytes(folder / "000003.opus", sealed(plain));
      write_bytes(folder / "000004.opus", sealed(plain));

      if (listed_first) {
        const Json list = listing();
        const Json* listed = find(list, session);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ((*listed)["valid_chunks"], 4);
        EXPECT_EQ((*listed)["corrupt_chunks"], 1);
        EXPECT_EQ((*listed)["duration_seconds"], 11);  // 8,000 ms + 3 x 1,250 ms
        EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1", {session}), 4);
      }
      auto o = call("recover_session", {{"sessionId", session.to_string()}});
      ASSERT_TRUE(o.ok) << o.value.dump();
      EXPECT_EQ(o.value, 1);
      EXPECT_FALSE(fs::exists(folder / "000002.opus"));
      const auto files = chunk_files_with_rows(session);
      EXPECT_EQ(files.size(), 4u);
      for (const auto& [path, has_row] : files) EXPECT_TRUE(has_row) << path;
      auto rows = list_session_chunks(db(), session);
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows->size(), 4u);
      std::vector<std::uint32_t> sequences;
      for (const ChunkRow& row : *rows) sequences.push_back(row.sequence);
      EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 3, 4}));
      // After chunk 1 (1.25 s from 8 s), the lost chunk 2 is taken for a whole one of 8 s.
      const std::int64_t after_one = 8'000'000'000 + 20000 * audio::kNanosPerSample;
      EXPECT_EQ((*rows)[2].start_monotonic_ns, after_one + 8'000'000'000);
      EXPECT_EQ((*rows)[3].start_monotonic_ns, after_one + 8'000'000'000 + 20000 * audio::kNanosPerSample);
      for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].sha256, audio::sha256_hex(plain));
      EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1", {session}), 4);
      EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "finalized");
      EXPECT_FALSE(offered(session));
    }
  }
}

// A listing under another program's write lock adopts nothing. Keeping the recording on this
// computer then adopts its chunks as a recovery does: under the lock it answers the failure and
// changes nothing; once the lock is gone every whole chunk has its row and the session is kept.
TEST_F(RecoveryTest, KeepingARecordingAdoptsItsChunksFirstAndAnswersTheAdoptionsFailure) {
  const Uuid session = add_session("2026-12-16T08:00:00+00:00");
  ASSERT_TRUE(create_channel_dirs(dir_.path(), session));
  write_whole_chunks_without_rows(session, 3);
  auto lock = std::make_unique<WriteLockElsewhere>(dir_.path() / "tovelin.sqlite");
  ASSERT_TRUE(lock->failure().empty()) << lock->failure();
  const Json list = listing();
  const Json* listed = find(list, session);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ((*listed)["valid_chunks"], 0);

  auto o = call("keep_session_without_processing", {{"sessionId", session.to_string()}});
  EXPECT_EQ(o.code(), "database_failure") << o.value.dump();
  EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "recording");
  EXPECT_TRUE(offered(session));

  lock.reset();
  o = call("keep_session_without_processing", {{"sessionId", session.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  const auto files = chunk_files_with_rows(session);
  EXPECT_EQ(files.size(), 6u);
  for (const auto& [path, has_row] : files) EXPECT_TRUE(has_row) << path;
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue WHERE session_id = ?1", {session}), 6);
  EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "kept_local");
  EXPECT_FALSE(offered(session));
}

// Everything below a folder: each entry's kind, and its bytes (as their digest) or where it points.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "folder";
    } else {
      const std::string bytes = read_file(it->path());
      out[name] = fmt::format("file of {} bytes, {}", bytes.size(), audio::sha256_hex(as_bytes_span(bytes)));
    }
  }
  return out;
}

// A session folder that is a symbolic link to a folder elsewhere is not the session's: no
// command that reaches it adopts, sweeps or removes anything there, and the session's chunks in
// it count as unreadable.
TEST_F(RecoveryTest, ALinkedSessionFolderIsNotTheSessions) {
  const std::vector<std::uint8_t> plain = whole_chunk_stream();
  struct Case {
    const char* name;
    std::function<void(const Uuid& session, const Uuid& meeting)> run;
  };
  const std::vector<Case> cases = {
      {"a listing",
       [&](const Uuid& session, const Uuid&) {
         const Json list = listing();
         const Json* listed = find(list, session);
         ASSERT_NE(listed, nullptr);
         EXPECT_EQ((*listed)["valid_chunks"], 0);
         EXPECT_EQ((*listed)["corrupt_chunks"], 2);
         EXPECT_EQ((*listed)["chunks"].size(), 2u);
       }},
      {"a listing and a recovery",
       [&](const Uuid& session, const Uuid&) {
         ASSERT_NE(find(listing(), session), nullptr);
         auto o = call("recover_session", {{"sessionId", session.to_string()}});
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(o.value, 2);
         EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1", {session}), 0);
         EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {session}), "finalized");
       }},
      {"a discard",
       [&](const Uuid& session, const Uuid&) {
         auto o = call("discard_session", {{"sessionId", session.to_string()}});
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions WHERE id = ?1", {session}), 0);
       }},
      {"a keep",
       [&](const Uuid& session, const Uuid&) {
         auto o = call("keep_session_without_processing", {{"sessionId", session.to_string()}});
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1", {session}), 2);
       }},
      {"a delete of the meeting's audio",
       [&](const Uuid&, const Uuid& meeting) {
         auto o = call("delete_local_audio", {{"meetingId", meeting.to_string()}});
         ASSERT_TRUE(o.ok) << o.value.dump();
       }},
      {"a delete of all local audio",
       [&](const Uuid&, const Uuid&) {
         auto o = call("delete_all_local_audio");
         ASSERT_TRUE(o.ok) << o.value.dump();
         EXPECT_EQ(o.value, 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A killed recording whose folder was moved elsewhere and linked back in its place.
    const Uuid meeting = Uuid::new_v4();
    const Uuid session = add_session("2026-12-16T08:00:00+00:00", meeting);
    add_chunk(session, "microphone", 0);
    damage(add_chunk(session, "microphone", 1), Damage::kChangedByte);
    const fs::path folder = session_dir(dir_.path(), session);
    write_bytes(folder / "microphone" / "000002.opus.tmp", sealed(plain));
    write_bytes(folder / "system" / "000000.opus", sealed(plain));
    std::ofstream(folder / "microphone" / "000007.opus.tmp") << "the user's own";
    std::ofstream(folder / "microphone" / "notes.opus.tmp") << "the user's own";
    const fs::path outside = dir_.path() / fmt::format("outside-{}", n++);
    fs::rename(folder, outside);
    fs::create_directory_symlink(outside, folder);
    const auto before = tree_of(outside);
    ASSERT_EQ(before.size(), 8u);

    c.run(session, meeting);
    EXPECT_EQ(tree_of(outside), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks WHERE session_id = ?1 AND path LIKE '%000002.opus'",
                    {session}),
              0);
  }
}

TEST_F(RecoveryTest, DiscardAndKeepTakeTheSessionOutOfTheList) {
  const Uuid discarded = add_session("2026-12-16T08:00:00+00:00");
  add_chunk(discarded, "microphone", 0);
  const Uuid kept = add_session("2026-12-16T09:00:00+00:00");
  const ChunkRow kept_chunk = add_chunk(kept, "microphone", 0);
  ASSERT_EQ(listing().size(), 2u);

  auto o = call("discard_session", {{"sessionId", discarded.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, nullptr);
  EXPECT_FALSE(fs::exists(session_dir(dir_.path(), discarded)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_recording_sessions WHERE id = ?1", {discarded}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_audio_chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_queue"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_session_sync WHERE session_id = ?1", {discarded}), 0);

  o = call("keep_session_without_processing", {{"sessionId", kept.to_string()}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  EXPECT_EQ(o.value, nullptr);
  EXPECT_EQ(text("SELECT state FROM local_recording_sessions WHERE id = ?1", {kept}), "kept_local");
  EXPECT_NE(text("SELECT ended_wall_time FROM local_recording_sessions WHERE id = ?1", {kept}), "");
  EXPECT_TRUE(fs::exists(kept_chunk.path));
  EXPECT_EQ(listing(), Json::array());
}

TEST_F(RecoveryTest, WithAMakerOnlyThatUsersSessionsAreListed) {
  const Uuid mine = add_session("2026-12-16T08:00:00+00:00");
  add_chunk(mine, "microphone", 0);
  const Uuid theirs = add_session("2026-12-16T09:00:00+00:00");
  add_chunk(theirs, "microphone", 0);
  const Uuid unmade = add_session("2026-12-16T10:00:00+00:00");
  add_chunk(unmade, "microphone", 0);
  exec(fmt::format("UPDATE local_recording_sessions SET maker_user_id = 'user-a' WHERE id = '{}'", mine.to_string()));
  exec(fmt::format("UPDATE local_recording_sessions SET maker_user_id = 'user-b' WHERE id = '{}'", theirs.to_string()));

  auto o = call("find_recoverable_sessions", {{"maker", "user-a"}});
  ASSERT_TRUE(o.ok) << o.value.dump();
  ASSERT_EQ(o.value.size(), 1u);
  EXPECT_EQ(o.value[0]["session"]["id"], mine.to_string());
  EXPECT_EQ(listing().size(), 3u) << "without a maker: everyone's";
}

TEST_F(RecoveryTest, UnknownSessionChangesNothing) {
  const std::string unknown = Uuid::new_v4().to_string();
  struct Case {
    std::string command;
    Json expected;
  };
  for (const Case& c : std::vector<Case>{{"recover_session", 0},
                                         {"discard_session", nullptr},
                                         {"keep_session_without_processing", nullptr}}) {
    SCOPED_TRACE(c.command);
    auto o = call(c.command, {{"sessionId", unknown}});
    ASSERT_TRUE(o.ok) << o.value.dump();
    EXPECT_EQ(o.value, c.expected);
  }
  auto o = call("recover_session", {{"sessionId", "nope"}});
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.value.is_string());
}

}  // namespace
}  // namespace tovelin::testing
