/*
 * Exercises the storage of recording sessions and their audio chunks, in the database and on disk.
 * Inserting a session also creates its sync row, and insert_chunk_and_enqueue adds a chunk
 * together with its upload queue row, so many tests count rows to show that a failed call left
 * nothing behind. The mapping tests feed hand-written rows to the row mappers to fix which bad
 * values become nil ids and which make the read fail. The folder tests need no database and work
 * in a TempDir.
 */
#include "core/session_store.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>

#include "store_fixture.h"

namespace tovelin {
namespace {

namespace fs = std::filesystem;

// Fixed ids let the expected JSON be written out literally. They carry valid version and variant
// digits.
const Uuid kSession = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kOther = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
const Uuid kMeeting = Uuid::parse("33333333-3333-4333-8333-333333333333").value();
const Uuid kEntity = Uuid::parse("44444444-4444-4444-8444-444444444444").value();

// Builds a session with only the id and the meeting left to the caller. A test that needs an
// entity sets entity_id afterwards.
NewSession new_session(const Uuid& id, std::optional<Uuid> meeting = std::nullopt) {
  return NewSession{.id = id,
                    .server_meeting_id = meeting,
                    .title = "Weekly",
                    .source = "manual",
                    .entity_id = std::nullopt,
                    .started_monotonic_ns = 0,
                    .started_wall_time = "2026-12-16T08:00:00.120+00:00"};
}

// Builds a chunk with a fresh id, so two calls with the same arguments clash on session, channel
// and sequence but not on id. Eight seconds hold 128,000 samples, or 16 per millisecond.
NewChunk new_chunk(const Uuid& session, std::string channel, std::uint32_t sequence) {
  return NewChunk{.id = Uuid::new_v4(),
                  .session_id = session,
                  .start_monotonic_ns = (std::int64_t{sequence} % 1'000'000) * 8'000'000'000,
                  .sample_count = 128'000,
                  .size_bytes = 24'000,
                  .path = fmt::format("/data/recordings/x/{}/{:06}.opus", channel, sequence),
                  .sha256 = std::string(64, 'a'),
                  .sequence = sequence,
                  .duration_ms = 8000,
                  .channel = std::move(channel)};
}

// Adds readers for whole tables to the store fixture. The counts are not limited to one session,
// so a stray row under another id shows up too.
class SessionStoreTest : public testing::StoreTest {
 protected:
  // Returns the sessions in insertion order. A failed query is recorded with EXPECT, because
  // ASSERT cannot be used in a function that returns a value, and the caller then gets an empty
  // list.
  std::vector<LocalSession> all_sessions() {
    auto rows = db_->with([](Conn& c) {
      return query_session_rows(
          c, fmt::format("SELECT {} FROM local_recording_sessions ORDER BY rowid", kLocalSessionColumns),
          {});
    });
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
    return rows.value_or(std::vector<LocalSession>{});
  }
  std::int64_t queue_rows() { return integer("SELECT COUNT(*) FROM upload_queue"); }
  std::int64_t chunk_rows() { return integer("SELECT COUNT(*) FROM local_audio_chunks"); }
};

TEST_F(SessionStoreTest, InsertedSessionReadsBackAsRecordingWithItsSyncRow) {
  NewSession s = new_session(kSession, kMeeting);
  s.entity_id = kEntity;
  ASSERT_TRUE(insert_session(*db_, s));
  auto sessions = all_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The dumped text fixes member names, order and null handling in one comparison. The state is
  // recording although NewSession was given none.
  EXPECT_EQ(sessions[0].to_json().dump(),
            R"({"id":"11111111-1111-4111-8111-111111111111",)"
            R"("server_meeting_id":"33333333-3333-4333-8333-333333333333","state":"recording",)"
            R"("title":"Weekly","source":"manual","entity_id":"44444444-4444-4444-8444-444444444444",)"
            R"("started_monotonic_ns":0,"started_wall_time":"2026-12-16T08:00:00.120+00:00",)"
            R"("ended_wall_time":null,"recovered":false})");
  EXPECT_EQ(text("SELECT encryption_key_id FROM local_recording_sessions"), "dpapi-v1");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_session_sync WHERE session_id = ?1", {kSession}), 1);

  // The id is already taken, so the second insert must fail as a whole. The sync count without a
  // WHERE clause would show an extra row.
  auto twice = insert_session(*db_, s);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_session_sync"), 1);

  // Absent optional ids are stored as NULL.
  ASSERT_TRUE(insert_session(*db_, new_session(kOther)));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_recording_sessions WHERE id = ?1"
                    " AND server_meeting_id IS NULL AND entity_id IS NULL",
                    {kOther}),
            1);
}

TEST_F(SessionStoreTest, StateChangesAndDeletion) {
  ASSERT_TRUE(insert_session(*db_, new_session(kSession)));
  ASSERT_TRUE(set_session_state(*db_, kSession, "discard_requested"));
  EXPECT_EQ(all_sessions().at(0).state, "discard_requested");

  // Sets the state and the end time in one call; afterwards the sync row must read pending.
  ASSERT_TRUE(set_session_state_ended(*db_, kSession, "finalized", "2026-12-16T09:00:00+00:00"));
  auto s = all_sessions().at(0);
  EXPECT_EQ(s.state, "finalized");
  EXPECT_EQ(s.ended_wall_time, "2026-12-16T09:00:00+00:00");
  EXPECT_EQ(text("SELECT finalization_status FROM local_session_sync"), "pending");

  // No row: nothing changes, no error.
  EXPECT_TRUE(set_session_state(*db_, kOther, "discarded"));
  EXPECT_TRUE(set_session_state_ended(*db_, kOther, "kept_local", "t"));
  EXPECT_TRUE(delete_session(*db_, kOther));

  // Gives the session a chunk and a queue row first, so the deletion has dependent rows to take
  // with it.
  ASSERT_TRUE(insert_chunk_and_enqueue(*db_, new_chunk(kSession, "microphone", 0)));
  ASSERT_TRUE(delete_session(*db_, kSession));
  EXPECT_TRUE(all_sessions().empty());
  EXPECT_EQ(chunk_rows(), 0);
  EXPECT_EQ(queue_rows(), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM local_session_sync"), 0);
}

TEST_F(SessionStoreTest, NewestSessionOfAMeetingByUpdateTimeThenInsertionOrder) {
  // A meeting without a session is a successful result that holds no value, which callers can tell
  // apart from a database error.
  auto none = find_session_by_meeting(*db_, kMeeting);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  // Both sessions belong to one meeting, so only the ordering rule decides which is returned.
  ASSERT_TRUE(insert_session(*db_, new_session(kSession, kMeeting)));
  ASSERT_TRUE(insert_session(*db_, new_session(kOther, kMeeting)));
  // Written within one second: the one inserted last wins.
  exec("UPDATE local_recording_sessions SET updated_at = '2026-12-16 08:00:00'");
  EXPECT_EQ(find_session_by_meeting(*db_, kMeeting).value(), kOther);
  // A later update time wins over insertion order.
  exec("UPDATE local_recording_sessions SET updated_at = '2026-12-16 08:00:01' WHERE id = ?1",
       {kSession});
  EXPECT_EQ(find_session_by_meeting(*db_, kMeeting).value(), kSession);
  // An id that does not parse gives none rather than the nil UUID.
  exec("INSERT INTO local_recording_sessions (id, server_meeting_id, state, source,"
       " started_monotonic_ns, started_wall_time, updated_at)"
       " VALUES ('garbage', ?1, 'recording', 'manual', 0, 't', '2026-12-16 08:00:02')",
       {kMeeting});
  EXPECT_EQ(find_session_by_meeting(*db_, kMeeting).value(), std::nullopt);
}

TEST_F(SessionStoreTest, ChunkAndQueueRowAreStoredTogetherOrNotAtAll) {
  ASSERT_TRUE(insert_session(*db_, new_session(kSession)));
  NewChunk chunk = new_chunk(kSession, "microphone", 0);
  ASSERT_TRUE(insert_chunk_and_enqueue(*db_, chunk));
  // The queue row must be due at once, with no attempts counted and an id of its own in the
  // 36-character UUID form.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM upload_queue WHERE chunk_id = ?1 AND session_id = ?2"
                    " AND status = 'pending' AND attempt_count = 0"
                    " AND next_attempt_at <= datetime('now') AND length(id) = 36",
                    {chunk.id, kSession}),
            1);

  struct Case {
    std::string name;
    NewChunk chunk;
  };
  // These chunks break one rule each. The first repeats a channel and sequence under a new id, the
  // second names a session that was never inserted, and the third reuses an id on the other
  // channel, where the sequence is free.
  NewChunk duplicate = new_chunk(kSession, "microphone", 0);
  NewChunk orphan = new_chunk(kOther, "microphone", 0);
  NewChunk same_id = new_chunk(kSession, "system", 0);
  same_id.id = chunk.id;
  for (const auto& c : std::vector<Case>{{"duplicate sequence", duplicate},
                                         {"session without a row", orphan},
                                         {"chunk id already used", same_id}}) {
    SCOPED_TRACE(c.name);
    auto r = insert_chunk_and_enqueue(*db_, c.chunk);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
    // Both counts stay at the one chunk stored earlier, so a refused call leaves neither half
    // behind.
    EXPECT_EQ(chunk_rows(), 1);
    EXPECT_EQ(queue_rows(), 1);
  }

  // A failure at the queue insert takes the chunk row back out.
  exec("CREATE TRIGGER refuse_queue BEFORE INSERT ON upload_queue"
       " BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
  // Sequence 1 is still free and the session exists, so only the trigger can refuse this call,
  // after the chunk row was written.
  auto refused = insert_chunk_and_enqueue(*db_, new_chunk(kSession, "microphone", 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("queue refused"), std::string::npos);
  EXPECT_EQ(chunk_rows(), 1);
  // SQLite reports autocommit only when no transaction is open, so this shows that the failed call
  // ended its transaction instead of leaving it to later users of the connection.
  EXPECT_TRUE(db_->with([](Conn& c) { return c.autocommit(); }));

  // The chunk insert alone writes no queue row.
  ASSERT_TRUE(insert_chunk_row(*db_, new_chunk(kSession, "microphone", 1)));
  EXPECT_EQ(chunk_rows(), 2);
  EXPECT_EQ(queue_rows(), 1);
}

TEST_F(SessionStoreTest, ChunksListByChannelThenSequence) {
  ASSERT_TRUE(insert_session(*db_, new_session(kSession)));
  ASSERT_TRUE(insert_session(*db_, new_session(kOther)));
  std::vector<NewChunk> written;
  // The chunks are written out of order in both channel and sequence, so insertion order cannot
  // pass for the sorted order.
  for (auto [channel, sequence] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"system", 2}, {"microphone", 1}, {"system", 0}, {"microphone", 2}, {"system", 1},
           {"microphone", 0}}) {
    written.push_back(new_chunk(kSession, channel, sequence));
    ASSERT_TRUE(insert_chunk_and_enqueue(*db_, written.back()));
  }
  // A chunk of another session with a matching channel and sequence must not appear in the list.
  ASSERT_TRUE(insert_chunk_and_enqueue(*db_, new_chunk(kOther, "microphone", 0)));

  auto listed = list_session_chunks(*db_, kSession);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::vector<std::string> order;
  for (const auto& c : *listed) order.push_back(fmt::format("{}{}", c.channel, c.sequence));
  EXPECT_EQ(order, (std::vector<std::string>{"microphone0", "microphone1", "microphone2", "system0",
                                             "system1", "system2"}));
  // The chunk written last, microphone 0, must be listed first.
  const NewChunk& mic0 = written[5];
  const ChunkRow& row = listed->at(0);
  EXPECT_EQ(row.id, mic0.id);
  EXPECT_EQ(row.session_id, kSession);
  EXPECT_EQ(row.path, mic0.path);
  EXPECT_EQ(row.state, "closed");
  // Doubled braces are fmt escapes for single ones in the expected JSON.
  EXPECT_EQ(chunk_rows_to_json({row}).dump(),
            fmt::format(R"([{{"id":"{}","session_id":"{}","channel":"microphone","sequence":0,)"
                        R"("path":"{}","start_monotonic_ns":0,"sample_count":128000,)"
                        R"("duration_ms":8000,"sha256":"{}","size_bytes":24000,"state":"closed"}}])",
                        mic0.id.to_string(), kSession.to_string(), mic0.path, mic0.sha256));
  EXPECT_EQ(chunk_rows_to_json({}).dump(), "[]");

  // An unknown session gives an empty list, not an error.
  auto empty = list_session_chunks(*db_, Uuid::new_v4());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(SessionStoreTest, ChunkRowFieldRules) {
  ASSERT_TRUE(insert_session(*db_, new_session(kSession)));
  ASSERT_TRUE(insert_chunk_row(*db_, new_chunk(kSession, "microphone", 0)));
  // An id that does not parse reads back as the nil UUID and does not fail the list, unlike the
  // wrong numbers and types below.
  exec("UPDATE local_audio_chunks SET id = 'not-a-uuid'");
  auto listed = list_session_chunks(*db_, kSession);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->at(0).id, Uuid());

  struct Case {
    std::string name;
    std::string update;
  };
  // One bad row fails the whole list, even though the microphone row next to it can still be read.
  // 4294967296 is one more than a 32-bit unsigned number can hold.
  for (const auto& c : std::vector<Case>{
           {"sequence above u32", "sequence = 4294967296"},
           {"negative duration", "duration_ms = -1"},
           {"duration as text", "duration_ms = 'long'"},
           {"size as real", "size_bytes = 1.5"},
           {"sha256 as blob", "sha256 = x'00'"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(insert_chunk_row(*db_, new_chunk(kSession, "system", 9)));
    exec("UPDATE local_audio_chunks SET " + c.update + " WHERE channel = 'system'");
    auto bad = list_session_chunks(*db_, kSession);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::kDatabase);
    // The row has to go before the next pass, which inserts the same channel and sequence again.
    exec("DELETE FROM local_audio_chunks WHERE channel = 'system'");
  }
  // The upper edge of the 32-bit range, 4294967295, is accepted for sequence and duration. The
  // start time may be negative, here -5, unlike the duration.
  auto edge = map_one("SELECT 'x', 'y', 'system', 4294967295, 'p', -5, 0, 4294967295, 'h', 0, 'closed'",
                      map_chunk_row);
  ASSERT_TRUE(edge.has_value()) << edge.error().text();
  EXPECT_EQ(edge->at(0).sequence, 4294967295u);
  EXPECT_EQ(edge->at(0).duration_ms, 4294967295u);
}

TEST_F(SessionStoreTest, SessionRowFieldRules) {
  // The first nine columns of a readable row; each case supplies the tenth, recovered. The entity
  // id is deliberately not a UUID.
  constexpr std::string_view kGood =
      "'11111111-1111-4111-8111-111111111111', NULL, 'recording', '', 'manual', 'nope', 0, 't', NULL";
  struct Case {
    std::string recovered_and_rest;
    std::optional<bool> recovered;  // none: the row fails
  };
  // Any integer other than 0 counts as true here, -1 included, as long as it fits in 32 signed
  // bits. 2147483648 is one past that range and fails the row, as NULL and text do.
  for (const auto& c : std::vector<Case>{
           {"2", true}, {"0", false}, {"-1", true}, {"2147483648", std::nullopt},
           {"NULL", std::nullopt}, {"'yes'", std::nullopt}}) {
    SCOPED_TRACE(c.recovered_and_rest);
    auto rows = map_one(fmt::format("SELECT {}, {}", kGood, c.recovered_and_rest), map_session_row);
    if (!c.recovered) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().kind(), ErrorKind::kDatabase);
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    EXPECT_EQ(rows->at(0).recovered, *c.recovered);
    EXPECT_EQ(rows->at(0).server_meeting_id, std::nullopt);
    EXPECT_EQ(rows->at(0).entity_id, std::optional<Uuid>(Uuid()));  // text that does not parse
  }
  // Each row has one fault: a NULL id, a NULL state, a start time given as text, a NULL start wall
  // time, an integer as meeting id, and lastly only nine columns where ten are needed.
  for (std::string bad : {"SELECT NULL, NULL, 's', '', 'm', NULL, 0, 't', NULL, 0",
                          "SELECT 'x', NULL, NULL, '', 'm', NULL, 0, 't', NULL, 0",
                          "SELECT 'x', NULL, 's', '', 'm', NULL, '0', 't', NULL, 0",
                          "SELECT 'x', NULL, 's', '', 'm', NULL, 0, NULL, NULL, 0",
                          "SELECT 'x', 5, 's', '', 'm', NULL, 0, 't', NULL, 0",
                          "SELECT 'x', NULL, 's', '', 'm', NULL, 0, 't', NULL"}) {
    SCOPED_TRACE(bad);
    auto rows = map_one(bad, map_session_row);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), ErrorKind::kDatabase);
  }
}

// Despite its name, max_chunk_sequence gives the next free number, one past the highest stored. An
// empty channel gives 0, and sequences 0 to 4 give 5. Channels and sessions are counted apart, and
// an unknown session also gives 0.
TEST_F(SessionStoreTest, NextChunkSequencePerChannel) {
  ASSERT_TRUE(insert_session(*db_, new_session(kSession)));
  EXPECT_EQ(max_chunk_sequence(*db_, kSession, "microphone").value(), 0u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(insert_chunk_and_enqueue(*db_, new_chunk(kSession, "microphone", i)));
  }
  EXPECT_EQ(max_chunk_sequence(*db_, kSession, "microphone").value(), 5u);
  EXPECT_EQ(max_chunk_sequence(*db_, kSession, "system").value(), 0u);
  EXPECT_EQ(max_chunk_sequence(*db_, kOther, "microphone").value(), 0u);

  // With 4294967294 stored, the next number is 4294967295, the last that fits. Once that one is
  // stored too, the call must fail, since wrapping round to 0 would hand out a sequence already
  // used or out of order.
  ASSERT_TRUE(insert_chunk_row(*db_, new_chunk(kSession, "system", 4294967294u)));
  EXPECT_EQ(max_chunk_sequence(*db_, kSession, "system").value(), 4294967295u);
  exec("UPDATE local_audio_chunks SET sequence = 4294967295 WHERE channel = 'system'");
  auto exhausted = max_chunk_sequence(*db_, kSession, "system");
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().kind(), ErrorKind::kDatabase);
  // A stored sequence that is not a number is an error as well, not an empty channel.
  exec("UPDATE local_audio_chunks SET sequence = 'x' WHERE channel = 'system'");
  EXPECT_FALSE(max_chunk_sequence(*db_, kSession, "system").has_value());
}

// Writes a file of exactly size bytes and creates its parent folders, so the measured totals can
// be added up by hand.
void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(SessionFoldersTest, CreateMeasureAndRemoveASessionFolder) {
  testing::TempDir dir;
  ASSERT_TRUE(create_channel_dirs(dir.path(), kSession));
  const fs::path base = dir.path() / "recordings" / kSession.to_string();
  EXPECT_TRUE(fs::is_directory(base / "microphone"));
  EXPECT_TRUE(fs::is_directory(base / "system"));
  EXPECT_TRUE(create_channel_dirs(dir.path(), kSession));  // already there: fine
  // Only the path is checked; the file itself is not created here.
  EXPECT_EQ(imported_audio_path(dir.path(), kSession), base / "microphone" / "000000.wav");

  write_file(base / "microphone" / "000000.opus", 100);
  write_file(base / "system" / "000000.opus", 30);
  // A nested folder shows that the measuring goes below the channel folders: 100 + 30 + 7 gives
  // the 137 bytes expected from regular files.
  write_file(base / "system" / "deeper" / "x", 7);
  // This file lies outside the session folder and is reachable only through the links, so its 5000
  // bytes must not enter the total.
  write_file(dir.path() / "outside" / "big", 5000);
  fs::create_directory_symlink(dir.path() / "outside", base / "system" / "link-to-dir");
  fs::create_symlink(dir.path() / "outside" / "big", base / "link-to-file");
  // Links count with their own size (the length of the path they hold) and are not followed.
  EXPECT_EQ(dir_size_bytes(base), 137u + (dir.path() / "outside").string().size() +
                                      (dir.path() / "outside" / "big").string().size());
  // A missing folder measures 0 and is not reported as an error.
  EXPECT_EQ(dir_size_bytes(dir.path() / "missing"), 0u);

  ASSERT_TRUE(remove_session_audio_dir(dir.path(), kSession));
  EXPECT_FALSE(fs::exists(base));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "big"));  // links are removed, not followed
  EXPECT_TRUE(remove_session_audio_dir(dir.path(), kSession));  // nothing there: success

  // Here the data folder is a regular file, so no folder can be created under it.
  ASSERT_FALSE(create_channel_dirs(dir.path() / "outside" / "big", kSession).has_value());
}

TEST(SessionFoldersTest, AFolderWhoseStatusCannotBeReadIsAFailureNotSuccess) {
  testing::TempDir dir;
  // recordings is a link to itself: the session folder's metadata cannot be read.
  fs::create_symlink("recordings", dir.path() / "recordings");
  // Removal treats a missing folder as success, so an unreadable status must be kept apart from
  // it; otherwise the caller would believe the audio was gone.
  auto removed = remove_session_audio_dir(dir.path(), kSession);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind(), ErrorKind::kStorage);
  // Creating the folders runs into the same looping link and must report it too.
  auto created = create_channel_dirs(dir.path(), kSession);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), ErrorKind::kStorage);
}

}  // namespace
}  // namespace tovelin
